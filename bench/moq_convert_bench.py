#!/usr/bin/env python3
"""A Media over QUIC broadcast into a stream and back out in memory, against
the MPEG-TS round trip of mpegts_convert_bench on the same file, in one run.

Makes a 30 s MPEG-TS file of 4 Mbit/s H.264 (720p30) and AAC, runs
mpegts_convert_bench and moq_convert_bench (the bench preset's build) on it
and prints the CPU time per second of media of both: MPEG-TS bytes in,
stream, MPEG-TS bytes out; and subgroups in (parser, reorderer, ToStream),
stream, subgroups out (FromStream, gathered form).

  cmake --preset bench && cmake --build build/bench -j2 --target moq_convert_bench mpegts_convert_bench
  python3 bench/moq_convert_bench.py
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCHES = {name: os.path.join(ROOT, "build", "bench", "bench", name)
           for name in ("mpegts_convert_bench", "moq_convert_bench")}
SECONDS = 30


def main() -> None:
    for path in BENCHES.values():
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: build the bench preset first")
    with tempfile.TemporaryDirectory(prefix="velm-moq-bench-") as tmp:
        src = os.path.join(tmp, "in.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                        "-g", "30", "-c:a", "aac", "-b:a", "128k", src], check=True)
        env = {**os.environ, "MPEGTS_BENCH_INPUT": src, "MPEGTS_BENCH_SECONDS": str(SECONDS)}
        results = {}
        for name, path in BENCHES.items():
            res = subprocess.run([path, "--benchmark_format=json"], env=env, stdout=subprocess.PIPE, check=True)
            results[name] = json.loads(res.stdout)["benchmarks"][0]

    print("CPU per second of media (ms):")
    print(f"  MPEG-TS in, stream, MPEG-TS out (mpegts_convert_bench):       "
          f"{results['mpegts_convert_bench']['cpu_per_media_s'] * 1000:8.3f}")
    print(f"  subgroups in, stream, subgroups out (moq_convert_bench):      "
          f"{results['moq_convert_bench']['cpu_per_media_s'] * 1000:8.3f}")
    print(f"objects sent per run: {results['moq_convert_bench']['objects']:.0f}")


if __name__ == "__main__":
    main()
