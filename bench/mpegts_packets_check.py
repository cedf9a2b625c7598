#!/usr/bin/env python3
"""What readers and recordings of MPEG-TS see, packet by packet, so that a
change to the MPEG-TS path can be checked against the build before it.

For each of two feeds (H.264 + AAC, H.265 + Opus; 12 s each, made by
ffmpeg), the program is started with its SRT server on and MPEG-TS
recording of every path; ffmpeg publishes the feed over SRT in real time,
one SRT reader copies what it gets into a file, and when the publisher has
ended ffprobe lists the packets (stream, PTS, DTS, size, key flag) of the
reader's file and of each recorded segment. The listing is written as JSON:

  python3 bench/mpegts_packets_check.py --out before.json     (VELM_BIN: another build)
  python3 bench/mpegts_packets_check.py --out after.json
  python3 bench/mpegts_packets_check.py --compare before.json after.json

The reader joins a stream already running, at a moment that varies from run
to run, so its listings are compared from the first packet both runs have
on: from there on they must be the same to the end. Recorded segments must
be the same in number and in every packet.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import QUIET_CONF  # noqa: E402
from bench_server import SERVER, free_port  # noqa: E402

SECONDS = 12
FEEDS = {
    "h264_aac": ["-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p",
                 "-c:a", "aac", "-b:a", "128k"],
    "h265_opus": ["-c:v", "libx265", "-preset", "veryfast", "-x265-params", "log-level=error:keyint=30:bframes=2",
                  "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "96k"],
}


def make_feed(path: str, codec_args: list) -> None:
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=size=640x360:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(SECONDS),
                    *codec_args, "-f", "mpegts", path], check=True)


def packets(path: str) -> list:
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts,size,flags",
                          "-of", "json", path], stdout=subprocess.PIPE, check=True, text=True).stdout
    return [[p["stream_index"], p.get("pts"), p.get("dts"), int(p["size"]), p.get("flags", "")[:1]]
            for p in json.loads(out).get("packets", [])]


def wait_line(log: str, needle: str, proc: subprocess.Popen, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while True:
        with open(log, "rb") as f:
            if needle.encode() in f.read():
                return
        if proc.poll() is not None or time.monotonic() > deadline:
            sys.exit(f"the server did not log {needle!r}: see {log}")
        time.sleep(0.1)


def run_feed(tmp: str, name: str) -> dict:
    feed = os.path.join(tmp, name + ".ts")
    make_feed(feed, FEEDS[name])
    port = free_port("udp")
    rec = os.path.join(tmp, "rec-" + name)
    conf = os.path.join(tmp, name + ".yml")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(QUIET_CONF.replace("srt: no", "srt: yes") + f"""srtAddress: 127.0.0.1:{port}
authInternalUsers:
- user: any
  permissions:
  - action: publish
  - action: read
paths:
  all_others:
    record: yes
    recordFormat: mpegts
    recordPath: {rec}/%path/%Y-%m-%d_%H-%M-%S-%f
    recordSegmentDuration: 3s
""")
    run = os.path.join(tmp, "run-" + name)
    os.makedirs(run, mode=0o700)
    log = os.path.join(tmp, name + ".log")
    with open(log, "wb") as logf:
        srv = subprocess.Popen([SERVER, conf], stdout=logf, stderr=subprocess.STDOUT,
                               env=dict(os.environ, XDG_RUNTIME_DIR=run))
    try:
        wait_line(log, "[SRT] started with listener on", srv)
        url = f"srt://127.0.0.1:{port}?streamid="
        pub = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-re", "-i", feed, "-c", "copy",
                                "-f", "mpegts", url + "publish:cam&pkt_size=1316"])
        wait_line(log, "is publishing to path 'cam'", srv)
        out = os.path.join(tmp, name + "-read.ts")
        reader = None
        # Refused until the stream is ready: tried again.
        for _ in range(50):
            reader = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", url + "read:cam",
                                       "-c", "copy", "-f", "mpegts", out], stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            if reader.poll() is None:
                break
        if pub.wait(timeout=SECONDS * 4) != 0:
            sys.exit("the publisher failed")
        reader.wait(timeout=60)
    finally:
        srv.terminate()
        srv.wait(timeout=60)
    segs = []
    folder = os.path.join(rec, "cam")
    for seg in sorted(os.listdir(folder)):
        segs.append(packets(os.path.join(folder, seg)))
    return {"reader": packets(out), "segments": segs}


def compare(a_path: str, b_path: str) -> int:
    with open(a_path, encoding="utf-8") as f:
        a = json.load(f)
    with open(b_path, encoding="utf-8") as f:
        b = json.load(f)
    bad = 0
    for name in FEEDS:
        ra, rb = a[name]["reader"], b[name]["reader"]
        # Both readers run to the stream's end: align on the later join.
        start_a, start_b = (0, rb.index(ra[0])) if ra[0] in rb else (ra.index(rb[0]) if rb[0] in ra else -1, 0)
        if start_a < 0:
            print(f"{name}: the readers share no packet")
            bad += 1
        else:
            ta, tb = ra[start_a:], rb[start_b:]
            same = ta == tb
            print(f"{name} reader: {len(ra)} and {len(rb)} packets, {len(ta)} from the later join: "
                  f"{'the same' if same else 'DIFFERENT'}")
            bad += not same
        sa, sb = a[name]["segments"], b[name]["segments"]
        same = sa == sb
        print(f"{name} recording: {len(sa)} and {len(sb)} segments, {sum(map(len, sa))} and "
              f"{sum(map(len, sb))} packets: {'the same' if same else 'DIFFERENT'}")
        bad += not same
    return 1 if bad else 0


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out")
    ap.add_argument("--compare", nargs=2)
    args = ap.parse_args()
    if args.compare:
        return compare(*args.compare)
    if not args.out:
        ap.error("--out or --compare")
    with tempfile.TemporaryDirectory(prefix="velm-mpegts-check-") as tmp:
        result = {name: run_feed(tmp, name) for name in FEEDS}
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(result, f)
    for name, r in result.items():
        print(f"{name}: reader {len(r['reader'])} packets, {len(r['segments'])} segments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
