"""Offline content of a live path, with the server started from its YAML file
and ffmpeg publishing green 1280x720 H.264 with AAC 44.1 kHz stereo over
RTSP.

- Offline content switched on and off through the control API while ffmpeg
  publishes and ffprobe reads: the path is never re-created, the publisher
  and the reader stay, and the reader's video timestamps run on without a
  gap; with it on, the reader keeps getting pictures when the publisher is
  killed."""

import json
import queue
import subprocess
import threading
import urllib.request

from harness import E2ETestCase, ServerProcess, free_port, program, quiet_conf, require

TRACKS = [{"codec": "H264"}, {"codec": "MPEG4Audio", "sampleRate": 44100, "channelCount": 2}]


class PacketReader:
    """ffprobe reading the path's video over RTSP; each packet's PTS in
    seconds comes through a queue."""

    def __init__(self, test: E2ETestCase, url: str):
        self.proc = test.start(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                "-show_entries", "packet=pts_time", "-of", "csv=p=0", url])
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
        """ffmpeg publishing green 1280x720 H.264 and AAC 44.1 kHz stereo until stopped."""
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "color=c=green:size=1280x720:rate=25", "-f", "lavfi", "-i",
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
        reader.take(50)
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


if __name__ == "__main__":
    import unittest
    unittest.main()
