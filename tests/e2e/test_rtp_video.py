"""VP8, VP9 and AV1 over RTP against real peers, on loopback UDP.

- ffmpeg streams libvpx VP8 and VP9 output with its RTP muxer to our receiver
  and depacketiser (tools/rtp_video), which writes the frames as IVF: its
  packets must equal ffprobe's packets of the source, byte for byte.
- Our packetiser sends the same streams to GStreamer (rtpvp8depay ! vp8dec,
  rtpvp9depay ! vp9dec), which must decode them without a warning into the
  source's pictures, and to ffmpeg reading an SDP that this test writes,
  which must decode them into the source's frames.
- Debian's ffmpeg and GStreamer have no AV1 RTP: libaom output goes through
  our AV1 packetiser and depacketiser at several payload sizes and must come
  back as the same bytes, decoding to the same frames."""

import json
import os
import signal
import time

from harness import E2ETestCase, free_udp_pair, require, tool

FRAMES = 50
SIZE = "320x240"


class RTPVideoTest(E2ETestCase):
    def make_source(self, codec: str) -> str:
        """FRAMES frames of a test pattern in two GOPs, as IVF (VP9 with
        hidden alternate reference frames, so with superframes)."""
        src = self.path(f"src.{codec}.ivf")
        enc = ["-c:v", "libvpx"] if codec == "vp8" else ["-c:v", "libvpx-vp9", "-cpu-used", "8"]
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=25", "-frames:v", str(FRAMES),
                    *enc, "-g", "25", "-b:v", "1M", "-threads", "1", "-f", "ivf", src)
        return src

    def packet_hashes(self, path: str) -> list[str]:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "packet=data_hash",
                            "-show_data_hash", "MD5", "-of", "csv=p=0", path])
        return res.stdout.decode().split()

    def picture_hashes(self, path: str, *input_args: str) -> list[str]:
        """The MD5 of every decoded picture, without timestamps."""
        return [line.rsplit(",", 1)[1].strip() for line in self.framemd5(path, *input_args)]

    def send(self, codec: str, src: str, port: int) -> None:
        sent = json.loads(self.run_cmd([tool("rtp_video"), "send", codec, src, str(port)]).stdout)
        self.assertEqual(sent["frames"], FRAMES)
        self.assertGreater(sent["packets"], FRAMES, sent)  # key frames span several packets

    def check_from_ffmpeg(self, codec: str) -> None:
        src = self.make_source(codec)
        port = free_udp_pair()
        out = self.path(f"received.{codec}.ivf")
        receiver = self.start([tool("rtp_video"), "receive", codec, str(port), out, "60"])
        self.assertEqual(receiver.stdout.readline().strip(), b"ready")
        self.ffmpeg("-re", "-i", src, "-c", "copy", "-strict", "experimental", "-f", "rtp",
                    "-payload_type", "96", f"rtp://127.0.0.1:{port}?rtcpport={port + 1}")
        out_json, err = receiver.communicate(timeout=90)
        self.assertEqual(receiver.returncode, 0, err.decode(errors="replace"))
        res = json.loads(out_json)
        self.assertEqual(res["errors"], {})
        self.assertEqual(res["lost"], 0)
        self.assertEqual(res["frames"], FRAMES, res)
        self.assertGreater(res["packets"], FRAMES, res)
        want = self.packet_hashes(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.packet_hashes(out), want)

    def check_to_gstreamer(self, codec: str) -> None:
        require("gst-launch-1.0")
        src = self.make_source(codec)
        want = self.path(f"src.{codec}.yuv")
        self.ffmpeg("-i", src, "-f", "rawvideo", "-pix_fmt", "yuv420p", want)
        with open(want, "rb") as f:
            expected = f.read()
        self.assertEqual(len(expected), FRAMES * 320 * 240 * 3 // 2)

        port = free_udp_pair()
        raw = self.path(f"received.{codec}.yuv")
        env = dict(os.environ, GST_DEBUG="2", GST_DEBUG_NO_COLOR="1")
        gst = self.start([
            "gst-launch-1.0", "-q", "-e",
            "udpsrc", f"port={port}",
            f"caps=application/x-rtp,media=video,clock-rate=90000,encoding-name={codec.upper()},payload=96", "!",
            f"rtp{codec}depay", "!", f"{codec}dec", "!", "video/x-raw,format=I420", "!",
            "filesink", f"location={raw}",
        ], env=env)
        self.wait_udp_bound(gst, port, "gst-launch-1.0")
        self.send(codec, src, port)
        # The last pictures through the pipeline, then end of stream (-e) and exit.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and gst.poll() is None and (
                not os.path.exists(raw) or os.path.getsize(raw) < len(expected)):
            time.sleep(0.1)
        gst.send_signal(signal.SIGINT)
        out, err = gst.communicate(timeout=60)
        log = (out + err).decode(errors="replace")
        self.assertEqual(gst.returncode, 0, log)
        self.assertNotIn("WARN", log)
        self.assertNotIn("ERROR", log)
        with open(raw, "rb") as f:
            received = f.read()
        self.assertEqual(len(received), len(expected))
        self.assertTrue(received == expected, "GStreamer decoded other pictures")

    def check_to_ffmpeg(self, codec: str) -> None:
        src = self.make_source(codec)
        port = free_udp_pair()
        sdp = self.path("stream.sdp")
        with open(sdp, "w", encoding="ascii") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    f"m=video {port} RTP/AVP 96\r\na=rtpmap:96 {codec.upper()}/90000\r\n")
        received = self.path(f"received.{codec}.framemd5")
        require("ffmpeg")
        # One decoding thread: every frame comes out as soon as it is read.
        ffmpeg = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                             "-protocol_whitelist", "file,udp,rtp", "-threads", "1", "-i", sdp,
                             "-frames:v", str(FRAMES), "-f", "framemd5", received])
        self.wait_udp_bound(ffmpeg, port, "ffmpeg")
        self.send(codec, src, port)
        _, err = ffmpeg.communicate(timeout=60)
        self.assertEqual(ffmpeg.returncode, 0, err.decode(errors="replace"))
        with open(received, encoding="utf-8") as f:
            got = [line.rsplit(",", 1)[1].strip() for line in f if not line.startswith("#")]
        want = self.picture_hashes(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(got, want)

    def test_vp8_from_ffmpeg(self):
        self.check_from_ffmpeg("vp8")

    def test_vp9_from_ffmpeg(self):
        self.check_from_ffmpeg("vp9")

    def test_vp8_to_gstreamer(self):
        self.check_to_gstreamer("vp8")

    def test_vp9_to_gstreamer(self):
        self.check_to_gstreamer("vp9")

    def test_vp8_to_ffmpeg(self):
        self.check_to_ffmpeg("vp8")

    def test_vp9_to_ffmpeg(self):
        self.check_to_ffmpeg("vp9")

    def test_av1_round_trip(self):
        src = self.path("src.obu")
        # Key frames at 0 and 10, each after a sequence header.
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={SIZE}:rate=25", "-frames:v", "20",
                    "-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-g", "10", "-f", "obu", src)
        want = self.framemd5(src)
        self.assertEqual(len(want), 20)
        with open(src, "rb") as f:
            data = f.read()
        for payload_max_size in (1450, 100, 3):
            with self.subTest(payload_max_size=payload_max_size):
                out = self.path(f"out.{payload_max_size}.obu")
                res = json.loads(self.run_cmd([tool("rtp_video"), "loop", "av1", src, out,
                                               str(payload_max_size)]).stdout)
                self.assertEqual(res["errors"], {})
                self.assertEqual(res["units"], 20)
                self.assertEqual(res["largest_payload"], payload_max_size)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == data, "temporal units changed")
                self.assertEqual(self.framemd5(out), want)


if __name__ == "__main__":
    import unittest
    unittest.main()
