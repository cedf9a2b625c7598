"""M-JPEG published over RTSP by ffmpeg with its default settings.

ffmpeg's RTP/JPEG packetiser sends the quantization tables that its images
hold: by default a single table for luma and chroma (a 64-byte table
header). The server program, run from a YAML file, must take every image
of such a stream (and of the two-table form too), and ffprobe and ffmpeg
must read the path back: the codec, the size and decoded frames, with no
decode error in the server's log."""

import subprocess

from harness import E2ETestCase, require

import test_rtsp_media_server as media

MJPEG = ["-f", "lavfi", "-re", "-i", "testsrc2=size=320x240:rate=25", "-c:v", "mjpeg", "-q:v", "3",
         "-huffman", "default", "-pix_fmt", "yuvj420p"]


class RTSPMJPEGPublishTest(E2ETestCase):
    def test_ffmpeg_default_tables(self) -> None:
        require("ffmpeg", "ffprobe")
        conf = media.RTSPMediaServerTest.base_conf(self)
        port = self.port
        srv = media.MediaServer(self, conf)
        for name, extra in [("one_table", []), ("two_tables", ["-force_duplicated_matrix", "1"])]:
            with self.subTest(tables=name):
                url = f"rtsp://127.0.0.1:{port}/{name}"
                pub = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", *MJPEG, *extra,
                                  "-f", "rtsp", "-rtsp_transport", "tcp", url])
                srv.wait_log(rf"\[path {name}\] stream is available and online, 1 track \(M-JPEG\)")
                res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name,width,height", "-of", "csv=p=0", url], timeout=60)
                self.assertEqual(res.stdout.decode().split(), ["mjpeg,320,240"])
                res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                    "tcp", "-i", url, "-frames:v", "50", "-f", "framecrc", "-"], timeout=60)
                frames = [l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")]
                self.assertEqual(len(frames), 50)
                # A reader that joins in the middle of an image drops the
                # rest of that image.
                errors = [l for l in res.stderr.decode(errors="replace").splitlines()
                          if not any(s in l for s in ("non monotonically", "without a start chunk",
                                                      "Last message repeated"))]
                self.assertEqual(errors, [])
                pub.terminate()
                pub.wait(timeout=30)
        text = srv.text()
        self.assertNotIn("decode error", text)
        self.assertNotIn("table length", text)
