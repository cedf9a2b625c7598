"""Audio codec headers against ffmpeg: streams that ffmpeg encodes (ADTS,
LOAS, AC-3, E-AC-3, MP2, MP3, FLAC, Ogg/Opus) are walked with our header
readers, which must find the sample rate, channel count and frame durations
that ffprobe reports; ADTS and LOAS streams rebuilt from the parsed records
decode to the same audio; the G.711 tables expand every code byte as
ffmpeg's pcm_mulaw and pcm_alaw decoders do."""

import json
from fractions import Fraction

from harness import E2ETestCase, require, tool

DURATION = "0.3"  # seconds of audio per stream: enough for a dozen frames or more


class AudioHeadersTest(E2ETestCase):
    def encode(self, name: str, rate: int, layout: str, *codec_args: str) -> str:
        out = self.path(name)
        self.ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={DURATION}",
                    "-af", f"aformat=channel_layouts={layout}", *codec_args, out)
        return out

    def parse(self, kind: str, path: str, *extra: str) -> dict[str, str]:
        res = self.run_cmd([tool("audio_headers"), kind, path, *extra])
        return dict(line.split("=", 1) for line in res.stdout.decode().splitlines())

    def probe(self, path: str) -> tuple[dict, list[int], list[int]]:
        """The audio stream as ffprobe sees it, and its packets' durations in
        samples and their timestamps."""
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "a:0",
                            "-show_entries", "stream=sample_rate,channels,time_base,bits_per_raw_sample,duration_ts"
                            ":packet=duration,pts", "-of", "json", path])
        info = json.loads(res.stdout)
        stream = info["streams"][0]
        rate = int(stream["sample_rate"])
        tb = Fraction(stream["time_base"])
        durations = [round(int(p["duration"]) * tb * rate) for p in info["packets"]]
        pts = [int(p["pts"]) for p in info["packets"]]
        return stream, durations, pts

    def check_against_probe(self, got: dict[str, str], path: str) -> None:
        stream, durations, _ = self.probe(path)
        self.assertEqual(int(got["sample_rate"]), int(stream["sample_rate"]))
        self.assertEqual(int(got["channels"]), int(stream["channels"]))
        self.assertEqual([int(d) for d in got["durations"].split(",")], durations)

    def test_adts_and_loas(self):
        cases = [
            ("adts", "48k_stereo.aac", 48000, "stereo", ["-f", "adts"]),
            ("adts", "22k_mono.aac", 22050, "mono", ["-f", "adts"]),
            ("adts", "44k_7.1.aac", 44100, "7.1", ["-f", "adts"]),  # channel configuration 7
            ("loas", "44k_stereo.loas", 44100, "stereo", ["-f", "latm"]),
            ("loas", "16k_mono.loas", 16000, "mono", ["-f", "latm", "-smc-interval", "1"]),
            ("loas", "48k_5.1.loas", 48000, "5.1", ["-f", "latm", "-smc-interval", "4"]),
        ]
        for kind, name, rate, layout, fmt in cases:
            with self.subTest(name):
                src = self.encode(name, rate, layout, "-c:a", "aac", "-b:a", "96k", *fmt)
                rebuilt = self.path("rebuilt_" + name)
                got = self.parse(kind, src, rebuilt)
                self.check_against_probe(got, src)
                self.assertEqual(got["identical"], "1")
                if kind == "loas":
                    self.assertGreaterEqual(int(got["in_band_configs"]), 1)
                demuxer = ["-f", "aac"] if kind == "adts" else ["-f", "loas"]
                want = self.framemd5(src, *demuxer, media="a")
                self.assertGreater(len(want), 4)
                self.assertEqual(self.framemd5(rebuilt, *demuxer, media="a"), want)

    def test_ac3_and_eac3(self):
        cases = [
            ("ac3", "48k_stereo.ac3", 48000, "stereo", "192k"),
            ("ac3", "44k_5.1.ac3", 44100, "5.1", "448k"),  # frame sizes alternate with the padding word
            ("ac3", "32k_mono.ac3", 32000, "mono", "96k"),
            ("eac3", "48k_stereo.eac3", 48000, "stereo", "192k"),
            ("eac3", "44k_5.1.eac3", 44100, "5.1", "384k"),
            ("eac3", "32k_mono.eac3", 32000, "mono", "64k"),
        ]
        for kind, name, rate, layout, bitrate in cases:
            with self.subTest(name):
                src = self.encode(name, rate, layout, "-c:a", kind, "-b:a", bitrate, "-f", kind)
                self.check_against_probe(self.parse(kind, src), src)

    def test_mpeg_audio(self):
        cases = [
            ("48k_stereo.mp2", 48000, "stereo", ["-c:a", "mp2", "-b:a", "192k", "-f", "mp2"], "2"),
            ("44k_mono.mp2", 44100, "mono", ["-c:a", "mp2", "-b:a", "64k", "-f", "mp2"], "2"),
            ("22k_stereo.mp2", 22050, "stereo", ["-c:a", "mp2", "-b:a", "64k", "-f", "mp2"], "2"),
            ("44k_stereo.mp3", 44100, "stereo", ["-c:a", "libmp3lame", "-b:a", "128k"], "3"),
            ("32k_mono.mp3", 32000, "mono", ["-c:a", "libmp3lame", "-b:a", "48k"], "3"),
            ("24k_stereo.mp3", 24000, "stereo", ["-c:a", "libmp3lame", "-b:a", "64k"], "3"),  # 576-sample frames
        ]
        for name, rate, layout, codec, layer in cases:
            with self.subTest(name):
                raw_mp3 = ["-id3v2_version", "0", "-write_xing", "0", "-f", "mp3"] if name.endswith("mp3") else []
                src = self.encode(name, rate, layout, *codec, *raw_mp3)
                got = self.parse("mpa", src)
                self.check_against_probe(got, src)
                self.assertEqual(got["layer"], layer)

        # MPEG-2.5 (11025 Hz) is refused.
        src = self.encode("11k.mp3", 11025, "mono", "-c:a", "libmp3lame", "-id3v2_version", "0",
                          "-write_xing", "0", "-f", "mp3")
        res = self.run_cmd([tool("audio_headers"), "mpa", src], check=False)
        self.assertEqual(res.returncode, 1)
        self.assertIn(b"sync word not found: ffe", res.stderr)

    def test_flac(self):
        cases = [
            ("44k_stereo.flac", 44100, "stereo", [], 16),
            ("48k_mono_24bit.flac", 48000, "mono", ["-sample_fmt", "s32", "-bits_per_raw_sample", "24"], 24),
            ("96k_5.1.flac", 96000, "5.1", [], 16),
        ]
        for name, rate, layout, extra, bits in cases:
            with self.subTest(name):
                src = self.encode(name, rate, layout, "-c:a", "flac", *extra, "-f", "flac")
                got = self.parse("flac", src)
                stream, durations, _ = self.probe(src)
                self.assertEqual(int(got["sample_rate"]), int(stream["sample_rate"]))
                self.assertEqual(int(got["channels"]), int(stream["channels"]))
                self.assertEqual(int(got["bit_depth"]), bits)
                self.assertEqual(int(got["bit_depth"]), int(stream["bits_per_raw_sample"]))
                self.assertEqual(int(got["total_samples"]), int(stream["duration_ts"]))
                self.assertEqual(int(got["total_samples"]), sum(durations))
                # Fixed blocking: every frame but the last holds one block.
                self.assertEqual(got["min_block_size"], got["max_block_size"])
                self.assertEqual(durations[:-1], [int(got["max_block_size"])] * (len(durations) - 1))
                self.assertEqual(got["identical"], "1")

    def test_ogg_opus(self):
        cases = [
            ("stereo_20ms.opus", 48000, "stereo", "20"),
            ("mono_60ms.opus", 16000, "mono", "60"),  # several frames per packet
            ("5.1_10ms.opus", 48000, "5.1", "10"),  # channel mapping family 1 with its table
            ("stereo_2.5ms.opus", 48000, "stereo", "2.5"),
        ]
        for name, rate, layout, frame in cases:
            with self.subTest(name):
                src = self.encode(name, rate, layout, "-c:a", "libopus", "-frame_duration", frame, "-f", "ogg")
                got = self.parse("opus", src)
                stream, durations, pts = self.probe(src)
                self.assertEqual(int(got["sample_rate"]), int(stream["sample_rate"]))
                self.assertEqual(int(got["channels"]), int(stream["channels"]))
                self.assertEqual(int(got["input_sample_rate"]), rate)
                self.assertEqual(int(got["pre_skip"]), -pts[0])
                self.assertEqual(got["identical"], "1")
                ours = [int(d) for d in got["durations"].split(",")]
                self.assertEqual(len(ours), len(durations))
                # The last packet's duration is cut to the end of the stream by its granule position.
                self.assertEqual(ours[:-1], durations[:-1])
                self.assertGreaterEqual(ours[-1], durations[-1])
                self.assertEqual(ours[0], int(float(frame) * 48))

    def test_g711_tables(self):
        codes = self.path("codes.raw")
        with open(codes, "wb") as f:
            f.write(bytes(range(256)))
        for law in ("mulaw", "alaw"):
            with self.subTest(law):
                want = self.path(law + "_ffmpeg.raw")
                self.ffmpeg("-f", law, "-ar", "8000", "-ac", "1", "-i", codes, "-f", "s16be", want)
                got = self.path(law + "_ours.raw")
                self.run_cmd([tool("audio_headers"), law, codes, got])
                with open(want, "rb") as a, open(got, "rb") as b:
                    want_bytes, got_bytes = a.read(), b.read()
                self.assertEqual(len(want_bytes), 512)
                self.assertEqual(got_bytes, want_bytes)

    def test_truncated_streams_fail_cleanly(self):
        cases = [
            ("adts", "cut.aac", ["-c:a", "aac", "-f", "adts"], b"invalid frame length"),
            ("loas", "cut.loas", ["-c:a", "aac", "-f", "latm"], b"buffer is too short"),
        ]
        for kind, name, codec, error in cases:
            with self.subTest(name):
                src = self.encode(name, 48000, "stereo", *codec)
                with open(src, "rb") as f:
                    data = f.read()
                with open(src, "wb") as f:
                    f.write(data[:-5])
                res = self.run_cmd([tool("audio_headers"), kind, src, self.path("out")], check=False)
                self.assertEqual(res.returncode, 1)
                self.assertIn(error, res.stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()
