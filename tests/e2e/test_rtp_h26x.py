"""H.264 and H.265 over RTP against real peers, on loopback UDP.

- ffmpeg streams x264 and x265 output with its RTP muxer to our receiver and
  depacketiser (tools/rtp_h26x), which writes the access units as Annex B:
  the file must decode to the same frames as the source.
- Our packetiser sends the same kind of stream to ffmpeg, which reads an SDP
  that this test writes: what ffmpeg receives must decode to the source's
  frames.
- GStreamer's rtph264pay in zero-latency aggregation mode sends STAP-A
  packets, which our depacketiser must read back into the source's frames."""

import json
import subprocess
import time

from harness import E2ETestCase, free_udp_pair, require, tool

FRAMES = 100


class RTPH26xTest(E2ETestCase):
    def make_source(self, codec: str, bframes: int) -> str:
        """FRAMES frames of a test pattern in 4 GOPs, every access unit
        beginning with a delimiter, as a raw Annex B stream."""
        src = self.path(f"src.{codec}")
        if codec == "h264":
            enc = ["-c:v", "libx264", "-bf", str(bframes),
                   "-x264-params", "aud=1:keyint=25:min-keyint=25:scenecut=0", "-f", "h264"]
        else:
            enc = ["-c:v", "libx265", "-x265-params",
                   f"aud=1:keyint=25:min-keyint=25:scenecut=0:bframes={bframes}:log-level=error", "-f", "hevc"]
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", str(FRAMES),
                    *enc, src)
        return src

    def start_receiver(self, codec: str, port: int, out: str) -> subprocess.Popen:
        proc = self.start([tool("rtp_h26x"), "receive", codec, str(port), out, "60"])
        self.assertEqual(proc.stdout.readline().strip(), b"ready")
        return proc

    def result(self, proc: subprocess.Popen) -> dict:
        out, err = proc.communicate(timeout=90)
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace"))
        return json.loads(out)

    def check_ffmpeg_to_us(self, codec: str) -> None:
        src = self.make_source(codec, bframes=2)
        port = free_udp_pair()
        out = self.path(f"received.{codec}")
        receiver = self.start_receiver(codec, port, out)
        self.ffmpeg("-re", "-f", "h264" if codec == "h264" else "hevc", "-i", src, "-c", "copy",
                    "-f", "rtp", "-payload_type", "96", f"rtp://127.0.0.1:{port}?rtcpport={port + 1}")
        res = self.result(receiver)
        self.assertEqual(res["errors"], {})
        self.assertEqual(res["lost"], 0)
        self.assertEqual(res["access_units"], FRAMES, res)
        self.assertGreater(res["kinds"].get("fragmented", 0), 0, res)
        self.assertGreater(res["kinds"].get("single", 0) + res["kinds"].get("aggregated", 0), 0, res)
        want = self.framemd5(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.framemd5(out), want)

    def check_us_to_ffmpeg(self, codec: str) -> None:
        # Without B-frames each access unit's RTP time is its presentation time.
        src = self.make_source(codec, bframes=0)
        port = free_udp_pair()
        sdp = self.path("stream.sdp")
        rtpmap = "H264/90000" if codec == "h264" else "H265/90000"
        with open(sdp, "w", encoding="ascii") as f:
            f.write("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    f"m=video {port} RTP/AVP 96\r\na=rtpmap:96 {rtpmap}\r\n")
            if codec == "h264":
                f.write("a=fmtp:96 packetization-mode=1\r\n")
        received = self.path(f"received.{codec}")
        require("ffmpeg")
        ffmpeg = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                             "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-c", "copy",
                             "-frames:v", str(FRAMES), "-f", "h264" if codec == "h264" else "hevc", received])
        self.wait_udp_bound(ffmpeg, port, "ffmpeg")
        sent = json.loads(self.run_cmd([tool("rtp_h26x"), "send", codec, src, str(port)]).stdout)
        self.assertEqual(sent["access_units"], FRAMES)
        kinds = sent["kinds"]
        self.assertGreater(kinds.get("aggregated", 0), 0, kinds)
        self.assertGreater(kinds.get("fragmented", 0), 0, kinds)
        _, err = ffmpeg.communicate(timeout=60)
        self.assertEqual(ffmpeg.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(self.framemd5(received), self.framemd5(src))

    def test_h264_from_ffmpeg(self):
        self.check_ffmpeg_to_us("h264")

    def test_h265_from_ffmpeg(self):
        self.check_ffmpeg_to_us("h265")

    def test_h264_to_ffmpeg(self):
        self.check_us_to_ffmpeg("h264")

    def test_h265_to_ffmpeg(self):
        self.check_us_to_ffmpeg("h265")

    def test_h264_stap_a_from_gstreamer(self):
        require("gst-launch-1.0")
        port = free_udp_pair()
        out = self.path("received.h264")
        src = self.path("src.h264")
        receiver = self.start_receiver("h264", port, out)
        # One encoding, written to a file and sent by RTP at once; SPS and PPS
        # go before every IDR, aggregated with what follows up to the slice.
        self.run_cmd([
            "gst-launch-1.0", "-q",
            "videotestsrc", f"num-buffers={FRAMES}", "pattern=smpte", "!",
            "video/x-raw,width=320,height=240,framerate=25/1", "!",
            "x264enc", "key-int-max=25", "bframes=0", "!",
            "video/x-h264,stream-format=byte-stream,alignment=au", "!",
            "tee", "name=t",
            "t.", "!", "queue", "!", "filesink", f"location={src}",
            "t.", "!", "queue", "!", "rtph264pay", "aggregate-mode=zero-latency", "config-interval=-1", "pt=96",
            "!", "udpsink", "host=127.0.0.1", f"port={port}",
        ], timeout=120)
        res = self.result(receiver)
        self.assertEqual(res["errors"], {})
        self.assertGreater(res["kinds"].get("aggregated", 0), 0, res)
        self.assertEqual(res["access_units"], FRAMES, res)
        want = self.framemd5(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.framemd5(out), want)


if __name__ == "__main__":
    import unittest
    unittest.main()
