#!/usr/bin/env python3
"""MPEG-TS into a stream and back out against ffmpeg's remuxing, in one run.

Makes a 120 s MPEG-TS file of 4 Mbit/s H.264 (720p30) and AAC (30 s encoded,
then looped) and compares like for like, both sides reading the file as
fast as they can (the same pacing: none):
- ffmpeg: the CPU time of `ffmpeg -stream_loop 4 -i in.ts -c copy -f mpegts
  /dev/null` (600 s of media) less that of the same command stopped after
  0.05 s (its start-up: loading its libraries and probing the input), per
  second of media, the median of RUNS runs of each. ffmpeg remuxes 120 s in
  about 30 to 50 ms, so a difference over one pass of the file was hardly
  larger than the run-to-run noise of its start-up (about 10 ms);
- ours: mpegts_convert_bench (the bench preset's build) on the same file, in
  process: EnhancedReader, ToStream, the stream and FromStream, less the
  stream's own cost of the same units without readers (its RTP
  packetisation, which ffmpeg has no part of; printed too). The input side
  alone (EnhancedReader and ToStream, the units made and dropped) is
  printed too, as a share of ours.
The two sides run in rounds, one run of each per round (ffmpeg's two
commands, then ours), so that a busy moment of the machine meets both
alike; besides the ratio of the medians, the median and range of the
rounds' own ratios are printed. Prints both figures, the spread of each
side's runs, and the writes per unit of the converter.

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
# MPEGTS_CONVERT_BENCH names another build's binary (a comparison of builds).
BENCH = os.environ.get("MPEGTS_CONVERT_BENCH", os.path.join(ROOT, "build", "bench", "bench", "mpegts_convert_bench"))
ENCODED = 30
SECONDS = 4 * ENCODED
# ffmpeg reads the file this many times over.
LOOPS = 5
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
        loop = ["-stream_loop", str(LOOPS - 1), "-i", src]
        remux = ["ffmpeg", "-v", "error", "-y", *loop, "-c", "copy", "-f", "mpegts", "/dev/null"]
        startup = ["ffmpeg", "-v", "error", "-y", *loop, "-t", "0.05", "-c", "copy", "-f", "mpegts", "/dev/null"]
        fulls, starts, runs = [], [], []
        for _ in range(RUNS):  # in rounds, so that a busy moment of the machine meets both
            fulls.append(cpu_of(remux))
            starts.append(cpu_of(startup))
            res = subprocess.run([BENCH, "--benchmark_format=json"],
                                 env={**os.environ, "MPEGTS_BENCH_INPUT": src, "MPEGTS_BENCH_SECONDS": str(SECONDS)},
                                 stdout=subprocess.PIPE, check=True)
            runs.append(json.loads(res.stdout)["benchmarks"][0])
        full, start = statistics.median(fulls), statistics.median(starts)
        ffmpeg = (full - start) / (LOOPS * SECONDS - 0.05)

    def med(key: str) -> float:
        return statistics.median(b[key] for b in runs)

    own = [b["cpu_per_media_s"] - b["stream_cpu_per_media_s"] for b in runs]
    ours = statistics.median(own)
    rounds = [o / ((f - st) / (LOOPS * SECONDS - 0.05)) for o, f, st in zip(own, fulls, starts)]
    print("CPU per second of media (ms):")
    print(f"  ffmpeg -c copy -f mpegts /dev/null, start-up off: {ffmpeg * 1000:8.3f}"
          f"   (run {full * 1000:.1f} ms [{min(fulls) * 1000:.0f}-{max(fulls) * 1000:.0f}],"
          f" start-up {start * 1000:.1f} ms [{min(starts) * 1000:.0f}-{max(starts) * 1000:.0f}])")
    print(f"  EnhancedReader, ToStream, FromStream:             {ours * 1000:8.3f}"
          f"   [{min(own) * 1000:.3f}-{max(own) * 1000:.3f}]"
          f" (with the stream's own {med('stream_cpu_per_media_s') * 1000:.3f}: {med('cpu_per_media_s') * 1000:.3f})")
    print(f"    of which the input side alone:                {med('demux_cpu_per_media_s') * 1000:8.3f}")
    print(f"  ours / ffmpeg:                                    {ours / ffmpeg:8.2f}"
          f"   (the rounds' own: {statistics.median(rounds):.2f} [{min(rounds):.2f}-{max(rounds):.2f}])")
    print(f"writes per unit: {med('writes_per_unit'):.3f}")


if __name__ == "__main__":
    main()
