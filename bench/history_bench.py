#!/usr/bin/env python3
"""How fast the dashboard answers a full day of history: a day file of
--feeds feeds (one line per feed and minute, 1440 minutes: 72,000 lines for
50 feeds) beside the configuration file of a server, asked for through
GET /api/history?date=... over one keep-alive connection --rounds times, set
against `jq -c . day.jsonl > /dev/null` over the same file, --rounds times,
alternating, in the same run. Prints the median and the best of each and the
ratio of the medians, which should stay at or below 1.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/history_bench.py [--feeds 50] [--rounds 10]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1.
"""

import argparse
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
DAY = "2025-01-05"


def conf(dashboard: int) -> str:
    return "\n".join([
        "logLevel: warn", "rtsp: no", "rtmp: no", "hls: no", "webrtc: no", "srt: no", "moq: no", "api: no",
        "metrics: no", "pprof: no", "playback: no", "dashboardWindow: no", "dashboardOpenBrowser: no", "tunnel: no",
        "edge: no", "netlog: no", "updateCheck: no", "goLive: no", "ndi: no", "captions: no", "cluster: none",
        "dashboard: yes", f"dashboardAddress: 127.0.0.1:{dashboard}", "",
    ])


def day_file(path: str, feeds: int) -> int:
    """Writes the day as the server writes it; returns the number of lines."""
    rnd = random.Random(1)
    start = 1736031600
    lines = []
    for minute in range(1440):
        for f in range(feeds):
            k = rnd.randint(2500, 8000)
            srt = f % 2 == 0
            lines.append(json.dumps({
                "t": start + 60 * minute, "p": f"cam{f:02d}", "k": k, "m": k + rnd.randint(0, 900),
                "l": round(rnd.random() * 3, 1) if srt else -1, "r": rnd.randint(10, 90) if srt else -1,
                "v": rnd.randint(0, 12)}, separators=(",", ":")))
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return len(lines)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--feeds", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=10)
    a = ap.parse_args()
    if not shutil.which("jq"):
        print("jq is not installed", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        with open(os.path.join(tmp, "velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf(port))
        os.makedirs(os.path.join(tmp, "history"))
        day = os.path.join(tmp, "history", DAY + ".jsonl")
        lines = day_file(day, a.feeds)
        size = os.path.getsize(day)
        srv = subprocess.Popen([SERVER, os.path.join(tmp, "velmlive.yml")], cwd=tmp, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

            def ask() -> float:
                t0 = time.perf_counter()
                conn.request("GET", f"/api/history?date={DAY}")
                r = conn.getresponse()
                body = r.read()
                took = time.perf_counter() - t0
                if r.status != 200:
                    raise RuntimeError(f"status {r.status}: {body[:200]!r}")
                got = json.loads(body)
                rows = sum(len(v) for v in got["paths"].values())
                if rows != lines:
                    raise RuntimeError(f"{rows} rows of {lines} lines")
                return took

            def jq() -> float:
                t0 = time.perf_counter()
                subprocess.run(["sh", "-c", 'exec jq -c . "$0" > /dev/null', day], check=True)
                return time.perf_counter() - t0

            ask()  # warm the page cache and the connection
            server, tool = [], []
            for _ in range(a.rounds):
                server.append(ask())
                tool.append(jq())
        finally:
            srv.terminate()
            srv.wait(timeout=30)
    ms = lambda v: f"{v * 1000:.1f} ms"  # noqa: E731
    print(f"day file: {a.feeds} feeds, {lines} lines, {size / 1e6:.1f} MB; {a.rounds} rounds")
    print(f"GET /api/history   median {ms(statistics.median(server))}  best {ms(min(server))}")
    print(f"jq -c .            median {ms(statistics.median(tool))}  best {ms(min(tool))}")
    ratio = statistics.median(server) / statistics.median(tool)
    print(f"ratio of the medians (server / jq): {ratio:.2f} (target: at most 1)")
    return 0 if ratio <= 1 else 1


if __name__ == "__main__":
    sys.exit(main())
