#!/usr/bin/python3
"""The stack's STUN and TURN clients against coturn (Debian's turnserver),
with aioice as the peer behind the relay, for tests/e2e/test_webrtc_turn.py.

Run inside the test's loopback-only network namespace:

    turn_coturn.py SCENARIO ICE_PEER_TOOL WORKDIR

WORKDIR holds the TLS certificate and key of the server ("cert.pem",
"key.pem"), and receives its database and log. Starts its own turnserver
(UDP and TCP on 3478, TLS on 5349: the namespace is the test's alone) and
prints one JSON object with what happened. Scenarios:

- relay: relay-only agents allocate over UDP, TCP and TLS with TURN REST
  credentials and exchange data with aioice through the relay.
- refresh: on a manual clock, an allocation's refresh, its permission's and
  its channel's renewals reach the server and are answered.
- failures: a wrong password leaves no relayed candidate and gathering still
  ends; coturn as a STUN server gives a server-reflexive candidate.
"""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import secrets
import socket
import subprocess
import sys
import time

import aioice

from ice_aioice import TIMEOUT, Tool, echo, exchange, new_pair

SECRET = "S"
REALM = "R"
PORT = 3478
TLS_PORT = 5349
ALPHABET = "abcdefghijklmnopqrstuvwxyz1234567890"


def rest_credentials(secret: str) -> tuple[str, str]:
    """TURN REST credentials: a user name of the Unix time a day ahead and
    20 random characters, and the base64 HMAC-SHA1 of it keyed with the
    shared secret."""
    user = f"{int(time.time()) + 86400}:{''.join(secrets.choice(ALPHABET) for _ in range(20))}"
    cred = base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest()).decode()
    return user, cred


def start_turnserver(workdir: str) -> subprocess.Popen:
    log = open(os.path.join(workdir, "turnserver.log"), "w")
    proc = subprocess.Popen(
        ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--use-auth-secret",
         f"--static-auth-secret={SECRET}", f"--realm={REALM}", "--allow-loopback-peers", "--no-cli",
         f"--listening-port={PORT}", f"--tls-listening-port={TLS_PORT}", "--no-dtls",
         f"--cert={workdir}/cert.pem", f"--pkey={workdir}/key.pem", f"--pidfile={workdir}/turnserver.pid",
         f"--db={workdir}/turndb", "--log-file=stdout", "--simple-log"],
        stdout=log, stderr=subprocess.STDOUT)
    # Ready once its TLS listener (the last one it opens) takes connections.
    give_up = time.monotonic() + TIMEOUT
    while True:
        try:
            socket.create_connection(("127.0.0.1", TLS_PORT), timeout=1).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > give_up:
                raise RuntimeError("turnserver did not start; see " + log.name)
            time.sleep(0.05)


async def wait_relay(tool, i, key, at_least):
    """Asks for agent i's counters until `key` reaches `at_least`: the
    answer to a request sent at the last step of the clock."""
    give_up = asyncio.get_running_loop().time() + TIMEOUT
    while True:
        r = await tool.get_relay(i)
        if int(r[key]) >= at_least or asyncio.get_running_loop().time() > give_up:
            return r
        await asyncio.sleep(0.02)


async def relay(tool_path, workdir):
    tool = Tool()
    await tool.start(tool_path)
    user, cred = rest_credentials(SECRET)
    await tool.say(f"ca {workdir}/cert.pem")
    await tool.say("policy relay")
    results = {}
    transports = [("udp", f"turn:127.0.0.1:{PORT}?transport=udp"), ("tcp", f"turn:127.0.0.1:{PORT}?transport=tcp"),
                  ("tls", f"turns:127.0.0.1:{TLS_PORT}?transport=tcp")]
    for i, (name, url) in enumerate(transports):
        await tool.say("ice-server clear")
        await tool.say(f"ice-server {url} {user} {cred}")
        a, conn = await new_pair(tool, i, "controlling", "own", False)
        types = sorted({c.split()[7] for c in a.candidates})
        await exchange(tool, i, a, conn)
        await asyncio.wait_for(conn.connect(), TIMEOUT)
        await a.wait_state("connected")
        payload = b"\x80through the relay " + name.encode()
        await tool.cmd(f"send {i} {payload.hex()}")
        received = await asyncio.wait_for(conn.recv(), TIMEOUT) == payload
        echoed = await echo(conn, i)
        relayed = await tool.get_relay(i)
        results[name] = {"types": types, "received": received, "echoed": echoed, "errors": a.server_errors,
                         "relay": relayed}
        await conn.close()
        await tool.cmd(f"close {i}")
    await tool.stop()
    return results


async def refresh(tool_path, workdir):
    tool = Tool()
    await tool.start(tool_path, "--manual-clock")
    user, cred = rest_credentials(SECRET)
    await tool.say("policy relay")
    await tool.say(f"ice-server turn:127.0.0.1:{PORT}?transport=udp {user} {cred}")
    await tool.cmd("new 0 controlling own")
    a = tool.agent(0)
    await asyncio.wait_for(a.gathered.wait(), TIMEOUT)
    # A check towards a peer binds a channel (which installs the permission).
    peer = aioice.Connection(ice_controlling=False, components=1, use_ipv6=False)
    await peer.gather_candidates()
    await tool.cmd(f"remote 0 {peer.local_username} {peer.local_password}")
    await tool.cmd(f"candidate 0 {peer.local_candidates[0].to_sdp()}")
    steps = {"bound": await wait_relay(tool, 0, "channels", 1)}
    # Permissions last 5 minutes and are renewed after 4; the allocation
    # (600 s granted) after 300 s; channels last 10 minutes, renewed after 9.
    for name, seconds, key in (("permission", 241, "permission_refreshes"), ("allocation", 60, "refreshes"),
                               ("channel", 240, "channel_refreshes")):
        await tool.cmd(f"advance {seconds}")
        steps[name] = await wait_relay(tool, 0, key, 1)
    await peer.close()
    await tool.stop()
    return steps


async def failures(tool_path, workdir):
    tool = Tool()
    await tool.start(tool_path)
    user, _ = rest_credentials(SECRET)
    await tool.say("policy relay")
    await tool.say(f"ice-server turn:127.0.0.1:{PORT}?transport=udp {user} not-the-credential")
    await tool.cmd("new 0 controlling own")
    wrong = tool.agent(0)
    await asyncio.wait_for(wrong.gathered.wait(), TIMEOUT)
    await tool.say("policy all")
    await tool.say("ice-server clear")
    await tool.say(f"ice-server stun:127.0.0.1:{PORT}")
    await tool.cmd("new 1 controlling own")
    stun = tool.agent(1)
    await asyncio.wait_for(stun.gathered.wait(), TIMEOUT)
    await tool.stop()
    return {"wrong_password": {"candidates": wrong.candidates, "errors": wrong.server_errors},
            "stun": {"candidates": stun.candidates, "errors": stun.server_errors}}


def main():
    scenario, tool, workdir = sys.argv[1], sys.argv[2], sys.argv[3]
    server = start_turnserver(workdir)
    try:
        result = asyncio.run({"relay": relay, "refresh": refresh, "failures": failures}[scenario](tool, workdir))
    finally:
        server.terminate()
        server.wait(TIMEOUT)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
