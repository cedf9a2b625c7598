"""Fragmented MP4 against ffmpeg and ffprobe.

Writing: ffmpeg makes tiny progressive MP4 files of H.264 and H.265 (both with
B-frames) and AV1 video with AAC audio; the fmp4_write tool turns each into an
init segment and one part per GOP with the library's writer, passing every
video sample through the access-unit conversions on the way. ffmpeg must
decode the result to the same video frames and the same audio packets as
the source.

Reading: ffmpeg writes fragmented MP4 (frag_keyframe, empty_moov,
default_base_moof); the fmp4_read tool reads it with the library's readers,
and every sample must be the packet that ffprobe lists: same size, place in
the file, decode time, duration, composition offset and key flag.

Hostile fragments (counts beyond the data, offsets outside the segment, cut
files) must give errors, never a crash (the tools run with AddressSanitizer
in the debug build).
"""

import json
import struct
import unittest

from harness import E2ETestCase, require, tool

VIDEO = "testsrc2=size=160x120:rate=10"
AUDIO = "sine=frequency=440:sample_rate=48000"

# name, ffprobe's codec name, encoder arguments
CODECS = [
    ("h264", "h264", ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "5"]),
    ("hevc", "hevc", ["-c:v", "libx265", "-x265-params", "log-level=error:keyint=5:bframes=2"]),
    ("av1", "av1", ["-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-g", "5"]),
]

FRAGMENTED = ["-movflags", "+frag_keyframe+empty_moov+default_base_moof"]


class FMP4Test(E2ETestCase):
    def make(self, name: str, args: list[str], *extra: str) -> str:
        path = self.path(f"{name}.mp4")
        self.ffmpeg("-f", "lavfi", "-i", VIDEO, "-f", "lavfi", "-i", AUDIO, "-t", "1.2", *args,
                    "-c:a", "aac", "-ac", "1", *extra, path)
        return path

    def hashes(self, path: str) -> dict[str, list[tuple[int, str]]]:
        """(pts, hash) of every decoded video frame ("video"), audio packet
        ("audio packets") and decoded audio frame ("audio"), from one run."""
        outputs = {"video": ["-map", "0:v"], "audio packets": ["-map", "0:a", "-c", "copy"], "audio": ["-map", "0:a"]}
        args = []
        for name, opts in outputs.items():
            args += [*opts, "-f", "framemd5", self.path(f"{name}.framemd5")]
        self.ffmpeg("-i", path, *args)
        result = {}
        for name in outputs:
            with open(self.path(f"{name}.framemd5"), encoding="utf-8") as f:
                rows = [[c.strip() for c in line.split(",")] for line in f if not line.startswith("#")]
            result[name] = [(int(r[2]), r[5]) for r in rows]
        return result

    def read(self, path: str) -> tuple[list[dict], list[dict]]:
        res = self.run_cmd([tool("fmp4_read"), path])
        lines = [json.loads(line) for line in res.stdout.decode().splitlines()]
        return [x for x in lines if "timescale" in x], [x for x in lines if "timescale" not in x]

    def test_parts_play_like_the_source(self) -> None:
        require("ffmpeg")
        for name, _, args in CODECS:
            with self.subTest(codec=name):
                src = self.make(name, args)
                out = self.path(f"{name}-frag.mp4")
                self.run_cmd([tool("fmp4_write"), src, out])

                # Video: the same pictures in the same order and spacing. The
                # source's edit list shifts its presentation times by the
                # B-frame delay; the fragments carry none.
                want, got = self.hashes(src), self.hashes(out)
                self.assertEqual(len(want["video"]), 12)
                self.assertEqual([h for _, h in got["video"]], [h for _, h in want["video"]])
                first_got, first_want = got["video"][0][0], want["video"][0][0]
                self.assertEqual([p - first_got for p, _ in got["video"]], [p - first_want for p, _ in want["video"]])

                # Audio: the same packets; decoded, the same frames after the
                # encoder's priming frame, which the source's edit list hides.
                self.assertEqual([h for _, h in got["audio packets"]], [h for _, h in want["audio packets"]])
                self.assertEqual([h for _, h in got["audio"]][1:], [h for _, h in want["audio"]])

                # The key frames of the source, each leading a part.
                _, samples = self.read(out)
                video = [s for s in samples if s["track"] == 1]
                self.assertEqual([s["key"] for s in video], self.key_flags(src))
                keys = [s["seq"] for s in video if s["key"]]
                self.assertEqual(keys, list(range(1, len(keys) + 1)))

    def key_flags(self, path: str) -> list[bool]:
        probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                         "packet=flags", "-of", "json", path]).stdout)
        return [p["flags"].startswith("K") for p in probe["packets"]]

    def test_ffmpeg_fragments_read_back(self) -> None:
        require("ffmpeg", "ffprobe")
        for name, codec_name, args in CODECS:
            with self.subTest(codec=name):
                # With an empty moov, ffmpeg writes the init segment before
                # libaom has given its sequence header, and its av1C holds
                # none; delay_moov waits for it.
                flags = FRAGMENTED[-1] + ("+delay_moov" if name == "av1" else "")
                path = self.make(name, args, FRAGMENTED[0], flags)
                tracks, samples = self.read(path)
                probe = json.loads(self.run_cmd([
                    "ffprobe", "-v", "error", "-show_entries",
                    "stream=index,codec_name,time_base:packet=stream_index,pts,dts,duration,size,flags,pos",
                    "-of", "json", path]).stdout)
                self.assertEqual([t["codec"] for t in tracks], [codec_name, "aac"])
                for index, track in enumerate(tracks):
                    stream = probe["streams"][index]
                    self.assertEqual(stream["time_base"], f"1/{track['timescale']}")
                    packets = [p for p in probe["packets"] if p["stream_index"] == index]
                    ours = [s for s in samples if s["track"] == track["track"]]
                    self.assertEqual(len(ours), len(packets))
                    self.assertGreater(len(ours), 1)
                    for i, (s, p) in enumerate(zip(ours, packets)):
                        self.assertEqual(s["size"], int(p["size"]), (i, s, p))
                        self.assertEqual(s["offset"], int(p["pos"]), (i, s, p))
                        # ffprobe applies the edit list that delay_moov adds
                        self.assertEqual(s["dts"] - ours[0]["dts"], int(p["dts"]) - int(packets[0]["dts"]), (i, s, p))
                        self.assertEqual(s["pts_offset"], int(p["pts"]) - int(p["dts"]), (i, s, p))
                        self.assertEqual(s["key"], p["flags"].startswith("K"), (i, s, p))
                        if i + 1 < len(packets):
                            # ffprobe gives the codec's frame duration; the
                            # sample's own is the step to the next sample
                            self.assertEqual(s["duration"], int(packets[i + 1]["dts"]) - int(p["dts"]), (i, s, p))
                        elif track["codec"] != "aac" and "duration" in p:
                            # ffmpeg trims the last AAC sample to the end of
                            # the audio; ffprobe still gives 1024
                            self.assertEqual(s["duration"], int(p["duration"]), (i, s, p))
                    if track["codec"] != "aac":
                        self.assertTrue(all(s["units"] >= 1 for s in ours))
                        self.assertTrue(any(s["pts_offset"] != 0 for s in ours) or name == "av1")

    def test_hostile_fragments(self) -> None:
        require("ffmpeg")
        path = self.make("h264", CODECS[0][2], *FRAGMENTED)
        with open(path, "rb") as f:
            data = f.read()
        trun = data.index(b"trun") - 4  # the first video trun: flags 0xa05 (first_sample_flags, no sample flags)
        # header, version and flags, sample_count, data_offset, first_sample_flags, then size and offset per sample
        count_at, offset_at, first_size_at = trun + 12, trun + 16, trun + 24

        def patched(at: int, value: int) -> bytes:
            return data[:at] + struct.pack(">I", value) + data[at + 4:]

        cases = [
            ("huge sample count", patched(count_at, 0xFFFFFFFF), "sample count (4294967295) exceeds maximum (19200)"),
            ("count beyond the box", patched(count_at, 1000), "invalid box 'trun'"),
            ("offset past the end", patched(offset_at, 0x7FFFFFFF), "invalid data_offset / moof_offset"),
            ("offset before the start", patched(offset_at, 0x80000000), "invalid data_offset / moof_offset"),
            ("sample beyond the data", patched(first_size_at, 0x7FFFFFF0), "invalid sample size"),
            ("last mdat cut off", data[:data.rindex(b"mdat") - 4], "invalid data_offset / moof_offset"),
        ]
        for cut in range(data.index(b"moof") - 3, len(data), 997):
            cases.append((f"cut at {cut}", data[:cut], ""))
        paths = []
        for i, (_, content, _) in enumerate(cases):
            paths.append(self.path(f"bad{i}.mp4"))
            with open(paths[-1], "wb") as f:
                f.write(content)
        res = self.run_cmd([tool("fmp4_read"), "errors", *paths])
        lines = res.stdout.decode().splitlines()
        self.assertEqual(len(lines), len(cases))
        for (label, _, error), line in zip(cases, lines):
            with self.subTest(case=label):
                self.assertNotEqual(line, "ok")
                self.assertIn(error, line)


if __name__ == "__main__":
    unittest.main()
