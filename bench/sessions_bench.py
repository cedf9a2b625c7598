#!/usr/bin/env python3
"""What the recording sessions cost, on one server started from a YAML file:

- a session's ZIP: two fMP4 paths of --minutes (20) at about 8 Mbit/s and
  one MPEG-TS path, recorded in one session (the recordings started through
  the dashboard, which opens it), downloaded with curl from GET
  /api/services/zip. Against the same by hand: `ffmpeg -c copy -movflags
  +faststart` of each fMP4 source's files to a file, then python3 zipfile
  storing those files and the MPEG-TS files (target: at most 1.3 times);
  and how much the server's resident memory grows while it sends the
  archive (target: under 64 MiB);
- the session page: GET /api/services with 200 sessions over 10 paths of
  1,000 fMP4 files each (hard links of one 10 s file the server recorded,
  named 10 s apart), warm (the median of several requests), against the
  warm recordings list GET /api/recordings of the same tree (target: at
  most twice).

The recording is made in real time (ffmpeg publishing 720p25 H.264 with
noise at 8 Mbit/s and AAC over RTSP to each path) and kept in --work for the
next run.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/sessions_bench.py [--minutes 20] [--work /tmp/velm-sessions-bench]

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
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import NAME, SERVER, PeakRSS, Server, free_port, make_input, start_of, timed  # noqa: E402
LIST_PATHS, LIST_FILES, LIST_SESSIONS = 10, 1000, 200


REC_PATHS = {
    "cam1": {"recordSegmentDuration": "1m"},
    "cam2": {"recordSegmentDuration": "1m"},
    "ts": {"recordFormat": "mpegts", "recordSegmentDuration": "1m"},
}


def rec_conf(rec: str) -> dict:
    return {p: {"recordPath": f"{rec}/%path/{NAME}", **c} for p, c in REC_PATHS.items()}


def record(work: str, minutes: float) -> None:
    """Records `minutes` of the loop into each path, the recordings started
    and stopped through the dashboard: one session."""
    folder = os.path.join(work, "zip")
    rec = os.path.join(folder, "rec")
    if os.path.exists(os.path.join(folder, "recorded")):
        return
    shutil.rmtree(folder, ignore_errors=True)
    src = make_input(work, "8M", 20)
    rtsp = free_port()
    srv = Server(folder, "record", rec_conf(rec), rtsp=rtsp, conf_name="velmlive.yml")
    seconds = int(minutes * 60)
    print(f"recording {seconds} s of three 8 Mbit/s feeds in real time...", flush=True)
    pubs = [subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1",
                              "-i", src, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                              f"rtsp://127.0.0.1:{rtsp}/{p}"]) for p in REC_PATHS]
    for p in REC_PATHS:
        srv.wait_line(f"is publishing to path '{p}'")
    for p in REC_PATHS:
        srv.post("/api/recorder", {"name": p, "action": "start"})
    time.sleep(seconds)
    for p in REC_PATHS:
        srv.post("/api/recorder", {"name": p, "action": "stop"})
    for p in pubs:
        p.terminate()
        p.wait()
    srv.stop()
    open(os.path.join(folder, "recorded"), "w", encoding="ascii").close()


def bench_zip(work: str) -> dict:
    folder = os.path.join(work, "zip")
    rec = os.path.join(folder, "rec")
    srv = Server(folder, "serve", rec_conf(rec), conf_name="velmlive.yml")
    out_zip = os.path.join(work, "session.zip")
    try:
        s = json.loads(srv.get("/api/services"))["services"][0]
        with PeakRSS(srv) as peak:
            wall = timed(lambda: subprocess.run(["curl", "-s", "-f", "-o", out_zip,
                                                 srv.url("/api/services/zip", id=s["id"])], check=True))
    finally:
        srv.stop()
    with zipfile.ZipFile(out_zip) as z:
        entries = {i.filename: i.file_size for i in z.infolist()}
    size = os.path.getsize(out_zip)
    os.remove(out_zip)

    # By hand: each fMP4 source's files cut with ffmpeg to a file, then
    # python3 zipfile storing them and the MPEG-TS files.
    hand = os.path.join(work, "hand")
    shutil.rmtree(hand, ignore_errors=True)
    os.makedirs(hand)

    def by_hand() -> None:
        members = []
        for src in s["sources"]:
            files = sorted(glob.glob(os.path.join(rec, src["path"], "*")))
            if src["format"] == "mpegts":
                members += [(f, f"{src['label']}/{os.path.basename(f)}") for f in files]
                continue
            listing = os.path.join(hand, f"{src['path']}.txt")
            with open(listing, "w", encoding="utf-8") as f:
                f.writelines(f"file '{x}'\n" for x in files)
            cut = os.path.join(hand, f"{src['path']}.mp4")
            start = (datetime.datetime.fromisoformat(src["start"]) - start_of(files[0])).total_seconds()
            length = (datetime.datetime.fromisoformat(src["end"]) - datetime.datetime.fromisoformat(src["start"]))
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                            "-ss", str(max(0.0, start)), "-i", listing, "-t", str(length.total_seconds()),
                            "-c", "copy", "-movflags", "+faststart", cut], check=True)
            members.append((cut, f"{src['label']}.mp4"))
        with zipfile.ZipFile(os.path.join(hand, "hand.zip"), "w", zipfile.ZIP_STORED, allowZip64=True) as z:
            for path, name in members:
                z.write(path, name)

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    hand_wall = timed(by_hand)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    shutil.rmtree(hand)
    return {"entries": len(entries), "bytes": size, "wall_s": wall, "by_hand_wall_s": hand_wall,
            "by_hand_ffmpeg_cpu_s": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime),
            "ratio": wall / hand_wall, "rss_growth_mib": (peak.value - peak.start) / (1 << 20)}


def bench_page(work: str) -> dict:
    small = sorted(glob.glob(os.path.join(work, "zip", "rec", "cam1", "*.mp4")))
    sample = small[1] if len(small) > 1 else small[0]
    folder = os.path.join(work, "page")
    shutil.rmtree(folder, ignore_errors=True)
    tree = os.path.join(folder, "rec")
    t0 = datetime.datetime(2026, 1, 1, 8, 0, 0).astimezone()
    for p in range(LIST_PATHS):
        d = os.path.join(tree, f"cam{p}")
        os.makedirs(d)
        for i in range(LIST_FILES):
            os.link(sample, os.path.join(d, (t0 + datetime.timedelta(seconds=10 * i)).strftime(NAME) + ".mp4"))
    # 200 sessions over the 10,000 s of the tree, each with a marker.
    span = LIST_FILES * 10 / LIST_SESSIONS
    services, markers = [], []
    for k in range(LIST_SESSIONS):
        a = t0 + datetime.timedelta(seconds=span * k)
        b = a + datetime.timedelta(seconds=span * 0.9)
        services.append({"id": f"{k:012x}", "name": f"Session {k}", "start": a.isoformat(), "end": b.isoformat(),
                         "started": [f"cam{k % LIST_PATHS}"]})
        markers.append({"id": f"{k:012x}", "at": (a + datetime.timedelta(seconds=20)).isoformat(),
                        "label": f"Marker {k}"})
    with open(os.path.join(folder, "recording.json"), "w", encoding="utf-8") as f:
        json.dump({"edited": t0.isoformat(), "markers": markers, "services": services}, f)
    srv = Server(folder, "page", {f"cam{p}": {"recordPath": f"{tree}/%path/{NAME}"} for p in range(LIST_PATHS)},
                 conf_name="velmlive.yml")
    try:
        body = json.loads(srv.get("/api/services"))
        assert len(body["services"]) == LIST_SESSIONS, "sessions missing from the page"
        assert all(s["sources"] for s in body["services"]), "a session without sources"
        srv.get("/api/recordings")
        services_s = statistics.median(timed(lambda: srv.get("/api/services")) for _ in range(7))
        recordings_s = statistics.median(timed(lambda: srv.get("/api/recordings")) for _ in range(7))
    finally:
        srv.stop()
    shutil.rmtree(folder)
    return {"services_warm_s": services_s, "recordings_warm_s": recordings_s, "ratio": services_s / recordings_s}


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--work", default=os.path.join("/tmp", "velm-sessions-bench"))
    args = ap.parse_args()
    if not os.path.exists(SERVER):
        sys.exit(f"{SERVER} is missing: build the release preset first")
    os.makedirs(args.work, exist_ok=True)
    record(args.work, args.minutes)
    res = {"zip": bench_zip(args.work), "page": bench_page(args.work)}
    print(json.dumps(res, indent=1))
    verdicts = [
        ("ZIP wall <= 1.3x by hand", res["zip"]["ratio"] <= 1.3),
        ("server memory growth < 64 MiB", res["zip"]["rss_growth_mib"] < 64),
        ("session page warm <= 2x recordings list", res["page"]["ratio"] <= 2),
    ]
    for what, ok in verdicts:
        print(f"{'ok  ' if ok else 'MISS'} {what}")


if __name__ == "__main__":
    main()
