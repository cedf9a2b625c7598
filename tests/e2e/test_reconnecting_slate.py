"""Offline content of a live path and the reconnecting slate, with the server
started from its YAML file and ffmpeg publishing green H.264 with AAC 44.1
kHz stereo over RTSP.

- Offline content switched on and off through the control API while ffmpeg
  publishes and ffprobe reads: the path is never re-created, the publisher
  and the reader stay, and the reader's video timestamps run on without a
  gap; with it on, the reader keeps getting pictures when the publisher is
  killed.
- The slate switched on from the stream paths page in Chromium: a 2 s slate
  video of the feed's format and its format file in "slates", the YAML entry
  pointing at it; an ffmpeg reader keeps decoding pictures (the slate's dark
  background, not green) for 10 s after the publisher is killed, and green
  again from a new publisher. Off: the files and the three keys are gone.
- Track form: without ffmpeg (ndiFFmpegPath naming a missing file) the
  feed's tracks are copied and a warning logged; G.711 mu-law gives "muLaw";
  AC-3 is refused; a path without publisher gets the feed-not-live message."""

import glob
import json
import os
import queue
import subprocess
import threading
import time
import urllib.request

import yaml

from harness import E2ETestCase, ServerProcess, free_port, program, quiet_conf, require
from test_dashboard import DashboardCase

TRACKS = [{"codec": "H264"}, {"codec": "MPEG4Audio", "sampleRate": 44100, "channelCount": 2}]


class PacketReader:
    """ffprobe reading the path's video over RTSP; each packet's PTS in
    seconds comes through a queue. It sets up the video alone: with one
    track ffprobe's times are the RTP timestamps themselves, which are what
    must run on across the switches; with two it would place them by the
    sender reports, whose absolute times follow the wall clock and move back
    when a publisher that fell behind on a busy machine catches up."""

    def __init__(self, test: E2ETestCase, url: str):
        self.proc = test.start(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-allowed_media_types",
                                "video", "-show_entries", "packet=pts_time", "-of", "csv=p=0", url])
        self.times: queue.Queue = queue.Queue()
        self.seen: list[float] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.proc.stdout:
            text = line.decode().strip().strip(",")
            if text and text != "N/A":
                self.times.put(float(text))
        self.times.put(None)

    def take(self, n: int, timeout: float = 60) -> None:
        """Waits for n more packets."""
        for _ in range(n):
            t = self.times.get(timeout=timeout)
            if t is None:
                raise AssertionError("the reader ended")
            self.seen.append(t)

    def largest_gap(self) -> float:
        return max(b - a for a, b in zip(self.seen, self.seen[1:]))


class OfflineInPlaceTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.rtsp, self.api = free_port(), free_port()
        conf = quiet_conf()
        conf.update({"rtsp": True, "rtspAddress": f"127.0.0.1:{self.rtsp}", "rtspTransports": ["tcp"],
                     "api": True, "apiAddress": f"127.0.0.1:{self.api}", "paths": {"cam": {}}})
        self.conf = self.path("velmlive.yml")
        with open(self.conf, "w", encoding="utf-8") as f:
            json.dump(conf, f)
        self.srv = ServerProcess(self, [program(), self.conf])
        self.srv.wait_line("[RTSP] started with listeners on")
        self.url = f"rtsp://127.0.0.1:{self.rtsp}/cam"

    def publish(self) -> subprocess.Popen:
        """ffmpeg publishing green 320x180 H.264 and AAC 44.1 kHz stereo until stopped (a small
        picture, which keeps it near real time on a busy machine)."""
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "color=c=green:size=320x180:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100", "-ac", "2", "-c:v", "libx264", "-preset",
                           "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
                           "-f", "rtsp", "-rtsp_transport", "tcp", self.url])

    def patch(self, body: dict) -> None:
        req = urllib.request.Request(f"http://127.0.0.1:{self.api}/v3/config/paths/patch/cam", method="PATCH",
                                     data=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            self.assertEqual(r.status, 200)

    def test_switched_while_live_keeps_publisher_and_reader(self) -> None:
        publisher = self.publish()
        self.srv.wait_line("is publishing to path 'cam'")
        reader = PacketReader(self, self.url)
        # ffprobe's timestamps settle once it has the first sender reports.
        reader.take(50)
        reader.seen = reader.seen[-1:]
        for on in (True, False, True, False, True):
            self.patch({"alwaysAvailable": on, "alwaysAvailableTracks": TRACKS if on else []})
            reader.take(50)
        self.assertNotIn("[path cam] destroyed", self.srv.text())
        self.assertEqual(self.srv.text().count("is publishing to path 'cam'"), 1)
        self.assertIsNone(publisher.poll())
        # 25 pictures a second: no timestamp jumps a second ahead or back.
        self.assertLess(reader.largest_gap(), 0.5, reader.seen)
        self.assertGreater(min(b - a for a, b in zip(reader.seen, reader.seen[1:])), 0, reader.seen)

        # The publisher dies: the offline content goes on for the same reader.
        publisher.kill()
        publisher.wait()
        self.srv.wait_line("[path cam] stream is offline")
        reader.take(100)
        self.assertIsNone(reader.proc.poll())
        self.assertLess(reader.largest_gap(), 2.5, reader.seen)


class CornerReader:
    """ffmpeg decoding the path's video over RTSP; the colour of each
    picture's top-left corner (16x16 pixels averaged) comes through a queue."""

    def __init__(self, test: E2ETestCase, url: str):
        self.proc = test.start(["ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-map",
                                "0:v", "-fps_mode", "passthrough", "-vf", "crop=16:16:0:0,scale=1:1", "-f",
                                "rawvideo", "-pix_fmt", "rgb24", "-"])
        self.frames: queue.Queue = queue.Queue()
        self.count = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        while True:
            px = self.proc.stdout.read(3)
            if len(px) < 3:
                break
            self.frames.put(tuple(px))
        self.frames.put(None)

    def next(self, timeout: float = 30) -> tuple:
        px = self.frames.get(timeout=timeout)
        if px is None:
            raise AssertionError("the reader ended")
        self.count += 1
        return px

    def until(self, want, timeout: float = 60) -> tuple:
        """Reads pictures until one's corner satisfies want."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            px = self.next()
            if want(px):
                return px
        raise AssertionError("no such picture")


def green(px: tuple) -> bool:
    return px[1] > 90 and px[0] < 60 and px[2] < 60


def dark(px: tuple) -> bool:
    return max(px) < 50


class SlateTest(DashboardCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.rtsp, self.srt = free_port(), free_port("udp")
        self.url = f"rtsp://127.0.0.1:{self.rtsp}/cam"

    def start_server(self, extra: str = "") -> None:
        self.serve(f"rtsp: yes\nrtspAddress: 127.0.0.1:{self.rtsp}\nrtspTransports: [tcp]\n"
                   f"srt: yes\nsrtAddress: 127.0.0.1:{self.srt}\n{extra}"
                   "paths:\n  cam:\n    label: Site camera\n")
        self.srv.wait_line("[RTSP] started with listeners on")

    def publish(self, audio: list[str] | None = None, srt: bool = False) -> subprocess.Popen:
        """ffmpeg publishing green pictures with the audio until stopped: over
        RTSP, or in MPEG-TS over SRT (which carries AC-3)."""
        audio = audio or ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-ac", "2", "-c:a", "aac"]
        out = (["-f", "mpegts", f"srt://127.0.0.1:{self.srt}?streamid=publish:cam&pkt_size=1316"] if srt
               else ["-f", "rtsp", "-rtsp_transport", "tcp", self.url])
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "color=c=green:size=1280x720:rate=25", *audio[:-2], "-c:v", "libx264", "-preset",
                           "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", *audio[-2:],
                           *out])

    def slate(self, on: bool):
        return self.curl("POST", "/api/streampaths/placeholder", "-H", "Content-Type: application/json",
                         "--data-binary", json.dumps({"name": "cam", "enabled": on}))

    def entry(self) -> dict:
        with open(self.path("velmlive.yml"), encoding="utf-8") as f:
            return yaml.safe_load(f)["paths"]["cam"]

    def slates(self, pattern: str) -> list[str]:
        return sorted(glob.glob(os.path.join(self.tmp, "slates", pattern)))

    def test_slate_plays_while_the_feed_is_away(self) -> None:
        self.start_server()
        r = self.slate(True)
        self.assertEqual((r.status, json.loads(r.body)), (400, {
            "error": "the site must be live to enable the slate: its tracks are copied from the live feed"}))
        self.assertEqual(self.entry(), {"label": "Site camera"})

        publisher = self.publish()
        self.srv.wait_line("is publishing to path 'cam'")
        result = self.browser("slate", path="cam", on=True)
        self.assertTrue(result["facts"]["checked"])
        self.srv.wait_line("[dashboard] path 'cam': the reconnecting slate was enabled by 127.0.0.1:")

        videos = self.slates("cam-offline-*.mp4")
        self.assertEqual(len(videos), 1)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "slates", "cam-offline.json")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "slates", "cam-offline.png")))
        probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_entries",
                                         "stream=codec_name,width,height,sample_rate,channels:format=duration",
                                         "-of", "json", videos[0]]).stdout)
        streams = {s["codec_name"]: s for s in probe["streams"]}
        self.assertEqual((streams["h264"]["width"], streams["h264"]["height"]), (1280, 720))
        self.assertEqual((streams["aac"]["sample_rate"], streams["aac"]["channels"]), ("44100", 2))
        self.assertAlmostEqual(float(probe["format"]["duration"]), 2.0, delta=0.1)
        self.assertEqual(self.entry(), {"label": "Site camera", "alwaysAvailable": True,
                                        "alwaysAvailableFile": videos[0]})
        listed = {p["name"]: p for p in json.loads(self.curl("GET", "/api/streampaths").body)["items"]}
        self.assertTrue(listed["cam"]["placeholder"])
        self.assertEqual(listed["cam"]["placeholderTracks"], result["facts"]["title"])
        self.assertNotIn("[path cam] destroyed", self.srv.text())

        reader = CornerReader(self, self.url)
        reader.until(green)
        publisher.kill()
        publisher.wait()
        self.srv.wait_line("[path cam] stream is offline")
        corner = reader.until(dark)
        start, first = time.monotonic(), reader.count
        while time.monotonic() - start < 10:
            corner = reader.next(timeout=5)
        self.assertTrue(dark(corner), corner)
        self.assertGreater(reader.count - first, 100)

        publisher = self.publish()
        self.srv.wait_line("is publishing to path 'cam'", count=2)
        reader.until(green)
        self.assertIsNone(reader.proc.poll())

        r = self.slate(False)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.slates("cam-offline*"), [])
        self.assertEqual(self.entry(), {"label": "Site camera"})
        reader.until(green)  # the live feed goes on

    def test_track_form_and_refusals(self) -> None:
        self.start_server("ndiFFmpegPath: /nonexistent/ffmpeg\n")
        publisher = self.publish()
        self.srv.wait_line("is publishing to path 'cam'")
        r = self.slate(True)
        self.assertEqual(r.status, 200, r.body)
        self.srv.wait_line("[dashboard] path 'cam': ffmpeg not found at '/nonexistent/ffmpeg'; "
                           "the default offline video is used")
        self.assertEqual(self.entry()["alwaysAvailableTracks"], [
            {"codec": "H264"}, {"codec": "MPEG4Audio", "sampleRate": 44100, "channelCount": 2}])
        self.assertNotIn("alwaysAvailableFile", self.entry())
        self.assertEqual(self.slates("*"), [])
        r = self.slate(False)
        self.assertEqual(r.status, 200, r.body)
        publisher.kill()
        publisher.wait()

        for audio, srt, want in (
                (["-f", "lavfi", "-i", "sine=sample_rate=8000", "-ac", "1", "-c:a", "pcm_mulaw"], False,
                 {"codec": "G711", "sampleRate": 8000, "channelCount": 1, "muLaw": True}),
                (["-f", "lavfi", "-i", "sine=sample_rate=48000", "-ac", "2", "-c:a", "ac3"], True, None)):
            publisher = self.publish(audio, srt)
            self.srv.wait_line("is publishing to path 'cam'", count=2 if want else 3)
            r = self.slate(True)
            if want:
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(self.entry()["alwaysAvailableTracks"], [{"codec": "H264"}, want])
            else:
                self.assertEqual((r.status, json.loads(r.body)["error"]), (
                    400, "the feed contains a AC3 track, that is not supported by the reconnecting slate"))
            r = self.slate(False)
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(self.entry(), {"label": "Site camera"})
            publisher.kill()
            publisher.wait()


if __name__ == "__main__":
    import unittest
    unittest.main()
