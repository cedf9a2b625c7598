#!/usr/bin/env python3
"""The sender's CPU for N forwards of a 4 Mbit/s feed to another server over
native Media over QUIC, next to the same N forwards over RTMP, in one run.

Two instances of the program on loopback: A (the sender) has a path fed
with a 4 Mbit/s 1280x720 30 fps H.264 + AAC file over RTSP (ffmpeg -re
-stream_loop -1 -c copy), and B receives. A's CPU is measured over a window
with no forward (the publisher alone), then with N "moqt://" forwards of the
path to N paths of B (pinned to B's auto.crt), then with N "rtmp://"
forwards instead: the entries are replaced through the control API, so the
path and its publisher stay. Each figure is A's CPU less the publisher's;
the bytes each forward sent in the window, against those the path received,
show whether it kept up (at least 90 %). Target: the MoQ forwards cost at most twice the
RTMP ones.

    python3 bench/moq_forward_bench.py [--program build/release/app/velmlive] [--n 20] [--seconds 20]

Everything stays on loopback.
"""

import argparse
import hashlib
import json
import os
import pathlib
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))
from harness import QUIET_CONF, free_port, free_tcp_udp_port, free_udp_pair, server_child  # noqa: E402
from moq_fanout_bench import cpu_seconds, make_input  # noqa: E402


def start(program: str, folder: str, conf: str, ready: bytes) -> tuple[subprocess.Popen, int]:
    """The program in its own folder and runtime folder; returns it and the
    pid of its server once `ready` was logged."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "conf.yml")
    # The quiet settings, less the keys this configuration sets.
    keys = {line.split(":")[0] for line in conf.splitlines() if line and not line.startswith(" ")}
    quiet = "".join(line + "\n" for line in QUIET_CONF.splitlines() if line.split(":")[0] not in keys)
    with open(path, "w", encoding="utf-8") as f:
        f.write(quiet + conf)
    env = dict(os.environ, XDG_RUNTIME_DIR=folder, NORIX_PUBLIC_IP_URL="")
    p = subprocess.Popen([program, path], cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    for line in p.stdout:
        if ready in line:
            break
    threading.Thread(target=p.stdout.read, daemon=True).start()
    return p, server_child(p)


def api(port: int, target: str, body: dict | None = None) -> dict:
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v3/{target}", method="PATCH" if body else "GET",
                                 data=json.dumps(body).encode() if body else None,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as res:
        text = res.read().decode()
    return json.loads(text) if text else {}


def counters(port: int) -> list[int]:
    """The bytes the path received, then the bytes each forward sent."""
    received = api(port, "paths/get/s")["inboundBytes"]
    return [received] + [i["outboundBytes"] for i in api(port, "paths/forward-dests/list?path=s")["items"]]


def measure(pid: int, api_port: int, seconds: float) -> tuple[float, list[float]]:
    """A's CPU seconds per second over the window, and the bits per second
    of each forward as a share of the feed's."""
    b0, c0, t0 = counters(api_port), cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    b1, c1, t1 = counters(api_port), cpu_seconds(pid), time.monotonic()
    rates = [y - x for x, y in zip(b0, b1)]
    return (c1 - c0) / (t1 - t0), [r / rates[0] for r in rates[1:]]


def settle(api_port: int, n: int, deadline: float = 60) -> None:
    """Waits until every forward is forwarding and has sent something."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        items = api(api_port, "paths/forward-dests/list?path=s")["items"]
        if len(items) == n and all(i["state"] == "forwarding" and i["outboundBytes"] > 0 for i in items):
            return
        time.sleep(0.5)
    raise RuntimeError(f"the forwards did not start: {items}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=20)
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    if not os.path.exists(args.program):
        print(f"{args.program} is missing (see the usage)", file=sys.stderr)
        return 2

    a_rtsp, a_rtp, a_api = free_port(), free_udp_pair(), free_port()
    b_rtmp, b_http, b_quic, b_rtsp, b_rtp = free_port(), free_tcp_udp_port(), free_port("udp"), free_port(), \
        free_udp_pair()
    procs = []
    with tempfile.TemporaryDirectory(prefix="velm-moq-forward-") as tmp:
        source = make_input(tmp)
        try:
            b, _ = start(args.program, os.path.join(tmp, "b"),
                         f"rtsp: yes\nrtspAddress: 127.0.0.1:{b_rtsp}\nrtpAddress: 127.0.0.1:{b_rtp}\n"
                         f"rtcpAddress: 127.0.0.1:{b_rtp + 1}\nrtspTransports: [tcp]\n"
                         f"rtmp: yes\nrtmpAddress: 127.0.0.1:{b_rtmp}\nmoq: yes\n"
                         f"moqHTTP2Address: 127.0.0.1:{b_http}\nmoqHTTP3Address: 127.0.0.1:{b_http}\n"
                         f"moqQUICAddress: 127.0.0.1:{b_quic}\npaths:\n  all_others:\n",
                         b"[MoQ] started with listeners")
            procs.append(b)
            with open(os.path.join(tmp, "b", "auto.crt"), encoding="ascii") as f:
                fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
            a, pid = start(args.program, os.path.join(tmp, "a"),
                           f"rtsp: yes\nrtspAddress: 127.0.0.1:{a_rtsp}\nrtpAddress: 127.0.0.1:{a_rtp}\n"
                           f"rtcpAddress: 127.0.0.1:{a_rtp + 1}\nrtspTransports: [tcp]\nwriteQueueSize: 1024\n"
                           f"api: yes\napiAddress: 127.0.0.1:{a_api}\npaths:\n  s:\n",
                           b"[RTSP] started with listeners")
            procs.append(a)
            procs.append(subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", source,
                                           "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                                           f"rtsp://127.0.0.1:{a_rtsp}/s"], stdin=subprocess.DEVNULL))
            time.sleep(5)
            base, _ = measure(pid, a_api, args.seconds / 2)

            results = {}
            kinds = {
                "moq": [{"dest": f"moqt://127.0.0.1:{b_quic}/m{i}", "destFingerprint": fingerprint}
                        for i in range(args.n)],
                "rtmp": [{"dest": f"rtmp://127.0.0.1:{b_rtmp}/r{i}"} for i in range(args.n)],
            }
            for kind, forward in kinds.items():
                api(a_api, "config/paths/patch/s", {"forward": forward})
                settle(a_api, args.n)
                time.sleep(3)
                cpu, rates = measure(pid, a_api, args.seconds)
                results[kind] = {"cpu_pct": round((cpu - base) * 100, 2),
                                 "share_of_feed_min_median": [round(sorted(rates)[0], 3),
                                                              round(sorted(rates)[len(rates) // 2], 3)]}
                api(a_api, "config/paths/patch/s", {"forward": []})
                time.sleep(2)
        finally:
            for p in [procs[-1]] if len(procs) == 3 else []:
                p.terminate()
                p.wait(timeout=30)
            for p in reversed(procs[:2]):
                p.terminate()
                p.wait(timeout=60)

    ratio = results["moq"]["cpu_pct"] / results["rtmp"]["cpu_pct"] if results["rtmp"]["cpu_pct"] > 0 else float("inf")
    print(json.dumps({"n": args.n, "publisher_cpu_pct": round(base * 100, 2), **results, "ratio": round(ratio, 2)}))
    # A forward keeps up when it sends at least 90 % of what the feed brings.
    keeping_up = all(results[k]["share_of_feed_min_median"][0] >= 0.9 for k in results)
    return 0 if ratio <= 2 and keeping_up else 1


if __name__ == "__main__":
    sys.exit(main())
