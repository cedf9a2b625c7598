#!/usr/bin/env python3
"""MPEG-TS into a stream and back out against ffmpeg's remuxing, in one run.

Makes a 30 s MPEG-TS file of 4 Mbit/s H.264 (720p30) and AAC, measures the
CPU time of `ffmpeg -i in.ts -c copy -f mpegts /dev/null` per second of
media, then runs mpegts_convert_bench (the bench preset's build) on the same
file and prints both, with the writes per unit of the converter.

  cmake --preset bench && cmake --build build/bench -j2 --target mpegts_convert_bench
  python3 bench/mpegts_convert_bench.py
"""

import json
import os
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "build", "bench", "bench", "mpegts_convert_bench")
SECONDS = 30
RUNS = 5


def children_cpu() -> float:
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def main() -> None:
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is missing: build the bench preset first")
    with tempfile.TemporaryDirectory(prefix="velm-mpegts-bench-") as tmp:
        src = os.path.join(tmp, "in.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                        "-g", "30", "-c:a", "aac", "-b:a", "128k", src], check=True)
        before = children_cpu()
        for _ in range(RUNS):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-c", "copy", "-f", "mpegts", "/dev/null"],
                           check=True)
        ffmpeg = (children_cpu() - before) / RUNS / SECONDS
        res = subprocess.run([BENCH, "--benchmark_format=json"],
                             env={**os.environ, "MPEGTS_BENCH_INPUT": src, "MPEGTS_BENCH_SECONDS": str(SECONDS)},
                             stdout=subprocess.PIPE, check=True)
        b = json.loads(res.stdout)["benchmarks"][0]

    print("CPU per second of media (ms):")
    print(f"  ffmpeg -c copy -f mpegts /dev/null:        {ffmpeg * 1000:8.3f}")
    print(f"  EnhancedReader, ToStream, FromStream:      {b['cpu_per_media_s'] * 1000:8.3f}")
    print(f"writes per unit: {b['writes_per_unit']:.3f}")


if __name__ == "__main__":
    main()
