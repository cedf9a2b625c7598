"""HLS playlists against ffmpeg's HLS muxer and demuxer.

ffmpeg writes the playlists of a short feed in the forms its HLS muxer
offers: MPEG-TS segments with program date-times, fMP4 segments with an
initialization section, one file addressed by byte ranges, and a
multivariant playlist with a video variant and an audio group. The
hls_playlist tool reads each with the library's reader; what it finds must
agree with the files ffmpeg wrote (segment durations as ffprobe measures
them, byte ranges covering the file, dates one duration apart, the
variant's codecs and the audio rendition).

Then the tool writes each playlist back with the library's writer, beside
ffmpeg's segments, and ffmpeg must play the rewritten playlist into the same
packets as the original.
"""

import json
import os
import unittest

from harness import E2ETestCase, require, tool

SOURCES = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
ENCODE = ["-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
          "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0"]


class HLSPlaylistTest(E2ETestCase):
    def make(self, name: str, args: list[str], output: str = "index.m3u8") -> str:
        """Runs ffmpeg's HLS muxer into a new folder; "{folder}" in args
        stands for that folder."""
        folder = self.path(name)
        os.makedirs(folder)
        args = [a.replace("{folder}", folder) for a in args]
        self.ffmpeg(*SOURCES, "-t", "4.2", *ENCODE, *args, os.path.join(folder, output))
        return folder

    def read(self, path: str) -> dict:
        res = self.run_cmd([tool("hls_playlist"), "read", path])
        return json.loads(res.stdout)

    def packets(self, playlist: str) -> list[str]:
        """(stream, dts, pts, duration, size, hash) of every packet ffmpeg reads."""
        out = playlist + ".framemd5"
        self.ffmpeg("-i", playlist, "-map", "0", "-c", "copy", "-f", "framemd5", out)
        with open(out, encoding="utf-8") as f:
            return [line for line in f if not line.startswith("#")]

    def probe_duration(self, path: str) -> float:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "json", path])
        return float(json.loads(res.stdout)["format"]["duration"])

    def assert_plays_the_same(self, folder: str, name: str) -> None:
        original = os.path.join(folder, name)
        rewritten = os.path.join(folder, "rewritten_" + name)
        self.run_cmd([tool("hls_playlist"), "rewrite", original, rewritten])
        want = self.packets(original)
        self.assertGreater(len(want), 100)
        self.assertEqual(self.packets(rewritten), want)

    def test_mpegts_with_dates(self) -> None:
        require("ffmpeg", "ffprobe")
        folder = self.make("ts", ["-hls_flags", "program_date_time"])
        pl = self.read(os.path.join(folder, "index.m3u8"))
        self.assertEqual(pl["kind"], "media")
        self.assertEqual(pl["version"], 3)
        self.assertTrue(pl["endlist"])
        segs = pl["segments"]
        self.assertEqual([s["uri"] for s in segs], [f"index{i}.ts" for i in range(len(segs))])
        self.assertEqual(len(segs), len([f for f in os.listdir(folder) if f.endswith(".ts")]))
        self.assertGreaterEqual(pl["target_duration"], max(s["duration"] for s in segs) / 1e9 - 0.5)
        for s in segs:
            self.assertAlmostEqual(s["duration"] / 1e9, self.probe_duration(os.path.join(folder, s["uri"])), delta=0.1)
        # ffmpeg writes its dates with a +0000 offset, one segment apart.
        from datetime import datetime
        dates = [datetime.fromisoformat(s["date_time"].replace("Z", "+00:00")) for s in segs]
        for i in range(1, len(segs)):
            step = (dates[i] - dates[i - 1]).total_seconds()
            self.assertAlmostEqual(step, segs[i - 1]["duration"] / 1e9, delta=0.002)
        self.assert_plays_the_same(folder, "index.m3u8")

    def test_fmp4_with_map(self) -> None:
        require("ffmpeg")
        folder = self.make("fmp4", ["-hls_segment_type", "fmp4"])
        pl = self.read(os.path.join(folder, "index.m3u8"))
        self.assertEqual(pl["map"], {"uri": "init.mp4"})
        self.assertEqual(pl["version"], 7)
        self.assertTrue(all(s["uri"].endswith(".m4s") for s in pl["segments"]))
        self.assertAlmostEqual(sum(s["duration"] for s in pl["segments"]) / 1e9, 4.2, delta=0.3)
        self.assert_plays_the_same(folder, "index.m3u8")

    def test_single_file_byte_ranges(self) -> None:
        require("ffmpeg")
        folder = self.make("single", ["-hls_flags", "single_file"])
        pl = self.read(os.path.join(folder, "index.m3u8"))
        segs = pl["segments"]
        self.assertEqual({s["uri"] for s in segs}, {"index.ts"})
        offset = 0
        for s in segs:
            self.assertEqual(s["start"], offset)
            offset += s["length"]
        self.assertEqual(offset, os.path.getsize(os.path.join(folder, "index.ts")))
        self.assert_plays_the_same(folder, "index.m3u8")

    def test_multivariant_with_audio_group(self) -> None:
        require("ffmpeg")
        folder = self.make("variants", ["-master_pl_name", "master.m3u8", "-hls_segment_filename", "{folder}/s_%v_%d.ts",
                                        "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud,default:yes"],
                           output="stream_%v.m3u8")
        pl = self.read(os.path.join(folder, "master.m3u8"))
        self.assertEqual(pl["kind"], "multivariant")
        self.assertEqual(len(pl["variants"]), 1)
        variant = pl["variants"][0]
        self.assertEqual(variant["uri"], "stream_0.m3u8")
        self.assertEqual(variant["audio"], "group_aud")
        self.assertEqual(variant["resolution"], "160x120")
        self.assertEqual(variant["codecs"][1], "mp4a.40.2")
        self.assertTrue(variant["codecs"][0].startswith("avc1."))
        self.assertGreater(variant["bandwidth"], 0)
        self.assertEqual(pl["renditions"], [{"type": "AUDIO", "group_id": "group_aud", "name": "audio_1",
                                             "language": "", "default": True, "autoselect": False,
                                             "uri": "stream_1.m3u8"}])
        for name in ("stream_0.m3u8", "stream_1.m3u8"):
            media = self.read(os.path.join(folder, name))
            self.assertEqual(media["kind"], "media")
            self.assertTrue(media["segments"])
        self.assert_plays_the_same(folder, "master.m3u8")


if __name__ == "__main__":
    unittest.main()
