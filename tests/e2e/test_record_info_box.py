"""The recording info box ("rlxi") in fMP4 initialisation parts, against
ffmpeg and ffprobe.

An initialisation part rewritten with one box (tools/rlxi_init) shows "rlxi"
of size 52 under moov/udta in `ffprobe -v trace`, still decodes in ffmpeg
without a message, and reads back with the same values (a negative DTS
included); a box of another version makes the initialisation part
unreadable."""

import json
import re

from harness import E2ETestCase, require, tool

STREAM_ID = "6ba7b8109dad41d180b400c04fd430c8"


class RecordInfoBoxTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.src = self.path("src.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "50",
                    "-c:v", "libx264", "-g", "25", "-fflags", "+bitexact",
                    "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", self.src)

    def write(self, version: int, dts: int) -> str:
        out = self.path(f"rlxi-v{version}.mp4")
        self.run_cmd([tool("rlxi_init"), "write", self.src, out, str(version), STREAM_ID, "7", str(dts),
                      "1709618889012345000"])
        return out

    def read(self, path: str) -> dict:
        return json.loads(self.run_cmd([tool("rlxi_init"), "read", path]).stdout)

    def test_ffmpeg_reads_and_we_read_back(self) -> None:
        out = self.write(0, -2_000_000_000)
        trace = self.run_cmd(["ffprobe", "-v", "trace", out]).stderr.decode(errors="replace")
        self.assertRegex(trace, r"type:'rlxi' parent:'udta' sz: 52 ")
        self.assertRegex(trace, r"type:'udta' parent:'moov' sz: 60 ")
        decoded = self.run_cmd(["ffmpeg", "-v", "error", "-i", out, "-f", "null", "-"])
        self.assertEqual(decoded.stderr.decode(), "")
        frames = self.run_cmd(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                               "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", out]).stdout
        self.assertEqual(frames.decode().strip(), "50")
        self.assertEqual(self.read(out), {"streamID": STREAM_ID, "segmentNumber": 7, "dts": -2_000_000_000,
                                          "ntp": 1709618889012345000})
        self.assertEqual(self.read(self.src), {})  # a file without the box

    def test_other_version_is_unreadable(self) -> None:
        out = self.write(1, 0)
        self.assertEqual(self.read(out), {"error": "invalid box 'rlxi': unsupported box version"})
