#!/usr/bin/python3
"""ICE between aioice (an independent agent, Debian's python3-aioice) and
the stack's agents (the ice_peer tool), for tests/e2e/test_webrtc_ice.py.

Run inside the test's loopback-only network namespace:

    ice_aioice.py SCENARIO ICE_PEER_TOOL

and prints one JSON object with what happened. Scenarios:

- aioice_controlling: 20 controlling aioice connections and 20 controlled
  agents on the tool's one shared UDP socket; each aioice side sends a
  datagram that its agent echoes.
- ours_controlling: 5 controlling agents on sockets of their own and 5
  controlled aioice connections; data both ways.
- trickle: an agent on the shared socket whose checks began (on a candidate
  that answers nothing) before the peer's real candidates are trickled, and
  an aioice side that gets the agent's candidates only after its checks
  began.
- tcp: two of the tool's agents over TCP alone (the client's active
  candidate dials the server's passive one on the shared listener) while 50
  other agents share the listener; connections that send garbage, an
  unknown ufrag or a wrong integrity are closed, each alone.
"""

import asyncio
import hashlib
import hmac
import json
import os
import struct
import sys

import aioice
import aioice.ice

# aioice leaves the loopback address out of its host candidates, and the
# namespace has no other address.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

TIMEOUT = 30


class Agent:
    """What the tool said about one of its agents."""

    def __init__(self):
        self.cred = None
        self.candidates = []
        self.gathered = asyncio.Event()
        self.states = []
        self.state_changed = asyncio.Event()
        self.data = asyncio.Queue()
        self.server_errors = []
        self.selected = None

    async def wait_state(self, state):
        while state not in self.states:
            self.state_changed.clear()
            await asyncio.wait_for(self.state_changed.wait(), TIMEOUT)


class Tool:
    """The ice_peer process: commands in, events out."""

    def __init__(self):
        self.agents = {}
        self.pending = []
        self.mux_port = None
        self.tcp_port = None
        self.mux_ready = asyncio.Event()
        self.stats = asyncio.Queue()
        self.relays = asyncio.Queue()

    async def start(self, path, *args):
        self.proc = await asyncio.create_subprocess_exec(path, *args, stdin=asyncio.subprocess.PIPE,
                                                         stdout=asyncio.subprocess.PIPE)
        self.reader = asyncio.ensure_future(self.read())

    def agent(self, i):
        return self.agents.setdefault(str(i), Agent())

    async def read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            words = line.decode().rstrip("\n").split(" ")
            kind = words[0]
            if kind == "mux":
                self.mux_port = int(words[1])
                self.mux_ready.set()
            elif kind == "tcpmux":
                self.tcp_port = int(words[1])
            elif kind == "selected":
                self.agent(words[1]).selected = words[2:]
            elif kind == "stats":
                await self.stats.put(dict(w.split("=") for w in words[1:]))
            elif kind in ("ok", "error"):
                self.pending.pop(0).set_result(None if kind == "ok" else " ".join(words[2:]))
            elif kind == "cred":
                self.agent(words[1]).cred = (words[2], words[3])
            elif kind == "candidate":
                self.agent(words[1]).candidates.append(" ".join(words[2:]))
            elif kind == "gathered":
                self.agent(words[1]).gathered.set()
            elif kind == "state":
                a = self.agent(words[1])
                a.states.append(words[2])
                a.state_changed.set()
            elif kind == "data":
                await self.agent(words[1]).data.put(bytes.fromhex(words[2]))
            elif kind == "server-error":
                self.agent(words[1]).server_errors.append(" ".join(words[2:]))
            elif kind == "relays":
                await self.relays.put({"address": words[2], **dict(w.split("=") for w in words[3:])})

    async def cmd(self, text):
        done = asyncio.get_running_loop().create_future()
        self.pending.append(done)
        self.proc.stdin.write((text + "\n").encode())
        await self.proc.stdin.drain()
        error = await asyncio.wait_for(done, TIMEOUT)
        if error is not None:
            raise RuntimeError(f"{text}: {error}")

    async def say(self, text):
        """A command that answers nothing (ice-server, policy, ca)."""
        self.proc.stdin.write((text + "\n").encode())
        await self.proc.stdin.drain()

    async def get_relay(self, i):
        """The counters of agent i's first allocation."""
        await self.cmd(f"relays {i}")
        return await asyncio.wait_for(self.relays.get(), TIMEOUT)

    async def get_stats(self):
        self.proc.stdin.write(b"stats\n")
        await self.proc.stdin.drain()
        return await asyncio.wait_for(self.stats.get(), TIMEOUT)

    async def stop(self):
        self.proc.stdin.write(b"quit\n")
        await self.proc.stdin.drain()
        await asyncio.wait_for(self.proc.wait(), TIMEOUT)
        await self.reader


async def new_pair(tool, i, role, mode, controlling_aioice):
    await tool.cmd(f"new {i} {role} {mode} echo")
    a = tool.agent(i)
    await asyncio.wait_for(a.gathered.wait(), TIMEOUT)
    conn = aioice.Connection(ice_controlling=controlling_aioice, components=1, use_ipv6=False)
    await conn.gather_candidates()
    return a, conn


async def exchange(tool, i, a, conn, give_aioice=True, give_tool=True):
    """Signals credentials, and candidates where asked, both ways."""
    await tool.cmd(f"remote {i} {conn.local_username} {conn.local_password}")
    conn.remote_username, conn.remote_password = a.cred
    if give_tool:
        for c in conn.local_candidates:
            await tool.cmd(f"candidate {i} {c.to_sdp()}")
        await tool.cmd(f"end {i}")
    if give_aioice:
        for c in a.candidates:
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(c))
        await conn.add_remote_candidate(None)


async def echo(conn, i):
    """Sends a datagram that the tool's agent echoes; a datagram lost on a
    loaded machine is sent again until the echo comes."""
    payload = b"\x80echo " + str(i).encode()
    loop = asyncio.get_running_loop()
    give_up = loop.time() + TIMEOUT
    while loop.time() < give_up:
        await conn.send(payload)
        try:
            got = await asyncio.wait_for(conn.recv(), 1)
        except asyncio.TimeoutError:
            continue
        return got == payload
    return False


async def aioice_controlling(tool_path):
    tool = Tool()
    await tool.start(tool_path, "--mux", "0.0.0.0:0")
    await asyncio.wait_for(tool.mux_ready.wait(), TIMEOUT)
    pairs = []
    for i in range(20):
        a, conn = await new_pair(tool, i, "controlled", "mux", True)
        await exchange(tool, i, a, conn)
        pairs.append((a, conn))
    await asyncio.wait_for(asyncio.gather(*(conn.connect() for _, conn in pairs)), TIMEOUT)
    echoed = await asyncio.gather(*(echo(conn, i) for i, (_, conn) in enumerate(pairs)))
    for a, _ in pairs:
        await a.wait_state("connected")
    stats = await tool.get_stats()
    ports = sorted({int(c.split()[5]) for a, _ in pairs for c in a.candidates if c.split()[2].lower() == "udp"})
    for _, conn in pairs:
        await conn.close()
    await tool.stop()
    return {"mux_port": tool.mux_port, "candidate_ports": ports, "echoed": sum(echoed),
            "connected": sum(1 for a, _ in pairs if "connected" in a.states), "stats": stats}


async def ours_controlling(tool_path):
    tool = Tool()
    await tool.start(tool_path)
    pairs = []
    for i in range(5):
        a, conn = await new_pair(tool, i, "controlling", "own", False)
        await exchange(tool, i, a, conn)
        pairs.append((a, conn))
    await asyncio.wait_for(asyncio.gather(*(conn.connect() for _, conn in pairs)), TIMEOUT)
    for a, _ in pairs:
        await a.wait_state("connected")
    received = 0
    echoed = 0
    for i, (a, conn) in enumerate(pairs):
        payload = b"\x80from ours " + str(i).encode()
        await tool.cmd(f"send {i} {payload.hex()}")
        if await asyncio.wait_for(conn.recv(), TIMEOUT) == payload:
            received += 1
        echoed += await echo(conn, i)
    ports = sorted({int(c.split()[5]) for a, _ in pairs for c in a.candidates if c.split()[2].lower() == "udp"})
    for _, conn in pairs:
        await conn.close()
    await tool.stop()
    return {"received": received, "echoed": echoed, "candidate_ports": ports,
            "connected": sum(1 for a, _ in pairs if "connected" in a.states)}


async def trickle(tool_path):
    tool = Tool()
    await tool.start(tool_path, "--mux", "0.0.0.0:0")
    await asyncio.wait_for(tool.mux_ready.wait(), TIMEOUT)
    a, conn = await new_pair(tool, 0, "controlled", "mux", True)
    await exchange(tool, 0, a, conn, give_aioice=False, give_tool=False)
    # The agent's checks begin on a candidate nobody answers.
    await tool.cmd("candidate 0 1 1 udp 2130706431 127.0.0.1 9 typ host")
    await a.wait_state("checking")
    # aioice's checks begin with no candidate of the peer yet.
    connecting = asyncio.ensure_future(conn.connect())
    await asyncio.sleep(0.2)
    checking_before = not connecting.done()
    for c in conn.local_candidates:
        await tool.cmd(f"candidate 0 {c.to_sdp()}")
    for c in a.candidates:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(c))
    await conn.add_remote_candidate(None)
    await tool.cmd("end 0")
    await asyncio.wait_for(connecting, TIMEOUT)
    await a.wait_state("connected")
    echoed = await echo(conn, 0)
    await conn.close()
    await tool.stop()
    return {"checking_before": checking_before, "connected": "connected" in a.states, "echoed": echoed,
            "states": a.states}


async def first_frame_closed(data):
    """Connects to the tool's TCP listener, sends `data`, and tells whether
    the listener closed the connection (rather than answering)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", TCP_PORT[0])
    if data:
        writer.write(data)
        await writer.drain()
    try:
        closed = await asyncio.wait_for(reader.read(1), TIMEOUT) == b""
    except ConnectionResetError:
        closed = True  # closed with bytes unread: the system resets it
    writer.close()
    return closed


TCP_PORT = [0]


async def tcp(tool_path):
    tool = Tool()
    # The listener first: its port is known once the shared socket's is.
    await tool.start(tool_path, "--tcp-mux", "127.0.0.1:0", "--mux", "127.0.0.1:0")
    await asyncio.wait_for(tool.mux_ready.wait(), TIMEOUT)
    TCP_PORT[0] = tool.tcp_port
    # 50 agents that only share the listener.
    for i in range(2, 52):
        await tool.cmd(f"new {i} controlled mux")
    await tool.cmd("new 0 controlled mux echo")
    await tool.cmd("new 1 controlling own")
    server, client = tool.agent(0), tool.agent(1)
    await asyncio.wait_for(server.gathered.wait(), TIMEOUT)
    await asyncio.wait_for(client.gathered.wait(), TIMEOUT)
    # Only their TCP candidates go across.
    await tool.cmd(f"remote 0 {client.cred[0]} {client.cred[1]}")
    await tool.cmd(f"remote 1 {server.cred[0]} {server.cred[1]}")
    for i, a in ((0, client), (1, server)):
        for c in a.candidates:
            if c.split()[2].lower() == "tcp":
                await tool.cmd(f"candidate {i} {c}")
        await tool.cmd(f"end {i}")
    await server.wait_state("connected")
    await client.wait_state("connected")
    payload = b"\x80over tcp"
    await tool.cmd(f"send 1 {payload.hex()}")
    echoed = await asyncio.wait_for(client.data.get(), TIMEOUT) == payload
    # Strangers on the listener are closed, each alone.
    closed = {
        "garbage": await first_frame_closed(b"\x16\x03\x01 not a frame of ICE"),
        "unknown_ufrag": await first_frame_closed(stun_request("nobody:x", "password of nobody at all")),
        "wrong_integrity": await first_frame_closed(stun_request(f"{tool.agent(2).cred[0]}:x", "not the password")),
    }
    await tool.cmd(f"send 1 {payload.hex()}")
    still = await asyncio.wait_for(client.data.get(), TIMEOUT) == payload
    await tool.stop()
    return {"server_candidates": server.candidates, "selected": server.selected, "echoed": echoed,
            "closed": closed, "still": still, "states": client.states}


def stun_request(username, password):
    """A Binding request with USERNAME and MESSAGE-INTEGRITY, framed for TCP
    (RFC 4571)."""
    attrs = b""
    user = username.encode()
    attrs += struct.pack("!HH", 0x0006, len(user)) + user + b"\0" * (-len(user) % 4)
    length = len(attrs) + 24
    header = struct.pack("!HHI", 0x0001, length, 0x2112A442) + os.urandom(12)
    mac = hmac.new(password.encode(), header + attrs, hashlib.sha1).digest()
    message = header + attrs + struct.pack("!HH", 0x0008, 20) + mac
    return struct.pack("!H", len(message)) + message


def main():
    scenario, tool = sys.argv[1], sys.argv[2]
    result = asyncio.run({"aioice_controlling": aioice_controlling, "ours_controlling": ours_controlling,
                          "trickle": trickle, "tcp": tcp}[scenario](tool))
    print(json.dumps(result))


if __name__ == "__main__":
    main()
