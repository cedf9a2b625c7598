#!/usr/bin/env python3
"""What making and exporting a clip costs: a path recorded as fMP4 from a
1280x720 H.264 and AAC feed of about 4 Mbit/s (published over RTSP by ffmpeg
in real time for --minutes), then one clip of the whole recorded span made
through POST /api/clips, and its three exports through POST
/api/clips/export, each timed until it is ready.

Beside them, the same work run by hand:
- the cut: ffmpeg -c copy -movflags +faststart of the same span of the
  recorded files (concatenated), plus the picture's ffmpeg run; the target
  is that POST /api/clips takes at most their sum;
- each export: the ffmpeg command the server runs for it (libx264; the
  server first tries the hardware encoders, which fail at once here).

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/clips_bench.py [--minutes 10]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1.
"""

import argparse
import datetime
import glob
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port, origin_word  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
RECORD_NAME = "%Y-%m-%d_%H-%M-%S-%f"


def timed(cmd: list[str]) -> float:
    t = time.monotonic()
    subprocess.run(cmd, check=True, capture_output=True)
    return time.monotonic() - t


class Dashboard:
    def __init__(self, port: int):
        self.base = f"http://127.0.0.1:{port}/api"
        self.word = origin_word()
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, target: str, body: dict | None = None) -> dict:
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + target, data=data, method="POST" if data else "GET",
                                     headers={"X-Requested-With": self.word, "Content-Type": "application/json"})
        with self.opener.open(req, timeout=3600) as r:
            return json.loads(r.read())

    def clip(self, clip_id: str) -> dict:
        return next(c for c in self.call("/clips")["items"] if c["id"] == clip_id)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    a = ap.parse_args()
    seconds = int(a.minutes * 60)
    with tempfile.TemporaryDirectory(prefix="velm-clips-bench-") as tmp:
        source = os.path.join(tmp, "source.mp4")
        print(f"making {seconds + 10} s of 1280x720 at 4 Mbit/s ...", flush=True)
        subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-f", "lavfi",
                        "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds + 10), "-c:v", "libx264",
                        "-preset", "ultrafast", "-b:v", "3900k", "-maxrate", "3900k", "-bufsize", "8M", "-g", "50",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", source], check=True)
        port, rtsp = free_port(), free_port()
        rec = os.path.join(tmp, "rec")
        conf = os.path.join(tmp, "velmlive.yml")
        with open(conf, "w", encoding="utf-8") as f:
            off = ("rtmp", "hls", "webrtc", "srt", "moq", "api", "metrics", "pprof", "playback", "dashboardWindow",
                   "dashboardOpenBrowser", "tunnel", "edge", "netlog", "updateCheck", "goLive", "ndi", "captions")
            json.dump({**{k: False for k in off}, "cluster": "none", "logLevel": "warn", "rtsp": True,
                       "rtspAddress": f"127.0.0.1:{rtsp}", "rtspTransports": ["tcp"], "dashboard": True,
                       "dashboardAddress": f"127.0.0.1:{port}",
                       "paths": {"cam": {"record": True, "recordFormat": "fmp4",
                                         "recordPath": f"{rec}/%path/{RECORD_NAME}",
                                         "recordSegmentDuration": "60s"}}}, f)
        server = subprocess.Popen([SERVER, conf], stdout=subprocess.DEVNULL, cwd=tmp)
        try:
            d = Dashboard(port)
            deadline = time.monotonic() + 60
            while True:
                try:
                    d.call("/clips")
                    break
                except OSError:
                    if time.monotonic() > deadline or server.poll() is not None:
                        sys.exit(f"the dashboard did not answer (server: {server.poll()})")
                    time.sleep(0.2)
            print(f"recording {seconds + 8} s in real time ...", flush=True)
            pub = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-i", source, "-c", "copy", "-f", "rtsp",
                                    "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam"])
            while not glob.glob(os.path.join(rec, "cam", "*.mp4")):
                time.sleep(0.2)
            first = sorted(glob.glob(os.path.join(rec, "cam", "*.mp4")))[0]
            began = datetime.datetime.strptime(os.path.basename(first)[:-4], RECORD_NAME).astimezone()
            start = began + datetime.timedelta(seconds=2)
            end = start + datetime.timedelta(seconds=seconds)
            while datetime.datetime.now().astimezone() < end + datetime.timedelta(seconds=3):
                time.sleep(1)
            pub.terminate()
            pub.wait()

            t = time.monotonic()
            made = d.call("/clips", {"path": "cam", "name": "Bench", "start": start.isoformat(),
                                     "end": end.isoformat()})
            cut = time.monotonic() - t
            folder = os.path.join(tmp, "clips", made["id"])
            clip = os.path.join(folder, "clip.mp4")

            files = sorted(glob.glob(os.path.join(rec, "cam", "*.mp4")))
            listing = os.path.join(tmp, "list.txt")
            with open(listing, "w", encoding="utf-8") as f:
                f.writelines(f"file '{p}'\n" for p in files)
            offset = (start - began).total_seconds()
            copy = timed(["ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", listing, "-ss",
                          str(offset), "-t", str(seconds), "-c", "copy", "-movflags", "+faststart",
                          os.path.join(tmp, "copy.mp4")])
            picture = timed(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-ss", "1", "-i", clip,
                             "-frames:v", "1", "-vf", "scale=-2:180", "-q:v", "5", os.path.join(tmp, "thumb.jpg")])
            print(f"clip of {seconds} s ({os.path.getsize(clip) / 1e6:.0f} MB): POST /api/clips {cut:.2f} s; "
                  f"by hand: ffmpeg -c copy {copy:.2f} s + picture {picture:.2f} s = {copy + picture:.2f} s "
                  f"({'within' if cut <= copy + picture else 'OVER'} the target)")

            by_hand = {
                "mp3": ["-vn", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "44100", "-c:a", "libmp3lame", "-b:a",
                        "192k", "-f", "mp3"],
                "small": ["-vf", "scale=-2:'min(720,ih)'", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-b:v", "2500k",
                          "-maxrate", "3000k", "-bufsize", "6000k", "-c:a", "aac", "-b:a", "128k", "-movflags",
                          "+faststart", "-f", "mp4"],
                "vertical": ["-vf", "crop='min(iw,ih*9/16)':ih,scale=1080:1920:force_original_aspect_ratio=decrease,"
                             "pad=1080:1920:(ow-iw)/2:(oh-ih)/2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-b:v",
                             "6M", "-maxrate", "8M", "-bufsize", "12M", "-c:a", "aac", "-b:a", "128k", "-movflags",
                             "+faststart", "-f", "mp4"],
            }
            for fmt, args in by_hand.items():
                t = time.monotonic()
                d.call("/clips/export", {"id": made["id"], "format": fmt})
                while (state := d.clip(made["id"])["exports"][fmt])["state"] == "working":
                    time.sleep(0.2)
                served = time.monotonic() - t
                hand = timed(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", clip, *args,
                              os.path.join(tmp, f"hand-{fmt}")])
                print(f"export {fmt}: {state['state']} in {served:.2f} s through the dashboard; "
                      f"{hand:.2f} s by hand")
        finally:
            server.terminate()
            server.wait(timeout=60)


if __name__ == "__main__":
    main()
