"""MP4 sample entries against ffmpeg and ffprobe.

ffmpeg writes tiny MP4 files and fragmented-MP4 init segments for every
codec that MP4 tracks carry here; the mp4_codecs tool reads their sample
descriptions with the library's box walker and sample-entry reader, and the
codec, picture size, sample rate and channel count of each record must be
what ffprobe describes. For H.265, the hvcC that the library writes from the
parameter sets it read must equal, byte for byte, the one ffmpeg wrote for
the same x265 stream, whose SPS holds emulation-prevention bytes among its
profile flags. And every box of a kind that the library has a record for
(movie, track, sample-table and fragment boxes included) decodes and
encodes back to ffmpeg's bytes.
"""

import json
import subprocess
from concurrent.futures import ThreadPoolExecutor

from harness import E2ETestCase, require, tool

VIDEO = "testsrc2=size=160x120:rate=10"
AUDIO = "sine=frequency=440:duration=0.3:sample_rate=48000"

# name, lavfi source, encoder arguments
CASES = [
    ("h264", VIDEO, ["-frames:v", "3", "-c:v", "libx264", "-preset", "ultrafast"]),
    ("hevc", VIDEO, ["-frames:v", "3", "-c:v", "libx265", "-x265-params", "log-level=error"]),
    ("hevc-main10", VIDEO, ["-frames:v", "3", "-pix_fmt", "yuv420p10le", "-c:v", "libx265",
                            "-x265-params", "log-level=error"]),
    ("av1", VIDEO, ["-frames:v", "3", "-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime"]),
    ("vp9", VIDEO, ["-frames:v", "3", "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"]),
    ("mpeg4", VIDEO, ["-frames:v", "3", "-c:v", "mpeg4"]),
    ("mjpeg", VIDEO, ["-frames:v", "3", "-c:v", "mjpeg"]),
    ("aac", AUDIO, ["-ac", "2", "-c:a", "aac"]),
    ("aac-mono-44100", AUDIO, ["-ac", "1", "-ar", "44100", "-c:a", "aac"]),
    ("mp3", AUDIO, ["-ac", "2", "-c:a", "libmp3lame"]),
    ("ac3", AUDIO, ["-ac", "2", "-c:a", "ac3"]),
    ("eac3", AUDIO, ["-ac", "2", "-c:a", "eac3"]),
    ("eac3-5.1", AUDIO, ["-ac", "6", "-c:a", "eac3"]),
    ("opus", AUDIO, ["-ac", "2", "-c:a", "libopus"]),
    ("flac", AUDIO, ["-ac", "2", "-c:a", "flac", "-strict", "-2"]),
]

# delay_moov: the init segment waits for the first packets, so that it holds
# the codec configuration of encoders that give it only then (AV1, AC-3).
FRAGMENTED = ["-movflags", "frag_keyframe+empty_moov+default_base_moof+delay_moov"]


class MP4SampleEntriesTest(E2ETestCase):
    def make_all(self, cases: list[tuple[str, str, list[str]]]) -> dict[tuple[str, bool], str]:
        """Writes every case, plain and fragmented, with one ffmpeg run per
        source (ffmpeg's start-up dominates the time of so small files); the
        fragmented files are cut to their init segment."""
        require("ffmpeg")
        paths = {}
        outputs = []
        for name, _, args in cases:
            for fragmented in (False, True):
                path = self.path(f"{name}{'-frag' if fragmented else ''}.mp4")
                outputs += ["-map", "0", *args, *(FRAGMENTED if fragmented else []), path]
                paths[(name, fragmented)] = path
        self.ffmpeg("-f", "lavfi", "-i", cases[0][1], *outputs)
        for (name, fragmented), path in paths.items():
            if fragmented:
                with open(path, "rb") as f:
                    data = f.read()
                cut = data.find(b"moof") - 4  # ftyp and moov, up to the first moof
                self.assertGreater(cut, 0, name)
                with open(path, "wb") as f:
                    f.write(data[:cut])
        return paths

    def probe(self, path: str) -> dict:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,width,height,sample_rate,channels", "-of", "json", path])
        return json.loads(res.stdout)["streams"][0]

    def test_records_match_ffprobe(self) -> None:
        require("ffprobe")
        paths = {}
        for source in (VIDEO, AUDIO):
            paths.update(self.make_all([c for c in CASES if c[1] == source]))
        with ThreadPoolExecutor(max_workers=4) as pool:
            names = sorted({name for name, _ in paths})
            probes = dict(zip(names, pool.map(lambda n: self.probe(paths[(n, False)]), names)))
        keys = sorted(paths)
        res = self.run_cmd([tool("mp4_codecs"), "read", *(paths[k] for k in keys)])
        lines = res.stdout.decode().splitlines()
        self.assertEqual(len(lines), len(keys), lines)
        for (name, fragmented), line in zip(keys, lines):
            with self.subTest(codec=name, fragmented=fragmented):
                ours = json.loads(line)
                theirs = probes[name]
                self.assertEqual(ours["codec"], theirs["codec_name"])
                if "width" in theirs and "width" in ours:
                    self.assertEqual((ours["width"], ours["height"]), (theirs["width"], theirs["height"]))
                if "sample_rate" in theirs:
                    self.assertEqual(ours["sample_rate"], int(theirs["sample_rate"]))
                    self.assertEqual(ours["channels"], theirs["channels"])
                if name == "mpeg4":
                    self.assertTrue(ours["config_valid"])
        self.assert_boxes_encode_back(list(paths.values()))

    def assert_boxes_encode_back(self, paths: list[str]) -> set[str]:
        """Every box of a kind the library knows decodes and encodes back to
        ffmpeg's bytes; returns the box types met."""
        res = self.run_cmd([tool("mp4_codecs"), "boxes", *paths])
        types = set()
        for line in res.stdout.decode().splitlines():
            box_type, verdict = line[:4], line[5:]
            types.add(box_type)
            self.assertEqual(verdict, "ok", box_type)
        return types

    def test_fragments_encode_back(self) -> None:
        """A fragmented file with video and audio, every fragment kept."""
        path = self.path("av-frag.mp4")
        self.ffmpeg("-f", "lavfi", "-i", VIDEO, "-f", "lavfi", "-i", AUDIO, "-frames:v", "6", "-g", "2",
                    "-c:v", "libx264", "-preset", "ultrafast", "-bf", "1", "-c:a", "aac", *FRAGMENTED, path)
        types = self.assert_boxes_encode_back([path])
        for box_type in ("ftyp", "mvhd", "tkhd", "mdhd", "hdlr", "trex", "moof", "mfhd", "tfhd", "tfdt", "trun",
                         "mdat", "avcC", "esds"):
            self.assertIn(box_type, types)

    def test_pcm(self) -> None:
        """ffmpeg writes integer PCM into MP4 (ipcm, ISO/IEC 23003-5) only from
        version 6.1 on; with an older one there is nothing to compare."""
        out = self.path("pcm.mp4")
        res = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                              "-i", AUDIO, "-ac", "2", "-c:a", "pcm_s24le", out],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if b"not currently supported in container" in res.stderr:
            self.skipTest("this ffmpeg cannot write pcm_s24le into MP4")
        self.assertEqual(res.returncode, 0, res.stderr)
        ours = json.loads(self.run_cmd([tool("mp4_codecs"), "read", out]).stdout)
        theirs = self.probe(out)
        self.assertEqual((ours["codec"], ours["sample_rate"], ours["channels"]),
                         (theirs["codec_name"], int(theirs["sample_rate"]), theirs["channels"]))

    def test_hvcc_equals_ffmpegs(self) -> None:
        cases = [
            ("main", []),
            ("main10-high-tier", ["-pix_fmt", "yuv420p10le"], ":high-tier=1:level-idc=4"),
        ]
        for case in cases:
            name, extra = case[0], case[1]
            params = "info=0:log-level=error" + (case[2] if len(case) > 2 else "")
            with self.subTest(case=name):
                path = self.path(f"{name}.mp4")
                self.ffmpeg("-f", "lavfi", "-i", VIDEO, "-frames:v", "2", *extra,
                            "-c:v", "libx265", "-x265-params", params, path)
                res = self.run_cmd([tool("mp4_codecs"), "hvcc", path])
                ours, theirs = res.stdout.decode().split()
                # hvcC: 8-byte header, 23 bytes of fields, then the arrays; the
                # SPS (second array) holds an emulation-prevention byte within its
                # first 14 bytes, where the profile flags are.
                sps_at = (8 + 23 + 29 + 5) * 2
                self.assertIn("000003", theirs[sps_at:sps_at + 28])
                self.assertEqual(ours, theirs)


if __name__ == "__main__":
    import unittest
    unittest.main()
