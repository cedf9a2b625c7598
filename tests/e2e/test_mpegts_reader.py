"""The MPEG-TS reader (tools/ts_read) against ffprobe: transport streams that
ffmpeg writes (H.264 with AAC, AAC in LATM, Opus, AC-3, E-AC-3, MP2, H.265)
must give the access units, timestamps and unit sizes that ffprobe reports;
the same streams after junk, with packets cut short or with a second program
must still be read, with the damage reported; and what our writer
(tools/ts_write) writes must read back exactly, for every codec."""

import json
import random

from harness import E2ETestCase, require, tool

DURATION = "0.5"  # seconds of media per stream
SINE = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={DURATION}"]
TESTSRC = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={DURATION}"]
X264 = ["-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p"]
X265 = ["-c:v", "libx265", "-x265-params", "bframes=2:keyint=10:log-level=error", "-pix_fmt", "yuv420p"]

# ffmpeg-made streams: the codecs of ts_read, and ffmpeg's arguments. Six
# channels give AC-3 and E-AC-3 frames large enough to go one per PES.
FFMPEG_STREAMS = {
    "h264_aac": (["h264", "aac"], [*TESTSRC, *SINE, *X264, "-c:a", "aac"]),
    "latm": (["latm"], [*SINE, "-c:a", "aac", "-mpegts_flags", "latm"]),
    "opus": (["opus"], [*SINE, "-ac", "2", "-c:a", "libopus"]),
    "ac3": (["ac3"], [*SINE, "-ac", "6", "-c:a", "ac3"]),
    "eac3": (["eac3"], [*SINE, "-ac", "6", "-c:a", "eac3"]),
    "mp2": (["mp2"], [*SINE, "-ac", "2", "-c:a", "mp2"]),
    "hevc": (["h265"], [*TESTSRC, *X265]),
}
CODEC_NAMES = {"h264": "h264", "h265": "hevc", "aac": "aac", "latm": "aac_latm", "opus": "opus",
               "ac3": "ac3", "eac3": "eac3", "mp2": "mp2"}
VIDEO = {"h264", "h265"}
# Bytes that ffprobe's packets carry in front of the unit we deliver.
HEADER = {"aac": 7, "latm": 3}  # ADTS header, LOAS header


class Read:
    """What ts_read printed."""

    def __init__(self, text: str):
        self.tracks: dict[int, list[str]] = {}  # PID -> codec and parameters
        self.pes: dict[int, list[tuple[int, int, tuple[int, ...]]]] = {}  # PID -> (pts, dts, unit sizes)
        self.errors: list[str] = []
        self.end = None
        for line in text.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "track":
                f = rest.split()
                self.tracks[int(f[0])] = f[1:]
            elif kind == "pes":
                pid, pts, dts, sizes = rest.split()
                units = () if sizes == "-" else tuple(int(s) for s in sizes.split(","))
                self.pes.setdefault(int(pid), []).append((int(pts), int(dts), units))
            elif kind == "error":
                self.errors.append(rest)
            elif kind == "end":
                self.end = rest


class MPEGTSReaderTest(E2ETestCase):
    def ts(self, name: str) -> str:
        codecs, args = FFMPEG_STREAMS[name]
        out = self.path(f"{name}.ts")
        self.ffmpeg(*args, "-f", "mpegts", out)
        return out

    def read(self, path: str, *args: str) -> Read:
        res = self.run_cmd([tool("ts_read"), *args, path])
        r = Read(res.stdout.decode())
        self.assertEqual(r.end, "EOF")
        return r

    def probe(self, path: str) -> tuple[list[dict], dict[int, list[dict]]]:
        """ffprobe's streams and its packets by PID."""
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_streams", "-show_entries",
                            "packet=stream_index,pts,dts,size", "-of", "json", path])
        data = json.loads(res.stdout)
        pids = {s["index"]: int(s["id"], 16) for s in data["streams"]}
        packets: dict[int, list[dict]] = {}
        for p in data["packets"]:
            packets.setdefault(pids[p["stream_index"]], []).append(p)
        return data["streams"], packets

    def check_track(self, codec: str, ours: list[tuple], probed: list[dict]) -> None:
        """Our PES of one track against ffprobe's packets of it."""
        if codec in VIDEO:
            # One access unit per PES, as ffprobe splits them.
            self.assertEqual([(pts, dts) for pts, dts, _ in ours],
                             [(int(p["pts"]), int(p["dts"])) for p in probed])
            return
        # Audio: ffprobe's parsers split each PES into its frames; the PES's
        # timestamp is that of its first frame.
        units = [u for _, _, sizes in ours for u in sizes]
        self.assertEqual(len(units), len(probed))
        self.assertEqual([u + HEADER.get(codec, 0) for u in units], [int(p["size"]) for p in probed])
        first = 0
        for pts, dts, sizes in ours:
            self.assertEqual(pts, dts)
            self.assertEqual(pts, int(probed[first]["pts"]))
            first += len(sizes)

    def check_against_probe(self, path: str, r: Read, want_codecs: list[str]) -> None:
        streams, packets = self.probe(path)
        self.assertEqual(sorted(codec for codec, *_ in r.tracks.values()), sorted(want_codecs))
        for s in streams:
            pid = int(s["id"], 16)
            codec, *params = r.tracks[pid]
            with self.subTest(codec):
                self.assertEqual(s["codec_name"], CODEC_NAMES[codec])
                if codec in ("aac", "ac3", "eac3"):
                    self.assertEqual([int(x) for x in params], [int(s["sample_rate"]), int(s["channels"])])
                elif codec == "opus":
                    self.assertEqual(int(params[0]), int(s["channels"]))
                self.check_track(codec, r.pes[pid], packets[pid])

    def test_ffmpeg_streams(self):
        for name, (codecs, _) in FFMPEG_STREAMS.items():
            with self.subTest(name):
                path = self.ts(name)
                r = self.read(path)
                self.assertEqual(r.errors, [])
                self.check_against_probe(path, r, codecs)
                if name == "h264_aac":  # reads of a few bytes at a time give the same
                    self.assertEqual(self.read(path, "--chunk", "7").pes, r.pes)

    def test_damaged_streams(self):
        path = self.ts("h264_aac")
        clean = self.read(path)
        with open(path, "rb") as f:
            data = f.read()
        rnd = random.Random(7)

        # Junk in front: skipped once, then everything as before.
        junk = bytes(rnd.choice([b for b in range(256) if b != 0x47]) for _ in range(100))
        with open(self.path("junk.ts"), "wb") as f:
            f.write(junk + data)
        r = self.read(self.path("junk.ts"))
        self.assertEqual(r.errors, ["skipped 100 bytes"])
        self.assertEqual(r.pes, clean.pes)

        # Packets cut short: the reader resynchronises, reports what it lost
        # and delivers the rest as it was.
        packets = [data[i:i + 188] for i in range(0, len(data), 188)]
        cuts = (10, 25, 40)
        for i in cuts:
            packets[i] = packets[i][:100]
        with open(self.path("cut.ts"), "wb") as f:
            f.write(b"".join(packets))
        r = self.read(self.path("cut.ts"))
        self.assertEqual(r.tracks, clean.tracks)
        self.assertTrue(any(e.startswith("skipped ") for e in r.errors), r.errors)
        self.assertTrue(any(e.startswith("packets lost on PID ") for e in r.errors), r.errors)
        lost = changed = 0
        for pid, pes in clean.pes.items():
            got = r.pes.get(pid, [])
            # Damage at the end of a PES cannot always be seen: a unit may
            # come through with other bytes.
            changed += len([g for g in got if g not in pes])
            lost += len(pes) - len(got)
        self.assertLessEqual(changed, len(cuts))
        self.assertGreater(lost, 0)
        self.assertLessEqual(lost, 3 * len(cuts))

        # A second program: the tracks of the first PMT met are read, the
        # other program's PES are reported.
        two = self.path("two.ts")
        self.ffmpeg(*TESTSRC, *SINE, "-map", "0:v", "-map", "1:a", *X264, "-c:a", "aac",
                    "-program", "title=one:st=0", "-program", "title=two:st=1", "-f", "mpegts", two)
        r = self.read(two)
        streams, packets = self.probe(two)
        self.assertEqual(list(r.tracks), [256])
        self.check_track("h264", r.pes[256], packets[256])
        self.assertTrue(r.errors)
        self.assertEqual(set(r.errors), {"received data from undeclared track with PID 257"})

        # ffmpeg packs small (E-)AC-3 frames (stereo: 768 bytes) several to a
        # PES; each frame comes out on its own, with its own time.
        for codec in ("ac3", "eac3"):
            with self.subTest(f"{codec} stereo"):
                stereo = self.path(f"{codec}_stereo.ts")
                self.ffmpeg(*SINE, "-ac", "2", "-c:a", codec, "-f", "mpegts", stereo)
                r = self.read(stereo)
                self.assertEqual(r.errors, [])
                streams, packets = self.probe(stereo)
                pid = int(streams[0]["id"], 16)
                self.assertEqual(len(r.pes[pid]), len(packets[pid]))
                self.assertEqual([pts for pts, _, _ in r.pes[pid]], [int(p["pts"]) for p in packets[pid]])

    def test_writer_round_trip(self):
        """Our writer's streams of every codec read back as written."""
        es = {}
        for codec in ("h264", "h265"):
            ref = self.path(f"ref_{codec}.ts")
            self.ffmpeg(*TESTSRC, *(X264 if codec == "h264" else X265), "-f", "mpegts", ref)
            bsf = "h264_metadata" if codec == "h264" else "hevc_metadata"
            es[codec] = self.path(f"v.{codec}")
            self.ffmpeg("-i", ref, "-c", "copy", "-bsf:v", f"{bsf}=aud=insert",
                        "-f", "h264" if codec == "h264" else "hevc", es[codec])
            _, packets = self.probe(ref)
            times = self.path(f"{codec}.times")
            with open(times, "w", encoding="utf-8") as f:
                for p in packets[256]:
                    f.write(f"{p['pts']} {p['dts']}\n")
            es[codec] += ":" + times
        audio_args = {"aac": ["-c:a", "aac", "-f", "adts"], "latm": ["-c:a", "aac", "-f", "latm"],
                      "opus": ["-ac", "2", "-c:a", "libopus", "-f", "ogg"],
                      "ac3": ["-ac", "6", "-c:a", "ac3", "-f", "ac3"],
                      "eac3": ["-ac", "2", "-c:a", "eac3", "-f", "eac3"],
                      "mp2": ["-ac", "2", "-c:a", "mp2", "-f", "mp2"]}
        for codec, args in audio_args.items():
            es[codec] = self.path(f"a.{codec}")
            self.ffmpeg(*SINE, *args, es[codec])
        es["latm"] += ":48000"
        specs = [f"{c}:{p}" for c, p in es.items()] + ["klv:5", "klvsync:5"]
        out = self.path("all.ts")
        res = self.run_cmd([tool("ts_write"), out, *specs])
        pids: dict[int, str] = {}
        written: dict[str, list[tuple]] = {}
        for line in res.stdout.decode().splitlines():
            f = line.split()
            if f[0] == "track":
                pids[int(f[1])] = f[2]
            else:
                written.setdefault(f[0], []).append(tuple(int(x) for x in f[1:]))

        r = self.read(out)
        self.assertEqual(r.errors, [])
        self.assertEqual({pid: t[0] for pid, t in r.tracks.items()}, pids)
        for pid, codec in pids.items():
            with self.subTest(codec):
                got = [(pts, dts, sum(sizes), len(sizes)) for pts, dts, sizes in r.pes[pid]]
                want = written[codec]
                if codec == "h264":
                    # ts_write hands over ffmpeg's delimiter (2 bytes), which
                    # the reader leaves out.
                    want = [(pts, dts, size - 2, n - 1) for pts, dts, size, n in want]
                if codec == "klv":
                    # Asynchronous KLV has no timestamps: the reader gives it
                    # the last PTS of the stream.
                    got = [g[2:] for g in got]
                    want = [w[2:] for w in want]
                self.assertEqual(got, want)


if __name__ == "__main__":
    import unittest
    unittest.main()
