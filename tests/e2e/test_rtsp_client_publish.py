"""The library's RTSP client publishing (StartRecording, tools/rtsp_client_publish)
an ffmpeg-made H.264 + AAC clip into ffmpeg listening as an RTSP server, over
UDP and TCP: ffprobe finds both streams and the clip's duration."""

import json
import subprocess
import time
import unittest

from harness import E2ETestCase, free_port, require, tool


def tcp_listening(port: int) -> bool:
    """Whether some process listens on this loopback TCP port (without
    connecting, which would take the listener's only connection)."""
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if int(parts[1].split(":")[1], 16) == port and parts[3] == "0A":
                return True
    return False


class RTSPClientPublishTest(E2ETestCase):
    def test_publish_into_ffmpeg(self):
        require("ffmpeg", "ffprobe")
        clip = self.path("clip.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-g", "25", "-bf", "0",
                    "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts", clip)
        for proto in ("udp", "tcp"):
            with self.subTest(proto=proto):
                port = free_port()
                out = self.path(f"out-{proto}.mkv")
                receiver = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                       "-rtsp_flags", "listen", "-i", f"rtsp://127.0.0.1:{port}/live",
                                       "-c", "copy", out])
                deadline = time.monotonic() + 30
                while not tcp_listening(port):
                    self.assertIsNone(receiver.poll(), "ffmpeg ended before listening")
                    self.assertLess(time.monotonic(), deadline, "ffmpeg did not listen")
                    time.sleep(0.05)
                res = self.run_cmd([tool("rtsp_client_publish"), "--proto", proto, clip,
                                    f"rtsp://127.0.0.1:{port}/live"], timeout=60)
                lines = res.stdout.decode().splitlines()
                self.assertIn("recording", lines)
                self.assertEqual(lines[-1], "end terminated")
                # The TEARDOWN ends ffmpeg's input and its output file.
                receiver.wait(timeout=30)
                probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                        "stream=codec_name:format=duration", "-of", "json", out],
                                       stdout=subprocess.PIPE, check=True)
                info = json.loads(probe.stdout)
                self.assertEqual(sorted(s["codec_name"] for s in info["streams"]), ["aac", "h264"])
                self.assertAlmostEqual(float(info["format"]["duration"]), 3.0, delta=0.3)


if __name__ == "__main__":
    unittest.main()
