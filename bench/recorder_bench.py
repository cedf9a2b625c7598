#!/usr/bin/env python3
"""The recorder against ffmpeg's segment muxer on the same input, in one run.

Takes the peers-bench input (20 s of 4 Mbit/s 720p30 H.264 and AAC, made by
../shared/peers-bench/make_input.sh), remuxes it to MPEG-TS, runs
`ffmpeg -c copy -f segment` writing fragmented MP4 segments on it and
measures its CPU time and write system calls per second of media, then runs
recorder_bench (the bench preset's build) on the same file and prints both.

  cmake --preset bench && cmake --build build/bench -j3 --target recorder_bench
  python3 bench/recorder_bench.py [input.mp4]
"""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "build", "bench", "bench", "recorder_bench")
# ../shared/peers-bench beside the main checkout, or beside a worktree's parent.
MAKE_INPUT = next((p for p in (os.path.join(ROOT, "..", "shared", "peers-bench", "make_input.sh"),
                               os.path.join(ROOT, "..", "..", "shared", "peers-bench", "make_input.sh"))
                   if os.path.exists(p)), "make_input.sh")


def children_cpu() -> float:
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def duration(path: str) -> float:
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    return float(out)


def main() -> None:
    if not os.path.exists(BENCH):
        sys.exit(f"{BENCH} is missing: build the bench preset first")
    with tempfile.TemporaryDirectory(prefix="velm-recorder-bench-") as tmp:
        src = sys.argv[1] if len(sys.argv) > 1 else None
        if src is None:
            subprocess.run(["bash", MAKE_INPUT, tmp], check=True, stdout=subprocess.DEVNULL)
            src = os.path.join(tmp, "input.mp4")
        ts = os.path.join(tmp, "in.ts")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", src, "-c", "copy", "-f", "mpegts", ts], check=True)
        seconds = duration(ts)
        seg = ["ffmpeg", "-v", "error", "-y", "-i", ts, "-c", "copy", "-f", "segment", "-segment_time", "4",
               "-segment_format", "mp4", "-segment_format_options",
               "movflags=+frag_keyframe+empty_moov+default_base_moof", os.path.join(tmp, "seg%03d.mp4")]
        before = children_cpu()
        subprocess.run(seg, check=True)
        ffmpeg_cpu = (children_cpu() - before) / seconds
        trace = os.path.join(tmp, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-e", "trace=write,writev,pwrite64,pwritev", "-o", trace, *seg],
                       check=True)
        calls = 0
        with open(trace) as f:
            for line in f:
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(write|writev|pwrite64|pwritev)$",
                             line)
                if m:
                    calls += int(m.group(1))
        ffmpeg_writes = calls / seconds
        res = subprocess.run([BENCH, "--benchmark_format=json"], env={**os.environ, "RECORDER_BENCH_INPUT": ts},
                             stdout=subprocess.PIPE, check=True)
        results = {b["name"].split("/iterations")[0]: b for b in json.loads(res.stdout)["benchmarks"]}

    print("per second of media:               CPU (ms)   write calls")
    print(f"  ffmpeg -c copy -f segment (fMP4) {ffmpeg_cpu * 1000:8.3f}   {ffmpeg_writes:8.2f}")
    for name in ("Record/fMP4", "Record/MPEGTS"):
        b = results[name]
        print(f"  {name:32s} {b['cpu_per_media_s'] * 1000:8.3f}   {b['writes_per_media_s']:8.2f}")


if __name__ == "__main__":
    main()
