"""Progressive MP4 files against ffmpeg and ffprobe.

ffmpeg writes tiny MP4 files with H.264 (with B-frames, so its first
samples precede the start of the presentation) and AAC (whose priming
samples do too, or which starts late); the pmp4_tool reads them with the
library's Presentation reader, and every sample (decode and presentation
time, duration, size, sync flag and payload) must be the packet that ffprobe
reads, with the moov after the mdat and in front of it (+faststart).

The tool then writes the samples again with the library's writer, shifting
tracks earlier and later: ffprobe must find the same packets (shifted as
asked), stream start times and durations that agree with the track headers
and the edit lists, and ffmpeg must decode the same frames.
"""

import hashlib
import json
import struct

from harness import E2ETestCase, require, tool

VIDEO = "testsrc2=size=160x120:rate=10"
AUDIO = "sine=frequency=440:sample_rate=48000"
ENCODE = ["-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "5", "-c:a", "aac"]

CONTAINERS = {b"moov", b"trak", b"edts", b"mdia"}


def boxes(data: bytes, start: int = 0, end: int | None = None, path: str = ""):
    """(path, payload) of every box down to the media headers."""
    end = len(data) if end is None else end
    while start + 8 <= end:
        size, kind = struct.unpack(">I4s", data[start:start + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[start + 8:start + 16])[0]
            header = 16
        elif size == 0:
            size = end - start
        name = path + "/" + kind.decode("latin1") if path else kind.decode("latin1")
        yield name, data[start + header:start + size]
        if kind in CONTAINERS:
            yield from boxes(data, start + header, start + size, name)
        start += size


def headers(path: str) -> dict:
    """Movie and track durations (movie time scale) and each track's edits."""
    with open(path, "rb") as f:
        data = f.read()
    out = {"tracks": []}
    for name, p in boxes(data):
        if name == "moov/mvhd":
            out["timescale"], out["duration"] = struct.unpack(">II", p[12:20])
        elif name == "moov/trak/tkhd":
            out["tracks"].append({"duration": struct.unpack(">I", p[20:24])[0], "edits": []})
        elif name == "moov/trak/edts/elst":
            version, count = p[0], struct.unpack(">I", p[4:8])[0]
            fmt, size = (">Iihh", 12) if version == 0 else (">Qqhh", 20)
            for i in range(count):
                duration, media_time, _, _ = struct.unpack(fmt, p[8 + i * size:8 + (i + 1) * size])
                out["tracks"][-1]["edits"].append((duration, media_time))
    return out


class PMP4Test(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")

    def make_sources(self, faststart_too: bool = True) -> dict[str, str]:
        """H.264 and AAC from time 0, and with the audio 0.25 s late; each
        with the moov at the end and, if asked, at the front."""
        paths = {}
        for name, audio_delay in (("plain", []), ("late-audio", ["-itsoffset", "0.25"])):
            for faststart in (False, True) if faststart_too else (False,):
                path = self.path(f"{name}{'-faststart' if faststart else ''}.mp4")
                self.ffmpeg("-f", "lavfi", "-i", VIDEO, *audio_delay, "-f", "lavfi", "-i", AUDIO, *ENCODE,
                            *(["-movflags", "+faststart"] if faststart else []), path)
                paths[path.rsplit("/", 1)[1][:-4]] = path
        return paths

    def packets(self, path: str, durations: bool = True) -> list[list[list]]:
        """ffprobe's packets per stream as [dts, pts, duration, size, key, md5].
        Without durations, the duration is None: ffmpeg takes the durations
        of a track with composition offsets (ctts, which the writer always
        writes) from elsewhere than the sample table, and the first audio
        packet of such a track has none at all."""
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_data_hash", "MD5", "-show_entries",
                            "packet=stream_index,pts,dts,duration,size,flags,data_hash", "-of", "json", path])
        streams: list[list[list]] = []
        for p in json.loads(res.stdout)["packets"]:
            while len(streams) <= p["stream_index"]:
                streams.append([])
            streams[p["stream_index"]].append([p["dts"], p["pts"], p["duration"] if durations else None, int(p["size"]),
                                               p["flags"].startswith("K"), p["data_hash"][4:]])
        return streams

    def ours(self, path: str) -> list[dict]:
        res = self.run_cmd([tool("pmp4_tool"), "read", path])
        tracks = [json.loads(line) for line in res.stdout.decode().splitlines()]
        for t in tracks:
            t["samples"] = [s[:5] + [hashlib.md5(bytes.fromhex(s[5])).hexdigest()] for s in t["samples"]]
        return tracks

    def streams(self, path: str) -> list[dict]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries",
                            "stream=start_time,duration,nb_frames:format=duration", "-of", "json", path])
        d = json.loads(res.stdout)
        return d["streams"], float(d["format"]["duration"])

    def test_reads_ffmpeg_files(self) -> None:
        for name, path in self.make_sources().items():
            with self.subTest(file=name):
                ours = self.ours(path)
                theirs = self.packets(path)
                self.assertEqual([t["codec"] for t in ours], ["h264", "aac"])
                self.assertEqual(len(ours), len(theirs))
                for track, packets in zip(ours, theirs):
                    self.assertEqual(track["samples"], packets, track["codec"])
                # B-frames and priming: the first samples precede the start.
                self.assertLess(ours[0]["time_offset"], 0)
                if name.startswith("late-audio"):
                    self.assertGreater(ours[1]["time_offset"], 0)

    def assert_consistent(self, path: str) -> None:
        """ffprobe's start time and duration of each stream end where the
        track header says; the edits add up to it; the movie lasts as long
        as its longest track."""
        h = headers(path)
        streams, format_duration = self.streams(path)
        self.assertEqual(h["timescale"], 1000)
        self.assertEqual(h["duration"], max(t["duration"] for t in h["tracks"]))
        self.assertAlmostEqual(format_duration, h["duration"] / 1000, delta=0.002)
        for s, t in zip(streams, h["tracks"]):
            self.assertAlmostEqual(float(s["start_time"]) + float(s["duration"]), t["duration"] / 1000,
                                   delta=0.002, msg=(s, t))
            self.assertAlmostEqual(sum(d for d, _ in t["edits"]), t["duration"], delta=1, msg=t)

    def test_writes_what_ffmpeg_plays(self) -> None:
        sources = self.make_sources(False)
        for name in ("plain", "late-audio"):
            with self.subTest(file=name):
                src = sources[name]
                out = self.path(f"{name}-copy.mp4")
                self.run_cmd([tool("pmp4_tool"), "copy", src, out])
                self.assertEqual(self.packets(out, False), self.packets(src, False))
                self.assertEqual(self.ours(out), self.ours(src))
                self.assert_consistent(out)
                src_streams, _ = self.streams(src)
                out_streams, _ = self.streams(out)
                for a, b in zip(src_streams, out_streams):
                    self.assertEqual(a["nb_frames"], b["nb_frames"])
                    self.assertAlmostEqual(float(a["start_time"]), float(b["start_time"]), delta=0.001)
                    self.assertAlmostEqual(float(a["duration"]), float(b["duration"]), delta=0.002)
                for media in ("v", "a"):
                    self.assertEqual(self.framemd5(out, media=media), self.framemd5(src, media=media), media)

    def test_shifted_tracks(self) -> None:
        """The video 0.5 s later (reordered frames after an empty edit) and
        the audio 50 ms earlier (more of it before the start)."""
        src = self.make_sources(False)["plain"]
        out = self.path("shifted.mp4")
        self.run_cmd([tool("pmp4_tool"), "copy", src, out, "1:5120", "2:-2400"])
        theirs = self.packets(src, False)
        shifted = [[[p[0] + shift, p[1] + shift, *p[2:]] for p in packets]
                   for packets, shift in zip(theirs, (5120, -2400))]
        self.assertEqual(self.packets(out, False), shifted)
        self.assert_consistent(out)
        h = headers(out)
        # An empty edit up to the first picture, then the media from it.
        self.assertEqual(h["tracks"][0]["edits"], [(500, -1), (1000, 2048)])
        self.assertEqual(h["tracks"][1]["edits"], [(950, 3424)])

        # The same pictures, each 0.5 s later.
        ours = [line.split(",") for line in self.framemd5(out)]
        original = [line.split(",") for line in self.framemd5(src)]
        self.assertEqual([int(o[1]) for o in ours], [int(o[1]) + 5 for o in original])  # time base 1/10
        self.assertEqual([o[5] for o in ours], [o[5] for o in original])
