#!/usr/bin/env python3
"""What the recordings page costs, against the yardsticks of the same work
done by standard tools, on one server started from a YAML file:

- the list: GET /api/recordings over 10 paths of 1,000 fMP4 files each (hard
  links of one 10 s file the server recorded, named 10 s apart), warm (the
  median of several requests; target: at most 3 times `find -printf '%s
  %T@\\n'` over the same tree) and cold (the first request of a fresh
  server, reported beside it);
- an uncached picture: GET /api/recordings/thumb at distinct seconds of a
  recorded file against `ffmpeg -ss T -i seg.mp4 -frames:v 1 -vf
  scale=-2:144 out.jpg` on the same file at the same times (target: at most
  1.2 times, medians);
- a clip of --minutes (10) of a 4 Mbit/s recording: its wall time and the
  server's CPU time against `ffmpeg -ss S -t L -c copy -movflags +faststart`
  of the same span of the same files (target: at most ffmpeg's), and how
  much the server's resident memory grows while it sends it (target: under
  32 MiB).

The recording is made in real time (ffmpeg publishing a 4 Mbit/s 720p25
H.264 + AAC loop over RTSP) and kept in --work for the next run.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/recordings_bench.py [--minutes 10] [--work /tmp/velm-recordings-bench]

VELM_BIN names another build's program. Everything listens on 127.0.0.1.
"""

import argparse
import datetime
import glob
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import NAME, SERVER, PeakRSS, Server, free_port, make_input, start_of, timed  # noqa: E402
LIST_PATHS, LIST_FILES = 10, 1000


def record(work: str, minutes: float) -> None:
    """Records `minutes` (and a little more) of the 4 Mbit/s loop into
    rec/clip (1-minute files) and 12 s of it into rec/small (10 s files)."""
    rec = os.path.join(work, "rec")
    have = sorted(glob.glob(os.path.join(rec, "clip", "*.mp4")))
    if len(have) >= minutes + 2 and glob.glob(os.path.join(rec, "small", "*.mp4")):
        return
    shutil.rmtree(rec, ignore_errors=True)
    src = make_input(work)
    rtsp = free_port()
    srv = Server(work, "record", {
        "clip": {"record": True, "recordPath": f"{rec}/%path/{NAME}", "recordSegmentDuration": "1m"},
        "small": {"record": True, "recordPath": f"{rec}/%path/{NAME}", "recordSegmentDuration": "10s"},
    }, rtsp=rtsp)
    seconds = int(minutes * 60) + 75
    print(f"recording {seconds} s of a 4 Mbit/s feed in real time...", flush=True)

    def publish(path: str, length: int) -> subprocess.Popen:
        return subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1",
                                 "-i", src, "-t", str(length), "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                                 f"rtsp://127.0.0.1:{rtsp}/{path}"])

    small = publish("small", 25)
    clip = publish("clip", seconds)
    small.wait()
    clip.wait()
    srv.stop()


def bench_list(work: str) -> dict:
    small = sorted(glob.glob(os.path.join(work, "rec", "small", "*.mp4")))
    sample = small[0]
    tree = os.path.join(work, "list")
    shutil.rmtree(tree, ignore_errors=True)
    t0 = datetime.datetime(2026, 1, 1, 8, 0, 0)
    for p in range(LIST_PATHS):
        d = os.path.join(tree, f"cam{p}")
        os.makedirs(d)
        for i in range(LIST_FILES):
            name = (t0 + datetime.timedelta(seconds=10 * i)).strftime(NAME) + ".mp4"
            os.link(sample, os.path.join(d, name))
    srv = Server(work, "list", {f"cam{p}": {"recordPath": f"{tree}/%path/{NAME}"} for p in range(LIST_PATHS)})
    try:
        body = []
        cold = timed(lambda: body.append(srv.get("/api/recordings")))
        items = json.loads(body[0])["items"]
        assert sum(len(i["segments"]) for i in items) == LIST_PATHS * LIST_FILES, "files missing from the list"
        warm = statistics.median(timed(lambda: srv.get("/api/recordings")) for _ in range(7))
    finally:
        srv.stop()
    find = statistics.median(timed(lambda: subprocess.run(["find", tree, "-printf", "%s %T@\\n"],
                                                          stdout=subprocess.DEVNULL, check=True)) for _ in range(7))
    shutil.rmtree(tree)
    return {"cold_s": cold, "warm_s": warm, "find_s": find, "warm_over_find": warm / find}


def bench_clip_and_thumbs(work: str, minutes: float) -> dict:
    rec = os.path.join(work, "rec")
    files = sorted(glob.glob(os.path.join(rec, "clip", "*.mp4")))
    srv = Server(work, "serve", {"clip": {"recordPath": f"{rec}/%path/{NAME}", "recordSegmentDuration": "1m"}})
    out = {}
    try:
        # Pictures at distinct seconds of the second file (uncached).
        seg = files[1]
        seg0 = start_of(seg)
        ours, theirs = [], []
        for k in range(7):
            offset = 3 + 7 * k + 0.5
            t = (seg0 + datetime.timedelta(seconds=offset)).isoformat()
            ours.append(timed(lambda: srv.get("/api/recordings/thumb", path="clip", t=t)))
            jpeg = os.path.join(work, "thumb.jpg")
            theirs.append(timed(lambda: subprocess.run(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", str(offset), "-i", seg, "-frames:v",
                 "1", "-vf", "scale=-2:144", jpeg], check=True)))
        out["thumb"] = {"ours_s": statistics.median(ours), "ffmpeg_s": statistics.median(theirs),
                        "ratio": statistics.median(ours) / statistics.median(theirs)}

        # The clip: from 5 s into the first file, `minutes` long.
        length = int(minutes * 60)
        start = start_of(files[0]) + datetime.timedelta(seconds=5)
        end = start + datetime.timedelta(seconds=length)
        clip_file = os.path.join(work, "clip.mp4")
        with PeakRSS(srv) as peak:
            cpu0 = srv.cpu()
            wall = timed(lambda: subprocess.run(["curl", "-s", "-f", "-o", clip_file,
                                                 srv.url("/api/recordings/clip", path="clip", start=start.isoformat(),
                                                         end=end.isoformat())], check=True))
            cpu = srv.cpu() - cpu0
        got = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                    clip_file], capture_output=True, check=True).stdout)
        size = os.path.getsize(clip_file)
        os.remove(clip_file)

        # ffmpeg over the same files (concat), the same span.
        listing = os.path.join(work, "concat.txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.writelines(f"file '{x}'\n" for x in files)
        ff_file = os.path.join(work, "ffmpeg.mp4")
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        ff_wall = timed(lambda: subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-ss", "5",
             "-i", listing, "-t", str(length), "-c", "copy", "-movflags", "+faststart", ff_file], check=True))
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        ff_cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        os.remove(ff_file)
        out["clip"] = {"length_s": length, "probed_s": got, "bytes": size, "wall_s": wall, "cpu_s": cpu,
                       "ffmpeg_wall_s": ff_wall, "ffmpeg_cpu_s": ff_cpu,
                       "rss_growth_mib": (peak.value - peak.start) / (1 << 20)}
    finally:
        srv.stop()
    return out


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--work", default=os.path.join("/tmp", "velm-recordings-bench"))
    args = ap.parse_args()
    if not os.path.exists(SERVER):
        sys.exit(f"{SERVER} is missing: build the release preset first")
    os.makedirs(args.work, exist_ok=True)
    record(args.work, args.minutes)
    res = {"list": bench_list(args.work)}
    res.update(bench_clip_and_thumbs(args.work, args.minutes))
    print(json.dumps(res, indent=1))
    verdicts = [
        ("list warm <= 3x find", res["list"]["warm_over_find"] <= 3),
        ("uncached picture <= 1.2x ffmpeg", res["thumb"]["ratio"] <= 1.2),
        ("clip wall <= ffmpeg", res["clip"]["wall_s"] <= res["clip"]["ffmpeg_wall_s"]),
        ("clip CPU <= ffmpeg", res["clip"]["cpu_s"] <= res["clip"]["ffmpeg_cpu_s"]),
        ("server memory growth < 32 MiB", res["clip"]["rss_growth_mib"] < 32),
    ]
    for what, ok in verdicts:
        print(f"{'ok  ' if ok else 'MISS'} {what}")


if __name__ == "__main__":
    main()
