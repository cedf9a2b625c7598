#!/usr/bin/env python3
"""The recorder against ffmpeg's segment muxer on the same input, like for
like, in one run.

Takes the peers-bench input (20 s of 4 Mbit/s 720p30 H.264 and AAC, made by
../shared/peers-bench/make_input.sh) and remuxes it to MPEG-TS, looped to
100 s. For each format (fragmented MP4 and MPEG-TS, 4 s segments):
- ffmpeg: the CPU time of `ffmpeg -c copy -f segment` on that file read
  LOOPS times over (-stream_loop) less the CPU time of `ffmpeg -c copy -f
  null` on the same (its start-up and the reading of the input, which
  recorder_bench does before it measures), per second of media, the median
  of RUNS runs of each, the runs alternating; its write system calls per
  second of media (strace). ffmpeg's share is a difference of two runs: over
  one pass of 100 s it was hardly larger than the noise of either (it came
  out 0.6 to 1.3 ms per second of media in two runs);
- ours: recorder_bench (the bench preset's build) on the same file: the
  units are read first, then recorded as fast as the recorder takes them,
  the stream's own cost taken off.
Prints both figures and the ratios.

  cmake --preset bench && cmake --build build/bench -j3 --target recorder_bench
  python3 bench/recorder_bench.py [input.mp4]
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# RECORDER_BENCH names another build's binary (a comparison of builds).
BENCH = os.environ.get("RECORDER_BENCH", os.path.join(ROOT, "build", "bench", "bench", "recorder_bench"))
# ../shared/peers-bench beside the main checkout, or beside a worktree's parent.
MAKE_INPUT = next((p for p in (os.path.join(ROOT, "..", "shared", "peers-bench", "make_input.sh"),
                               os.path.join(ROOT, "..", "..", "shared", "peers-bench", "make_input.sh"))
                   if os.path.exists(p)), "make_input.sh")
RUNS = 9
# ffmpeg reads the input this many times over.
LOOPS = 5


def cpu_of(cmd: list) -> float:
    """The CPU time (user and system) of one run of cmd."""
    proc = subprocess.Popen(cmd)
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0:
        sys.exit(f"{' '.join(cmd)} failed")
    return usage.ru_utime + usage.ru_stime


def write_calls(cmd: list, trace: str) -> int:
    subprocess.run(["strace", "-f", "-c", "-e", "trace=write,writev,pwrite64,pwritev", "-o", trace, *cmd],
                   check=True)
    calls = 0
    with open(trace) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(write|writev|pwrite64|pwritev)$", line)
            if m:
                calls += int(m.group(1))
    return calls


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
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-stream_loop", "4", "-i", src, "-c", "copy", "-f", "mpegts", ts],
                       check=True)
        seconds = duration(ts)
        loop = ["-stream_loop", str(LOOPS - 1), "-i", ts]
        null = ["ffmpeg", "-v", "error", *loop, "-c", "copy", "-f", "null", "-"]
        segs = os.path.join(tmp, "segs")
        ffmpeg = {}
        for name, fmt, ext, opts in (("fMP4", "mp4", "mp4",
                                      ["-segment_format_options", "movflags=+frag_keyframe+empty_moov+default_base_moof"]),
                                     ("MPEGTS", "mpegts", "ts", [])):
            seg = ["ffmpeg", "-v", "error", "-y", *loop, "-c", "copy", "-f", "segment", "-segment_time", "4",
                   "-segment_format", fmt, *opts, os.path.join(segs, "seg%03d." + ext)]
            runs, reads = [], []
            for _ in range(RUNS):
                shutil.rmtree(segs, ignore_errors=True)
                os.makedirs(segs)
                runs.append(cpu_of(seg))
                reads.append(cpu_of(null))
            shutil.rmtree(segs, ignore_errors=True)
            os.makedirs(segs)
            calls = write_calls(seg, os.path.join(tmp, "strace.txt"))
            media = LOOPS * seconds
            ffmpeg[name] = ((statistics.median(runs) - statistics.median(reads)) / media, calls / media,
                            (min(runs), max(runs), min(reads), max(reads)))
        res = subprocess.run([BENCH, "--benchmark_format=json"], env={**os.environ, "RECORDER_BENCH_INPUT": ts},
                             stdout=subprocess.PIPE, check=True)
        results = {b["name"].split("/iterations")[0]: b for b in json.loads(res.stdout)["benchmarks"]}

    print("per second of media:                 CPU (ms)   write calls")
    for name in ("fMP4", "MPEGTS"):
        cpu, calls, spread = ffmpeg[name]
        b = results["Record/" + name]
        ours_cpu, ours_calls = b["cpu_per_media_s"], b["writes_per_media_s"]
        print(f"  ffmpeg -f segment ({name:6s}) {cpu * 1000:13.3f}   {calls:8.2f}"
              f"   (runs {spread[0] * 1000:.0f}-{spread[1] * 1000:.0f} ms, -f null {spread[2] * 1000:.0f}-"
              f"{spread[3] * 1000:.0f} ms, {LOOPS * seconds:.0f} s of media)")
        print(f"  Record/{name:6s} {ours_cpu * 1000:25.3f}   {ours_calls:8.2f}")
        print(f"  ours / ffmpeg {ours_cpu / cpu:18.2f}   {ours_calls / calls:8.2f}")


if __name__ == "__main__":
    main()
