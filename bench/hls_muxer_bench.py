#!/usr/bin/env python3
"""The HLS muxer against ffmpeg's HLS muxer on the same input, in one run.

Makes a 30 s MPEG-TS file of 4 Mbit/s H.264 (720p30) and AAC, runs
`ffmpeg -re -i in.ts -c copy -f hls` on it (MPEG-TS and fMP4 segments) and
measures its CPU time per second of media, then runs hls_muxer_bench (the
bench preset's build) on the same file and prints both.

  cmake --preset bench && cmake --build build/bench -j3 --target hls_muxer_bench
  python3 bench/hls_muxer_bench.py
"""

import json
import os
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "build", "bench", "bench", "hls_muxer_bench")
SECONDS = 30


def children_cpu() -> float:
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def main() -> None:
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is missing: build the bench preset first")
    with tempfile.TemporaryDirectory(prefix="velm-hls-bench-") as tmp:
        src = os.path.join(tmp, "in.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M",
                        "-g", "30", "-c:a", "aac", "-b:a", "128k", src], check=True)
        ffmpeg = {}
        for name, extra in (("MPEGTS", []), ("fMP4", ["-hls_segment_type", "fmp4", "-bsf:a", "aac_adtstoasc"])):
            out = os.path.join(tmp, name)
            os.makedirs(out)
            before = children_cpu()
            subprocess.run(["ffmpeg", "-v", "error", "-re", "-i", src, "-c", "copy", "-f", "hls", "-hls_time", "1",
                            "-hls_list_size", "7", "-hls_flags", "delete_segments", *extra,
                            os.path.join(out, "index.m3u8")], check=True)
            ffmpeg[name] = (children_cpu() - before) / SECONDS
        res = subprocess.run([BENCH, "--benchmark_format=json"], env={**os.environ, "HLS_BENCH_INPUT": src},
                             stdout=subprocess.PIPE, check=True)
        results = {b["name"].split("/iterations")[0]: b for b in json.loads(res.stdout)["benchmarks"]}

    print("CPU per second of media (ms):")
    print(f"  ffmpeg -re -c copy -f hls, MPEG-TS segments: {ffmpeg['MPEGTS'] * 1000:8.3f}")
    print(f"  ffmpeg -re -c copy -f hls, fMP4 segments:    {ffmpeg['fMP4'] * 1000:8.3f}")
    for name in ("Mux/MPEGTS", "Mux/LowLatency"):
        b = results[name]
        print(f"  {name:42s} {b['cpu_per_media_s'] * 1000:8.3f}   heap beyond kept segments: "
              f"{b['mem_beyond_kept_MiB']:.2f} MiB")
    print("200 readers for 10 s (CPU per reader per second, ms):")
    for name in ("Readers/MPEGTS/200", "Readers/LowLatency/200"):
        b = results[name]
        print(f"  {name:24s} server {b['server_cpu_per_reader_per_s'] * 1000:.3f}  process "
              f"{b['process_cpu_per_reader_per_s'] * 1000:.3f}  peak waiting {int(b['peak_waiting'])}  "
              f"threads {int(b['threads'])}  served {b['MiB_served']:.0f} MiB  failed {int(b['failed_readers'])}")


if __name__ == "__main__":
    main()
