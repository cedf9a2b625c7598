"""MPEG-TS into a stream and back out (tools/mpegts_convert): transport
streams that ffmpeg writes go through EnhancedReader and ToStream into a
stream and leave it through FromStream; ffprobe must describe the output with
the codecs, rates, channels and packet counts of the input, and ffmpeg must decode it
without a word, also when the input's timestamps cross the 33-bit wrap."""

import json

from harness import E2ETestCase, require, tool

SECONDS = "5"
SINE = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}"]
TESTSRC = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}"]
X264 = ["-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p"]
X265 = ["-c:v", "libx265", "-x265-params", "bframes=2:keyint=10:log-level=error", "-pix_fmt", "yuv420p"]

# name -> (the media labels of the stream, ffmpeg's arguments)
SOURCES = {
    "h264_aac": (["video H264", "audio MPEG-4 Audio"], [*TESTSRC, *SINE, *X264, "-c:a", "aac"]),
    "latm": (["audio MPEG-4 Audio LATM"], [*SINE, "-c:a", "aac", "-mpegts_flags", "latm"]),
    "h265_opus": (["video H265", "audio Opus"], [*TESTSRC, *SINE, *X265, "-ac", "2", "-c:a", "libopus"]),
    "mpeg2_mp2_ac3": (["video MPEG-1/2 Video", "audio MPEG-1/2 Audio", "audio AC3"],
                      [*TESTSRC, *SINE, "-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:v", "mpeg2video",
                       "-c:a:0", "mp2", "-c:a:1", "ac3", "-ac:a:1", "6"]),
}

# What must survive the round trip, per stream kind.
KEYS = {"video": ("codec_name", "width", "height", "r_frame_rate", "nb_read_packets"),
        "audio": ("codec_name", "sample_rate", "channels", "nb_read_packets")}


class MPEGTSConvertTest(E2ETestCase):
    def streams(self, path: str) -> list[dict]:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-count_packets", "-show_streams", "-of", "json", path])
        return [{k: s.get(k) for k in KEYS[s["codec_type"]]} | {"type": s["codec_type"]}
                for s in json.loads(res.stdout)["streams"] if s["codec_type"] in KEYS]

    def round_trip(self, name: str, *extra: str) -> None:
        labels, args = SOURCES[name]
        src, out = self.path(f"{name}.ts"), self.path(f"{name}.out.ts")
        self.ffmpeg(*args, *extra, "-f", "mpegts", src)
        res = self.run_cmd([tool("mpegts_convert"), src, out])
        lines = res.stdout.decode().splitlines()
        self.assertEqual([line[len("media "):] for line in lines if line.startswith("media ")], labels)
        self.assertIn("units some", lines)
        self.assertIn("decode_errors 0", lines)
        self.assertIn("end EOF", lines)
        self.assertEqual([line for line in lines if line.startswith(("reader ", "log "))], [])

        def key(s: dict) -> tuple:
            return (s["type"], s["codec_name"])

        self.assertEqual(sorted(self.streams(out), key=key), sorted(self.streams(src), key=key))
        require("ffmpeg")
        dec = self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"])
        self.assertEqual(dec.stderr.decode(), "")

    def test_round_trip(self) -> None:
        for name in SOURCES:
            with self.subTest(name):
                self.round_trip(name)

    def test_timestamps_crossing_the_wrap(self) -> None:
        # 95440 s is 3.7 s before 2^33 ticks of 90 kHz: the wrap falls inside.
        for name in ("h264_aac", "latm"):
            with self.subTest(name):
                self.round_trip(name, "-output_ts_offset", "95440")
