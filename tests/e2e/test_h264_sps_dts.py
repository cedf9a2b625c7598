"""H.264 sequence parameter sets and decode timestamps against ffprobe.

x264 streams of several kinds are written to MPEG-TS; ffprobe gives the
picture size and frame rate of each, and the PTS, DTS and bytes of every
packet (one access unit each, in decode order). The tool h264_dts parses the
SPS and extracts a DTS from each PTS; the sizes and rates must match, and the
DTS must never decrease, never pass the PTS, and from the second GOP on equal
ffmpeg's DTS up to a constant offset.
"""

import json
import unittest
from fractions import Fraction

from harness import E2ETestCase, require, tool

# name, input size and rate, frame count, encoder arguments
STREAMS = [
    ("1080p cropped, B-frames", "1920x1080", "25", 24,
     ["-preset", "superfast", "-g", "12", "-bf", "2"]),
    ("baseline, pic_order_cnt_type 2", "640x360", "30", 30,
     ["-preset", "ultrafast", "-g", "10"]),
    ("1080i field coded", "1920x1080", "25", 20,
     ["-preset", "ultrafast", "-g", "10", "-bf", "0", "-flags", "+ildct+ilme",
      "-x264-params", "interlaced=1:tff=1"]),
    ("b-pyramid", "320x240", "30000/1001", 80,
     ["-g", "20", "-bf", "3", "-x264-params", "b-pyramid=normal:b-adapt=0:keyint_min=20:scenecut=0"]),
    ("high 4:4:4", "352x288", "50", 40,
     ["-pix_fmt", "yuv444p", "-g", "20", "-bf", "3"]),
]


def hexdump_bytes(dump: str) -> bytes:
    """The bytes of ffprobe's -show_data dump ("offset: hex groups  text")."""
    out = bytearray()
    for line in dump.splitlines():
        if not line.strip():
            continue
        out += bytes.fromhex(line[10:49].replace(" ", ""))
    return bytes(out)


class H264SPSDTSTest(E2ETestCase):
    def probe(self, path: str, *args: str) -> dict:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-of", "json", *args, path])
        return json.loads(res.stdout)

    def encode(self, size: str, rate: str, frames: int, args: list[str]) -> str:
        path = self.path("stream.ts")
        extra = list(args)
        # Every access unit begins with a delimiter, as on the wire.
        if "-x264-params" in extra:
            i = extra.index("-x264-params") + 1
            extra[i] = "aud=1:" + extra[i]
        else:
            extra += ["-x264-params", "aud=1"]
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}", "-frames:v", str(frames),
                    "-c:v", "libx264", *extra, "-f", "mpegts", path)
        return path

    def check_stream(self, size: str, rate: str, frames: int, args: list[str]) -> None:
        path = self.encode(size, rate, frames, args)
        stream = self.probe(path, "-select_streams", "v", "-show_streams")["streams"][0]
        packets = self.probe(path, "-select_streams", "v", "-show_packets", "-show_data")["packets"]
        self.assertEqual(len(packets), frames)

        units = self.path("units.txt")
        with open(units, "w", encoding="ascii") as f:
            for p in packets:
                f.write(f"{p['pts']} {hexdump_bytes(p['data']).hex()}\n")
        lines = self.run_cmd([tool("h264_dts"), units]).stdout.decode().splitlines()

        # Picture size and frame rate of every SPS.
        sps = [line.split() for line in lines if line.startswith("sps ")]
        self.assertTrue(sps, lines[:5])
        for fields in sps:
            self.assertNotEqual(fields[1], "error", fields)
            self.assertEqual(int(fields[1]), stream["width"])
            self.assertEqual(int(fields[2]), stream["height"])
            self.assertAlmostEqual(float(fields[3]), float(Fraction(stream["r_frame_rate"])), places=5)

        # Decode timestamps.
        results = [line.split(" ", 1) for line in lines if not line.startswith("sps ")]
        self.assertEqual(len(results), len(packets))
        errors = [(i, r[1]) for i, r in enumerate(results) if r[0] != "dts"]
        self.assertEqual(errors, [])
        dts = [int(r[1]) for r in results]
        pts = [int(p["pts"]) for p in packets]
        for i in range(1, len(dts)):
            self.assertGreaterEqual(dts[i], dts[i - 1], f"access unit {i}")
        for i, (d, p) in enumerate(zip(dts, pts)):
            self.assertLessEqual(d, p, f"access unit {i}")

        keyframes = [i for i, p in enumerate(packets) if "K" in p["flags"]]
        self.assertGreaterEqual(len(keyframes), 2)
        second_gop = keyframes[1]
        offsets = {d - int(p["dts"]) for d, p in zip(dts[second_gop:], packets[second_gop:])}
        self.assertEqual(len(offsets), 1, f"DTS minus ffmpeg's DTS from access unit {second_gop}: {offsets}")

    def test_streams(self):
        for name, size, rate, frames, args in STREAMS:
            with self.subTest(name):
                self.check_stream(size, rate, frames, args)


if __name__ == "__main__":
    unittest.main()
