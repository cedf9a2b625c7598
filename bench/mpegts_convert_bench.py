#!/usr/bin/env python3
"""MPEG-TS into a stream and back out against ffmpeg's remuxing, in one run.

Makes a 120 s MPEG-TS file of 4 Mbit/s H.264 (720p30) and AAC (30 s encoded,
then looped: ffmpeg's share is a difference of two runs, which must be well
above the noise of either) and compares
like for like, both sides reading the file as fast as they can:
- ffmpeg: the CPU time of `ffmpeg -i in.ts -c copy -f mpegts /dev/null`
  less that of the same command stopped after 0.05 s (its start-up: loading
  its libraries and probing the input), per second of media, the median of
  RUNS runs of each;
- ours: mpegts_convert_bench (the bench preset's build) on the same file, in
  process: EnhancedReader, ToStream, the stream and FromStream, less the
  stream's own cost of the same units without readers (its RTP
  packetisation, which ffmpeg has no part of; printed too).
Prints both figures, the ratio, and the writes per unit of the converter.

  cmake --preset bench && cmake --build build/bench -j2 --target mpegts_convert_bench
  python3 bench/mpegts_convert_bench.py
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "build", "bench", "bench", "mpegts_convert_bench")
ENCODED = 30
SECONDS = 4 * ENCODED
RUNS = 7


def cpu_of(cmd: list) -> float:
    """The CPU time (user and system) of one run of cmd."""
    proc = subprocess.Popen(cmd)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"{cmd[0]} failed")
    return usage.ru_utime + usage.ru_stime


def main() -> None:
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is missing: build the bench preset first")
    with tempfile.TemporaryDirectory(prefix="velm-mpegts-bench-") as tmp:
        encoded = os.path.join(tmp, "encoded.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(ENCODED),
                        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                        "-g", "30", "-c:a", "aac", "-b:a", "128k", encoded], check=True)
        src = os.path.join(tmp, "in.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", str(SECONDS // ENCODED - 1), "-i", encoded,
                        "-c", "copy", "-f", "mpegts", src], check=True)
        remux = ["ffmpeg", "-v", "error", "-y", "-i", src, "-c", "copy", "-f", "mpegts", "/dev/null"]
        startup = ["ffmpeg", "-v", "error", "-y", "-i", src, "-t", "0.05", "-c", "copy", "-f", "mpegts", "/dev/null"]
        full = statistics.median(cpu_of(remux) for _ in range(RUNS))
        start = statistics.median(cpu_of(startup) for _ in range(RUNS))
        ffmpeg = (full - start) / (SECONDS - 0.05)
        res = subprocess.run([BENCH, "--benchmark_format=json"],
                             env={**os.environ, "MPEGTS_BENCH_INPUT": src, "MPEGTS_BENCH_SECONDS": str(SECONDS)},
                             stdout=subprocess.PIPE, check=True)
        b = json.loads(res.stdout)["benchmarks"][0]

    ours = b["cpu_per_media_s"] - b["stream_cpu_per_media_s"]
    print("CPU per second of media (ms):")
    print(f"  ffmpeg -c copy -f mpegts /dev/null, start-up off: {ffmpeg * 1000:8.3f}"
          f"   (run {full * 1000:.1f} ms, start-up {start * 1000:.1f} ms)")
    print(f"  EnhancedReader, ToStream, FromStream:             {ours * 1000:8.3f}"
          f"   (with the stream's own {b['stream_cpu_per_media_s'] * 1000:.3f}: {b['cpu_per_media_s'] * 1000:.3f})")
    print(f"  ours / ffmpeg:                                    {ours / ffmpeg:8.2f}")
    print(f"writes per unit: {b['writes_per_unit']:.3f}")


if __name__ == "__main__":
    main()
