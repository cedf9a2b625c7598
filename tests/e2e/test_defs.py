"""The path system's records against real streams.

- H.264 and H.265 streams made by ffmpeg in several profiles, sizes and frame
  rates: the track record's width, height, profile, level and frame rate
  equal what ffprobe reads.
- The SDP files that ffmpeg writes for every codec it can send over RTP with
  an SDP give the codec labels and the one-line track summaries of log lines
  (the other kinds are covered by the unit tests of formatlabel).
- The golden JSON of the API records reads back in python with the same keys
  in the same order and the same values."""

import glob
import json
import os
from fractions import Fraction

from harness import E2ETestCase, free_udp_pair, require, tool

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class DefsTest(E2ETestCase):
    def probe(self, path: str) -> dict:
        out = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,profile,level,r_frame_rate", "-of", "json", path]).stdout
        return json.loads(out)["streams"][0]

    def track(self, codec: str, path: str) -> dict:
        return json.loads(self.run_cmd([tool("defs_tool"), "track", codec, path]).stdout)

    def check_video(self, codec: str, size: str, rate: str, enc: list[str]) -> None:
        require("ffmpeg", "ffprobe")
        path = self.path(f"v.{codec}")
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}", "-frames:v", "3", *enc,
                    "-f", "h264" if codec == "h264" else "hevc", path)
        want = self.probe(path)
        got = self.track(codec, path)
        self.assertEqual(got["codec"], "H264" if codec == "h264" else "H265")
        props = got["codecProps"]
        self.assertEqual((props["width"], props["height"]), (want["width"], want["height"]))
        # ffprobe names profile 66 with constraint_set1 "Constrained Baseline".
        self.assertEqual(props["profile"], want["profile"].replace("Constrained ", ""))
        level = want["level"]
        if codec == "h264":
            self.assertEqual(props["level"], f"{level // 10}.{level % 10}" if level % 10 else f"{level // 10}")
        else:
            self.assertEqual(props["level"], f"{level / 30:.1f}" if level % 30 else f"{level // 30}")
        self.assertAlmostEqual(props["fps"], round(float(Fraction(want["r_frame_rate"])), 2), places=6)

    def test_h264(self):
        cases = [
            ("320x240", "25", ["-profile:v", "baseline"]),
            ("640x480", "30000/1001", ["-profile:v", "main"]),
            ("1280x720", "60", ["-profile:v", "high"]),
            ("320x240", "25", ["-profile:v", "high422", "-pix_fmt", "yuv422p10le"]),
            ("1920x1080", "25", ["-profile:v", "high"]),  # 1088 lines coded, 8 cropped
        ]
        for size, rate, profile in cases:
            with self.subTest(size=size, rate=rate, profile=profile):
                self.check_video("h264", size, rate, ["-c:v", "libx264", *profile])

    def test_h265(self):
        cases = [
            ("320x240", "25", ["-profile:v", "main"]),
            ("640x360", "30000/1001", ["-profile:v", "main10", "-pix_fmt", "yuv420p10le"]),
            # 16-line coding units: 1088 lines coded, 8 cut by the conformance window.
            ("1920x1080", "25", ["-x265-params", "log-level=error:min-cu-size=16"]),
        ]
        for size, rate, extra in cases:
            with self.subTest(size=size, rate=rate):
                params = [] if "-x265-params" in extra else ["-x265-params", "log-level=error"]
                self.check_video("h265", size, rate, ["-c:v", "libx265", *params, *extra])

    def sdp_of(self, inputs: list[str], outputs: list[str], fmt: str = "rtp") -> str:
        sdp = self.path("s.sdp")
        port = free_udp_pair()
        self.ffmpeg(*inputs, *outputs, "-t", "0.4", "-f", fmt, f"rtp://127.0.0.1:{port}", "-sdp_file", sdp)
        return sdp

    def labels(self, sdp: str) -> dict:
        return json.loads(self.run_cmd([tool("defs_tool"), "sdp", sdp]).stdout)

    def test_sdp_labels(self):
        require("ffmpeg")
        # Every codec of the catalogue that ffmpeg's RTP muxer sends with an
        # SDP (not AV1, AC-3, KLV, nor MPEG-TS, whose muxer writes no SDP).
        video = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25"]
        audio = ["-f", "lavfi", "-i", "sine=sample_rate=48000"]
        audio8k = ["-f", "lavfi", "-i", "sine=sample_rate=8000"]
        audio16k = ["-f", "lavfi", "-i", "sine=sample_rate=16000"]
        cases = [
            (video, ["-c:v", "libx264"], "H264", "rtp"),
            (video, ["-c:v", "libx265", "-x265-params", "log-level=error"], "H265", "rtp"),
            (video, ["-c:v", "libvpx"], "VP8", "rtp"),
            (video, ["-c:v", "libvpx-vp9", "-strict", "experimental"], "VP9", "rtp"),
            (video, ["-c:v", "mpeg4"], "MPEG-4 Video", "rtp"),
            (video, ["-c:v", "mpeg2video"], "MPEG-1/2 Video", "rtp"),
            (video, ["-c:v", "mpeg1video"], "MPEG-1/2 Video", "rtp"),
            (video, ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p"], "M-JPEG", "rtp"),
            (audio, ["-c:a", "libopus"], "Opus", "rtp"),
            (audio, ["-c:a", "aac"], "MPEG-4 Audio", "rtp"),
            (audio, ["-c:a", "aac", "-rtpflags", "latm"], "MPEG-4 Audio LATM", "rtp"),
            (audio, ["-c:a", "mp2"], "MPEG-1/2 Audio", "rtp"),
            (audio8k, ["-c:a", "pcm_mulaw"], "G711", "rtp"),
            (audio8k, ["-c:a", "pcm_alaw"], "G711", "rtp"),
            (audio16k, ["-c:a", "g722"], "G722", "rtp"),
            (audio8k, ["-c:a", "g726"], "G726", "rtp"),
            (audio, ["-c:a", "pcm_s16be"], "LPCM", "rtp"),
            (audio, ["-c:a", "libvorbis"], "Vorbis", "rtp"),
            (audio16k, ["-c:a", "libspeex"], "Speex", "rtp"),
        ]
        for inputs, outputs, label, fmt in cases:
            with self.subTest(label=label, outputs=outputs):
                res = self.labels(self.sdp_of(inputs, outputs, fmt))
                self.assertEqual(res, {"labels": [label], "info": f"1 track ({label})"})

        # Two tracks, written as two SDP medias by one ffmpeg run.
        sdp = self.path("two.sdp")
        p1 = free_udp_pair()
        p2 = free_udp_pair()
        while abs(p2 - p1) <= 1:
            p2 = free_udp_pair()
        self.ffmpeg(*video, *audio, "-map", "0:v", "-c:v", "libx264", "-t", "0.4", "-f", "rtp",
                    f"rtp://127.0.0.1:{p1}", "-map", "1:a", "-c:a", "aac", "-t", "0.4", "-f", "rtp",
                    f"rtp://127.0.0.1:{p2}", "-sdp_file", sdp)
        self.assertEqual(self.labels(sdp),
                         {"labels": ["H264", "MPEG-4 Audio"], "info": "2 tracks (H264, MPEG-4 Audio)"})

    def test_golden_json_reads_back(self):
        files = sorted(glob.glob(os.path.join(SOURCE, "internal", "defs", "testdata", "*.json")))
        self.assertGreater(len(files), 0)
        for path in files:
            with self.subTest(file=os.path.basename(path)):
                with open(path, encoding="utf-8") as f:
                    text = f.read().strip()
                # Same keys in the same order, same values: written back, the
                # same text.
                self.assertEqual(json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False), text)


if __name__ == "__main__":
    import unittest
    unittest.main()
