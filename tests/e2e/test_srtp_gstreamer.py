"""SRTP against GStreamer's srtpdec and srtpenc, on loopback UDP.

H.264 RTP packets protected by our SRTP context (tools/srtp_h264) must be
unprotected, depacketised and decoded by GStreamer keyed with the same master
key and salt (AES_CM_128_HMAC_SHA1_80), giving the very frames ffmpeg decodes
from the source; and what GStreamer's srtpenc protects must be unprotected by
our context into access units that decode to the source's frames. Each
direction runs with and without an MKI."""

import json
import os
import secrets
import signal
import subprocess
import time

from harness import E2ETestCase, free_port, require, tool

FRAMES = 50
SSRC = 0x5EED1234
WIDTH, HEIGHT = 320, 240


class SRTPGStreamerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("gst-launch-1.0", "ffmpeg")
        self.key = secrets.token_hex(30)

    def make_source(self) -> str:
        """FRAMES frames of a test pattern, every access unit beginning with a
        delimiter, no B-frames."""
        src = self.path("src.h264")
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=25", "-frames:v", str(FRAMES),
                    "-c:v", "libx264", "-bf", "0", "-x264-params", "aud=1:keyint=25:min-keyint=25:scenecut=0",
                    "-f", "h264", src)
        return src

    def raw_frames(self, src: str) -> bytes:
        """The source decoded by ffmpeg to planar 4:2:0."""
        raw = self.path("want.yuv")
        self.ffmpeg("-i", src, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw)
        with open(raw, "rb") as f:
            return f.read()

    def check_us_to_gstreamer(self, mki: str | None) -> None:
        src = self.make_source()
        port = free_port("udp")
        out = self.path("gst.yuv")
        caps = ("application/x-srtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,"
                f"ssrc=(uint){SSRC},"
                f"srtp-key=(buffer){self.key},srtp-cipher=aes-128-icm,srtp-auth=hmac-sha1-80,"
                "srtcp-cipher=aes-128-icm,srtcp-auth=hmac-sha1-80,roc=(uint)0")
        if mki:
            caps += f",mki=(buffer){mki}"
        gst = self.start(["gst-launch-1.0", "-e", "-q",
                          "udpsrc", f"port={port}", "address=127.0.0.1", "buffer-size=4194304", f"caps={caps}",
                          "!", "srtpdec", "!", "rtph264depay", "!", "h264parse", "!", "avdec_h264", "!",
                          "video/x-raw,format=I420", "!", "filesink", f"location={out}"])
        self.wait_udp_bound(gst, port, "gst-launch")

        sent = json.loads(self.run_cmd([tool("srtp_h264"), "send", src, str(port), self.key, mki or "-",
                                        str(SSRC)]).stdout)
        self.assertEqual(sent["access_units"], FRAMES)

        want = self.raw_frames(src)
        frame = WIDTH * HEIGHT * 3 // 2
        self.assertEqual(len(want), FRAMES * frame)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and (not os.path.exists(out) or os.path.getsize(out) < len(want)):
            time.sleep(0.1)
        gst.send_signal(signal.SIGINT)  # -e: end of stream, the file is flushed
        _, err = gst.communicate(timeout=30)
        self.assertEqual(gst.returncode, 0, err.decode(errors="replace"))
        with open(out, "rb") as f:
            got = f.read()
        self.assertEqual(len(got) // frame, FRAMES)
        self.assertEqual(got, want, "GStreamer decoded other frames than the source's")

    def check_gstreamer_to_us(self, mki: str | None) -> None:
        src = self.make_source()
        port = free_port("udp")
        out = self.path("received.h264")
        receiver = self.start([tool("srtp_h264"), "receive", str(port), self.key, mki or "-", out, "60"])
        self.assertEqual(receiver.stdout.readline().strip(), b"ready")
        enc = ["srtpenc", f"key={self.key}", "rtp-cipher=aes-128-icm", "rtp-auth=hmac-sha1-80",
               "rtcp-cipher=aes-128-icm", "rtcp-auth=hmac-sha1-80"]
        if mki:
            enc.append(f"mki={mki}")
        self.run_cmd(["gst-launch-1.0", "-q",
                      "filesrc", f"location={src}", "!", "h264parse", "!",
                      "video/x-h264,stream-format=byte-stream,alignment=au", "!",
                      "rtph264pay", "pt=96", "config-interval=-1", "!",
                      "identity", "sleep-time=2000", "!", *enc, "!",
                      "udpsink", "host=127.0.0.1", f"port={port}"], timeout=120)
        res_out, err = receiver.communicate(timeout=90)
        self.assertEqual(receiver.returncode, 0, err.decode(errors="replace"))
        res = json.loads(res_out)
        self.assertEqual(res["errors"], {})
        self.assertEqual(res["access_units"], FRAMES, res)
        want = self.framemd5(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.framemd5(out), want)

    def test_us_to_gstreamer(self) -> None:
        self.check_us_to_gstreamer(None)

    def test_us_to_gstreamer_with_mki(self) -> None:
        self.check_us_to_gstreamer("0badcafe")

    def test_gstreamer_to_us(self) -> None:
        self.check_gstreamer_to_us(None)

    def test_gstreamer_to_us_with_mki(self) -> None:
        self.check_gstreamer_to_us("0badcafe")


if __name__ == "__main__":
    import unittest
    unittest.main()
