"""Playback of recordings against ffprobe and ffmpeg.

ffmpeg encodes H.264 with B-frames and AAC into fragmented MP4; the
playback_mux tool cuts it into segments in the recorder's layout (recording
info box, movie duration, times counted from each segment's start) and runs
the playback functions over them. A 10 s range in both output formats must
read at about 10 s (the fragmented one from the key frame before the start
on), begin with a key frame and decode without a word, and in
the MP4 every video sample keeps the PTS - DTS it has in the recording.
Fragmented MP4 as ffmpeg writes it (no info box) joins with the next file
when that begins within 1 s of its end, and not 1.001 s after.
"""

import datetime
import json
import os
import shutil
import unittest

from harness import E2ETestCase, require, tool

T0 = 1_700_000_000_000  # ms


class PlaybackTest(E2ETestCase):
    def encode(self, name: str, seconds: str) -> str:
        out = self.path(name)
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", seconds,
                    "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", out)
        return out

    def mux(self, *args: str) -> str:
        return self.run_cmd([tool("playback_mux"), *args]).stdout.decode()

    def packets(self, path: str) -> list[dict]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts,dts,dts_time,flags", "-of", "json", path])
        return json.loads(res.stdout)["packets"]

    def duration(self, path: str) -> float:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path])
        return float(res.stdout.decode().strip())

    def test_ranges(self) -> None:
        require("ffmpeg", "ffprobe")
        src = self.encode("src.mp4", "20")
        rec = self.path("rec")
        self.mux("record", src, rec, str(T0), "2", "1")
        offsets = [p["pts"] - p["dts"] for p in self.packets(src)]
        for fmt in ("fmp4", "mp4"):
            with self.subTest(fmt):
                out = self.path("out." + fmt)
                self.mux("get", rec, str(T0 + 3500), "10000", fmt, out)
                packets = self.packets(out)
                if fmt == "mp4":
                    # The pre-roll before the start is hidden by the edit list.
                    self.assertAlmostEqual(self.duration(out), 10.0, delta=0.3)
                else:
                    # The fragments begin at the key frame before the start.
                    span = float(packets[-1]["dts_time"]) - float(packets[0]["dts_time"])
                    self.assertTrue(9.9 <= span <= 11.1, span)
                self.assertTrue(packets[0]["flags"].startswith("K"))
                res = self.run_cmd(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"])
                self.assertEqual(res.stderr.decode(), "")
                if fmt == "mp4":
                    got = [p["pts"] - p["dts"] for p in packets]
                    starts = [i for i in range(len(offsets)) if offsets[i:i + len(got)] == got]
                    self.assertTrue(starts, "composition offsets differ from the recording")

    def test_ffmpeg_fragments_join(self) -> None:
        require("ffmpeg")
        src = self.encode("one.mp4", "1")

        def place(rec: str, ms: int) -> None:
            t = datetime.datetime.fromtimestamp(ms / 1000, datetime.timezone.utc)
            shutil.copy(src, os.path.join(rec, "cam", t.strftime("%Y-%m-%d_%H-%M-%S-%f") + "Z.mp4"))

        for gap_ms, entries in ((1000, 1), (1001, 2)):
            with self.subTest(gap_ms):
                rec = self.path(f"join{gap_ms}")
                os.makedirs(os.path.join(rec, "cam"))
                place(rec, T0)
                # The movie header says 0: the duration comes from the fragments.
                listed = self.mux("list", rec).split()
                self.assertEqual(int(listed[1]), T0)
                end = int(listed[2])
                self.assertGreater(end, 900)
                place(rec, T0 + end + gap_ms)
                listed = [l for l in self.mux("list", rec).splitlines() if l.startswith("entry ")]
                self.assertEqual(len(listed), entries, listed)

if __name__ == "__main__":
    unittest.main()
