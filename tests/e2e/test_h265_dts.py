"""H.265 parameter sets and decode timestamps against ffmpeg and ffprobe.

x265 streams (conformance windows, 4:2:2, B-frames with several keyframe
intervals) are muxed into MPEG-TS by ffmpeg, which gives every access unit
the encoder's PTS and DTS. The h265_dts tool reads the raw stream with the
PTS only: its picture size and frame rate must equal ffprobe's, and its DTS
must never decrease, never exceed the PTS and, after the first GOP, equal
ffmpeg's DTS up to a constant offset.

x265 never predicts one reference picture set from another, so one case
rewrites an x265 stream to do so (h265_inter_rps, with field positions from
ffmpeg's trace_headers): ffmpeg must decode the rewritten stream to the same
frames, the library's SPS reader must derive the original sets (checked by
the tool), and the DTS must be the same as for the original.
"""

import json
import re
from fractions import Fraction

from harness import E2ETestCase, require, tool

RPS_ELEMENT = re.compile(r"^(short_term_ref_pic_set_sps_flag|num_negative_pics|num_positive_pics|"
                         r"delta_poc_s[01]_minus1|used_by_curr_pic_s[01]_flag)")
TRACE_LINE = re.compile(r"\[trace_headers @ \S+\] (?:(\d+)\s+(\S+)|([A-Za-z][A-Za-z ]+?))\s*(?:\s\S+ = \S+)?$")


class H265DTSTest(E2ETestCase):
    def encode(self, name: str, source: str, frames: int, x265_params: str, *extra: str) -> str:
        """Encodes testsrc2 with x265 into MPEG-TS (one delimiter per access unit)."""
        ts = self.path(name + ".ts")
        self.ffmpeg("-f", "lavfi", "-i", source, "-frames:v", str(frames), *extra,
                    "-c:v", "libx265", "-x265-params", "aud=1:log-level=error:" + x265_params, "-f", "mpegts", ts)
        return ts

    def packets(self, ts: str) -> list[dict]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0",
                            "-show_entries", "packet=pts,dts,flags", "-of", "json", ts])
        return json.loads(res.stdout)["packets"]

    def stream_info(self, path: str) -> dict:
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0",
                            "-show_entries", "stream=width,height,r_frame_rate", "-of", "json", path])
        return json.loads(res.stdout)["streams"][0]

    def raw(self, ts: str) -> str:
        out = ts[:-3] + ".h265"
        self.ffmpeg("-i", ts, "-c", "copy", "-f", "hevc", out)
        return out

    def run_dts(self, h265: str, pts: list[int]) -> tuple[str, list[tuple[bool, int, int]]]:
        """Runs h265_dts: the size line and (random access, pts, dts) per access unit."""
        pts_file = self.path("pts.txt")
        with open(pts_file, "w", encoding="utf-8") as f:
            f.write("".join(f"{p}\n" for p in pts))
        res = self.run_cmd([tool("h265_dts"), h265, pts_file])
        lines = res.stdout.decode().splitlines()
        units = []
        for line in lines[1:]:
            m = re.fullmatch(r"au \d+ random (\d) pts (-?\d+) dts (-?\d+)", line)
            self.assertIsNotNone(m, line)
            units.append((m.group(1) == "1", int(m.group(2)), int(m.group(3))))
        return lines[0], units

    def check_stream(self, ts: str) -> list[int]:
        """Checks size, frame rate and DTS of one stream; returns our DTS."""
        packets = self.packets(ts)
        h265 = self.raw(ts)
        size_line, units = self.run_dts(h265, [p["pts"] for p in packets])
        self.assertEqual(len(units), len(packets))

        info = self.stream_info(ts)
        m = re.fullmatch(r"size (\d+)x(\d+) fps ([\d.]+)", size_line)
        self.assertIsNotNone(m, size_line)
        self.assertEqual((int(m.group(1)), int(m.group(2))), (info["width"], info["height"]))
        self.assertAlmostEqual(float(m.group(3)), float(Fraction(info["r_frame_rate"])), places=5)

        # Random access as ffmpeg marks key frames (IDR and CRA pictures).
        self.assertEqual([u[0] for u in units], ["K" in p["flags"] for p in packets])

        dts = [u[2] for u in units]
        for i, (_, pts, d) in enumerate(units):
            self.assertLessEqual(d, pts, f"access unit {i}")
            if i > 0:
                self.assertGreaterEqual(d, dts[i - 1], f"access unit {i}")

        # From the second random access point on, a constant offset.
        starts = [i for i, u in enumerate(units) if u[0]]
        if len(starts) > 1:
            offsets = {d - p["dts"] for d, p in zip(dts[starts[1]:], packets[starts[1]:])}
            self.assertEqual(len(offsets), 1, f"DTS minus ffmpeg's DTS: {sorted(offsets)}")
        return dts

    def test_keyframe_intervals(self):
        # bframes=3 with a B-pyramid: two reordered frames; open GOPs give CRA
        # pictures with leading (RASL) pictures.
        for keyint in (1, 5, 12, 30):
            with self.subTest(keyint=keyint):
                ts = self.encode(f"k{keyint}", "testsrc2=size=160x120:rate=25", 48, f"bframes=3:keyint={keyint}")
                self.check_stream(ts)

    def test_422_with_conformance_window_at_29_97(self):
        # 236 rows are coded as 240: a window of 4 rows, one chroma row each in 4:2:2.
        ts = self.encode("c422", "testsrc2=size=320x236:rate=30000/1001", 30, "bframes=3:keyint=10",
                         "-pix_fmt", "yuv422p")
        self.check_stream(ts)

    def test_1080p_with_conformance_window(self):
        # A minimum coding block of 16 codes 1080 rows as 1088.
        ts = self.encode("hd", "testsrc2=size=1920x1080:rate=50", 4, "bframes=1:keyint=2:min-cu-size=16",
                         "-preset", "ultrafast")
        self.check_stream(ts)

    def test_inter_rps_prediction(self):
        require("ffmpeg", "ffprobe")
        ts = self.encode("src", "testsrc2=size=160x120:rate=25", 40, "bframes=3:keyint=20")
        src = self.raw(ts)
        positions = self.path("positions.txt")
        with open(positions, "w", encoding="utf-8") as f:
            f.write(self.trace_positions(src))
        out = self.path("inter.h265")
        res = self.run_cmd([tool("h265_inter_rps"), src, positions, out])
        m = re.fullmatch(rb"sets (\d+) predicted (\d+) slices by index (\d+) predicted (\d+)\n", res.stdout)
        self.assertIsNotNone(m, res.stdout)
        self.assertGreater(int(m.group(2)), 0, "no SPS set is predicted")
        self.assertGreater(int(m.group(3)), 0, "no slice picks an SPS set")
        self.assertGreater(int(m.group(4)), 0, "no slice predicts its set")

        # ffmpeg reads the rewritten sets as the original ones.
        self.assertEqual(self.framemd5(out), self.framemd5(src))

        pts = [p["pts"] for p in self.packets(ts)]
        _, original = self.run_dts(src, pts)
        _, rewritten = self.run_dts(out, pts)
        self.assertEqual(rewritten, original)
        self.check_stream(ts)

    def trace_positions(self, h265: str) -> str:
        """Bit positions of the reference picture set fields, from ffmpeg's trace."""
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-i", h265, "-c", "copy",
                            "-bsf:v", "trace_headers", "-f", "null", "-"])
        units = []  # (section name, [(position, element)])
        for line in res.stderr.decode(errors="replace").splitlines():
            m = TRACE_LINE.search(line)
            if not m:
                continue
            if m.group(3):
                units.append((m.group(3), []))
            elif units:
                units[-1][1].append((int(m.group(1)), m.group(2)))
        out = []
        for name, elements in units:
            names = [e[1] for e in elements]
            pos = dict((e[1], e[0]) for e in elements)
            if name == "Sequence Parameter Set" and not any(l.startswith("sps ") for l in out):
                out.append(f"sps {pos['num_short_term_ref_pic_sets']} {pos['long_term_ref_pics_present_flag']} "
                           f"{pos['rbsp_stop_one_bit']}\n")
            if name == "Slice Segment Header" and "short_term_ref_pic_set_sps_flag" in names:
                i = names.index("short_term_ref_pic_set_sps_flag")
                j = i
                while j < len(names) and RPS_ELEMENT.match(names[j]):
                    j += 1
                out.append(f"slice {elements[i][0]} {elements[j][0]} {pos['alignment_bit_equal_to_one']}\n")
        self.assertTrue(out and out[0].startswith("sps "), "no SPS in the trace")
        return "".join(out)


if __name__ == "__main__":
    import unittest
    unittest.main()
