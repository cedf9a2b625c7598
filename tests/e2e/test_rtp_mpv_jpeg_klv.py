"""MPEG-1/2 video, JPEG and KLV over RTP against real peers.

Packets travel in files framed as in RFC 4571 (the form of GStreamer's
rtpstreampay and rtpstreamdepay); ffmpeg's RTP muxer sends UDP on loopback,
which this test captures into such a file.

- ffmpeg's MPEG-2 video and JPEG packetisers: our depacketisers must give
  back what ffmpeg encoded (the same decoded frames), and the JPEG frames
  must be close to the source.
- Our JPEG and KLV packetisers: GStreamer's rtpjpegdepay ! jpegdec and
  rtpklvdepay must take what they send; our MPEG video packets go through
  rtpmpvdepay too.
- GStreamer's rtpklvpay: our KLV depacketiser must give back the units.
"""

import glob
import json
import os
import re
import socket
import struct
import subprocess

from harness import E2ETestCase, require, tool

FRAMES = 25
SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", str(FRAMES)]
# ffmpeg's RTP/JPEG packetiser needs the typical Huffman tables. It sends
# the quantization tables that the image holds; a receiver of ours takes
# two (luma and chroma), which ffmpeg writes with -force_duplicated_matrix.
MJPEG = ["-c:v", "mjpeg", "-q:v", "3", "-huffman", "default", "-pix_fmt", "yuvj420p"]


def ber(n: int) -> bytes:
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


class RTPPayloadsTest(E2ETestCase):
    def capture_ffmpeg(self, *args: str) -> str:
        """Runs ffmpeg with an RTP output to a loopback UDP port and returns
        the file of the packets received."""
        require("ffmpeg")
        out = self.path("ffmpeg.rtp")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.5)
            port = s.getsockname()[1]
            proc = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", *args,
                               "-f", "rtp", f"rtp://127.0.0.1:{port}"])
            packets = []
            while True:
                try:
                    packets.append(s.recv(65536))
                except socket.timeout:
                    if proc.poll() is not None:
                        break
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace"))
        with open(out, "wb") as f:
            for p in packets:
                f.write(struct.pack(">H", len(p)) + p)
        return out

    def decode(self, codec: str, packets: str, out: str) -> dict:
        res = json.loads(self.run_cmd([tool("rtp_payloads"), "decode", codec, packets, out]).stdout)
        self.assertEqual(res["errors"], {}, res)
        return res

    def encode(self, codec: str, out: str, *inputs: str) -> dict:
        return json.loads(self.run_cmd([tool("rtp_payloads"), "encode", codec, out, *inputs]).stdout)

    def gst(self, *pipeline: str) -> None:
        require("gst-launch-1.0")
        self.run_cmd(["gst-launch-1.0", "-q", *pipeline])

    def psnr(self, *inputs: str) -> float:
        """The average PSNR of the first input's frames against the second's."""
        require("ffmpeg")
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "info", *inputs,
                            "-lavfi", "[0][1]psnr", "-f", "null", "-"])
        m = re.search(r"average:([0-9.]+|inf)", res.stderr.decode())
        self.assertIsNotNone(m, res.stderr.decode())
        return float(m.group(1))

    def test_mpeg2_video_from_ffmpeg(self):
        packets = self.capture_ffmpeg(*SOURCE, "-c:v", "mpeg2video", "-g", "12", "-bf", "2")
        out = self.path("received.m2v")
        res = self.decode("mpeg1video", packets, out)
        self.assertEqual(res["units"], FRAMES, res)
        self.assertGreater(res["packets"], FRAMES, "frames must have been fragmented")
        src = self.path("src.m2v")
        self.ffmpeg(*SOURCE, "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-f", "mpeg2video", src)
        want = self.framemd5(src)
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.framemd5(out), want)

    def test_mpeg2_video_to_gstreamer(self):
        src = self.path("src.m2v")
        self.ffmpeg(*SOURCE, "-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-f", "mpeg2video", src)
        packets = self.path("ours.rtp")
        sent = self.encode("mpeg1video", packets, src)
        self.assertEqual(sent["units"], FRAMES)
        out = self.path("gst.m2v")
        self.gst("filesrc", f"location={packets}", "!",
                 "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=MPV,payload=32", "!",
                 "rtpstreamdepay", "!", "rtpmpvdepay", "!", "filesink", f"location={out}")
        self.assertEqual(self.framemd5(out), self.framemd5(src))
        # And back through our own depacketiser.
        back = self.path("back.m2v")
        self.assertEqual(self.decode("mpeg1video", packets, back)["units"], FRAMES)
        self.assertEqual(self.framemd5(back), self.framemd5(src))

    def test_jpeg_from_ffmpeg(self):
        packets = self.capture_ffmpeg(*SOURCE, *MJPEG, "-force_duplicated_matrix", "1")
        out = self.path("received.mjpeg")
        res = self.decode("mjpeg", packets, out)
        self.assertEqual(res["units"], FRAMES, res)
        # The same frames as ffmpeg's own decoding of what it encoded...
        src = self.path("src.mjpeg")
        self.ffmpeg(*SOURCE, *MJPEG, "-force_duplicated_matrix", "1", "-f", "mjpeg", src)
        want = self.framemd5(src, "-f", "mjpeg")
        self.assertEqual(len(want), FRAMES)
        self.assertEqual(self.framemd5(out, "-f", "mjpeg"), want)
        # ...and close to the source.
        raw = self.path("src.yuv")
        self.ffmpeg(*SOURCE, "-pix_fmt", "yuvj420p", "-f", "rawvideo", raw)
        self.assertGreater(self.psnr("-f", "mjpeg", "-framerate", "25", "-i", out,
                                     "-f", "rawvideo", "-pix_fmt", "yuvj420p", "-s", "320x240", "-framerate", "25",
                                     "-i", raw), 35)

    def test_jpeg_to_gstreamer(self):
        # ffmpeg writes one quantization table for all three components
        # unless asked for two; both forms are sent.
        for extra in ([], ["-force_duplicated_matrix", "1"]):
            with self.subTest(extra=extra):
                for f in glob.glob(self.path("[fg]*.jpg")):
                    os.remove(f)
                self.ffmpeg(*SOURCE, *MJPEG, *extra, self.path("f%03d.jpg"))
                images = sorted(glob.glob(self.path("f*.jpg")))
                self.assertEqual(len(images), FRAMES)
                packets = self.path("ours.rtp")
                sent = self.encode("mjpeg", packets, *images)
                self.assertGreater(sent["packets"], FRAMES)
                caps = "application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"
                # jpegdec decodes every frame, close to ffmpeg's decoding of
                # the source images.
                raw = self.path("gst.yuv")
                self.gst("filesrc", f"location={packets}", "!", caps, "!", "rtpstreamdepay", "!", "rtpjpegdepay", "!",
                         "jpegdec", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                         "filesink", f"location={raw}")
                self.assertGreater(self.psnr("-f", "rawvideo", "-pix_fmt", "yuvj420p", "-s", "320x240",
                                             "-framerate", "25", "-i", raw,
                                             "-framerate", "25", "-i", self.path("f%03d.jpg")), 45)
                # The images that rtpjpegdepay rebuilds hold the same scan
                # data and tables: ffmpeg decodes them to the same frames.
                self.gst("filesrc", f"location={packets}", "!", caps, "!", "rtpstreamdepay", "!", "rtpjpegdepay", "!",
                         "multifilesink", f"location={self.path('g%03d.jpg')}")
                self.assertEqual(self.framemd5(self.path("g%03d.jpg")), self.framemd5(self.path("f%03d.jpg")))

    def klv_units(self) -> list[str]:
        """KLV units of several sizes (some fragmented), one file each."""
        key = bytes([0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0, 0, 0])
        paths = []
        for i, size in enumerate([10, 100, 127, 128, 1400, 1500, 3000, 5000, 20000, 60]):
            p = self.path(f"u{i:03d}.klv")
            with open(p, "wb") as f:
                f.write(key + ber(size) + bytes((i * 7 + j) % 256 for j in range(size)))
            paths.append(p)
        return paths

    @staticmethod
    def concat(paths: list[str]) -> bytes:
        out = b""
        for p in paths:
            with open(p, "rb") as f:
                out += f.read()
        return out

    def test_klv_to_gstreamer(self):
        units = self.klv_units()
        packets = self.path("ours.rtp")
        sent = self.encode("klv", packets, *units)
        self.assertGreater(sent["packets"], len(units))
        out = self.path("gst.klv")
        self.gst("filesrc", f"location={packets}", "!",
                 "application/x-rtp-stream,media=application,clock-rate=90000,encoding-name=SMPTE336M,payload=96",
                 "!", "rtpstreamdepay", "!", "rtpklvdepay", "!", "filesink", f"location={out}")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.concat(units))

    def test_klv_from_gstreamer(self):
        units = self.klv_units()
        packets = self.path("gst.rtp")
        self.gst("multifilesrc", f"location={self.path('u%03d.klv')}", f"stop-index={len(units) - 1}",
                 "caps=meta/x-klv,parsed=(boolean)true", "!", "rtpklvpay", "!", "rtpstreampay", "!",
                 "filesink", f"location={packets}")
        out = self.path("received.klv")
        res = self.decode("klv", packets, out)
        self.assertEqual(res["units"], len(units), res)
        self.assertGreater(res["packets"], len(units))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.concat(units))


if __name__ == "__main__":
    import unittest
    unittest.main()
