#!/usr/bin/env python3
"""How close the RTP receiver's NTP times come to the wall clock.

ffmpeg streams five seconds of video at 50 frames per second in real time,
with RTCP sender reports, to the receiver (tests/e2e/tools/rtp_peer) on
loopback; each delivered packet's NTP time, mapped from its RTP timestamp
through the sender reports, is compared with the wall clock at its arrival.
Prints, for each run, the spread of these differences and the share within
50 ms; the target is 95 % within 50 ms on an idle machine.

    python3 bench/rtp_ntp_bench.py [--runs N] [--tools DIR]

DIR holds the end-to-end tools (default build/debug/tests/e2e/tools, built by
`cmake --build build/debug --target e2e_rtp_peer`).
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import free_udp_pair, udp_bound  # noqa: E402

CLOCK_RATE = 90000


def run_once(rtp_peer: str, video: str) -> list[float]:
    port = free_udp_pair()
    receiver = subprocess.Popen([rtp_peer, "receive", str(port), str(CLOCK_RATE), "30"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not udp_bound(port + 1):
            if receiver.poll() is not None or time.monotonic() > deadline:
                raise SystemExit(f"rtp_peer did not start: {receiver.stderr.read().decode(errors='replace')}")
            time.sleep(0.05)
        subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", video,
                        "-c", "copy", "-f", "rtp", f"rtp://127.0.0.1:{port}?rtcpport={port + 1}"],
                       check=True, timeout=60)
        out, err = receiver.communicate(timeout=60)
    finally:
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    if receiver.returncode != 0:
        raise SystemExit(f"rtp_peer failed: {err.decode(errors='replace')}")
    return json.loads(out)["ntp_errors_ms"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--tools", default=str(ROOT / "build" / "debug" / "tests" / "e2e" / "tools"))
    args = parser.parse_args()
    rtp_peer = os.path.join(args.tools, "rtp_peer")
    if not os.access(rtp_peer, os.X_OK):
        print(f"no {rtp_peer}: build the end-to-end tools first", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory(prefix="velm-bench-") as tmp:
        # Made beforehand and copied, so that no encoder start-up delays the
        # packets behind ffmpeg's time reference (no B-frames: each packet's
        # RTP time is its capture time).
        video = os.path.join(tmp, "video.mp4")
        subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "testsrc=size=160x120:rate=50", "-t", "5", "-c:v", "mpeg4", "-g", "25", video],
                       check=True, timeout=120)
        print(f"{'run':>3} {'packets':>8} {'median ms':>10} {'p95 ms':>8} {'max ms':>8} {'within 50 ms':>13}")
        for run in range(1, args.runs + 1):
            errors = run_once(rtp_peer, video)
            if not errors:
                print(f"{run:>3} no packet had an NTP time")
                continue
            magnitudes = sorted(abs(e) for e in errors)
            p95 = magnitudes[min(len(magnitudes) - 1, int(0.95 * len(magnitudes)))]
            within = sum(1 for e in magnitudes if e <= 50) / len(magnitudes)
            print(f"{run:>3} {len(errors):>8} {statistics.median(errors):>10.2f} {p95:>8.2f} "
                  f"{magnitudes[-1]:>8.2f} {100 * within:>12.1f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
