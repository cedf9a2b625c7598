"""The MPEG-TS writer against ffprobe and ffmpeg: elementary streams that
ffmpeg encodes (H.264 and H.265 with B-frames, AAC in ADTS and LATM, Opus,
AC-3, E-AC-3, MP2) plus synthetic KLV are written into transport streams by
our writer (tools/ts_write). ffprobe must find every track with the right
codec and our timestamps, and ffmpeg must decode the audio and video without
a warning. The packet layer is checked independently here as well: sync
bytes, continuity counters, section CRCs and PCRs that run ahead of the DTS."""

import json
import re

from harness import E2ETestCase, require, tool

DURATION = "0.5"  # seconds of media per stream
START = 90000  # the tool's first audio and KLV timestamp

CODEC_NAMES = {
    "h264": "h264", "h265": "hevc", "aac": "aac", "latm": "aac_latm", "opus": "opus",
    "ac3": "ac3", "eac3": "eac3", "mp2": "mp2", "klv": "klv", "klvsync": "klv",
}
AUDIO = {"aac", "latm", "opus", "ac3", "eac3", "mp2"}


def mpeg2_crc(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def hashes(framemd5: list[str]) -> list[str]:
    """The MD5 column of framemd5 lines (timestamps differ between containers)."""
    return [line.rsplit(",", 1)[1].strip() for line in framemd5]


class MPEGTSWriterTest(E2ETestCase):
    def media(self, name: str, *args: str) -> str:
        out = self.path(name)
        self.ffmpeg(*args, out)
        return out

    def video(self, codec: str) -> tuple[str, str]:
        """An Annex B stream with access-unit delimiters and its "pts dts"
        lines, taken from a transport stream that ffmpeg writes."""
        encoder = {"h264": ["-c:v", "libx264", "-bf", "2", "-g", "10"],
                   "h265": ["-c:v", "libx265", "-x265-params", "bframes=2:keyint=10:log-level=error"]}[codec]
        ref = self.media(f"ref_{codec}.ts", "-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={DURATION}",
                         *encoder, "-pix_fmt", "yuv420p", "-f", "mpegts")
        bsf = "h264_metadata" if codec == "h264" else "hevc_metadata"
        es = self.media(f"v.{codec}", "-i", ref, "-c", "copy", "-bsf:v", f"{bsf}=aud=insert",
                        "-f", "h264" if codec == "h264" else "hevc")
        packets = self.probe_packets(ref)[0]
        times = self.path(f"{codec}.times")
        with open(times, "w", encoding="utf-8") as f:
            for p in packets:
                f.write(f"{p['pts']} {p['dts']}\n")
        return es, times

    def audio(self, codec: str) -> str:
        source = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={DURATION}"]
        args = {
            "aac": ["-c:a", "aac", "-f", "adts"],
            "latm": ["-c:a", "aac", "-f", "latm"],
            "opus": ["-ac", "2", "-c:a", "libopus", "-f", "ogg"],
            "ac3": ["-ac", "6", "-c:a", "ac3", "-f", "ac3"],
            "eac3": ["-ac", "2", "-c:a", "eac3", "-f", "eac3"],
            "mp2": ["-ac", "2", "-c:a", "mp2", "-f", "mp2"],
        }[codec]
        return self.media(f"a.{codec}", *source, *args)

    def write(self, name: str, specs: list[str]) -> tuple[str, dict[str, int], dict[str, list[tuple]]]:
        """Runs the tool; returns the file, the PID of each codec and the PES
        it wrote per codec as (pts, dts, size, frames)."""
        out = self.path(name)
        res = self.run_cmd([tool("ts_write"), out, *specs])
        pids: dict[str, int] = {}
        pes: dict[str, list[tuple]] = {}
        for line in res.stdout.decode().splitlines():
            f = line.split()
            if f[0] == "track":
                pids[f[2]] = int(f[1])
            else:
                pes.setdefault(f[0], []).append(tuple(int(x) for x in f[1:]))
        return out, pids, pes

    def probe_packets(self, path: str) -> dict[int, list[dict]]:
        require("ffprobe")
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts,dts,size",
                            "-of", "json", path])
        out: dict[int, list[dict]] = {}
        for p in json.loads(res.stdout)["packets"]:
            out.setdefault(p["stream_index"], []).append(p)
        return out

    def probe_streams(self, path: str) -> list[dict]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_streams", "-of", "json", path])
        return json.loads(res.stdout)["streams"]

    def check_decodes_cleanly(self, path: str, async_klv: int | None = None) -> None:
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-v", "warning", "-i", path,
                            "-map", "0:v?", "-map", "0:a?", "-f", "null", "-"])
        expected = [
            # ffmpeg notes once per KLV track that it has no decoder for it,
            r"Unsupported codec with id \d+ for input stream \d+",
            # and that asynchronous KLV, which carries no timestamps, has no start time.
            rf"\[mpegts @ 0x[0-9a-f]+\] start time for stream {async_klv} is not set in estimate_timings_from_pts",
        ]
        lines = [line for line in res.stderr.decode(errors="replace").splitlines()
                 if not any(re.fullmatch(e, line) for e in expected)]
        self.assertEqual(lines, [])

    def check_packets(self, path: str) -> dict:
        """Independent checks of the packet layer; returns a summary."""
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data) % 188, 0)
        cc: dict[int, int] = {}
        sections: dict[int, bytes] = {}
        summary = {"pat": 0, "pmt": 0, "pcrs": [], "pcr_pid": None, "dts_after_pcr": []}
        pending_pcr = None
        for off in range(0, len(data), 188):
            p = data[off:off + 188]
            self.assertEqual(p[0], 0x47)
            pid = ((p[1] & 0x1F) << 8) | p[2]
            pusi = bool(p[1] & 0x40)
            afc = (p[3] >> 4) & 3
            self.assertIn(afc, (1, 3))
            if pid in cc:
                self.assertEqual(p[3] & 0xF, (cc[pid] + 1) & 0xF, f"continuity of PID {pid}")
            cc[pid] = p[3] & 0xF
            pos = 4
            if afc == 3:
                length = p[4]
                if length > 0 and p[5] & 0x10:
                    b = p[6:12]
                    base = (b[0] << 25) | (b[1] << 17) | (b[2] << 9) | (b[3] << 1) | (b[4] >> 7)
                    summary["pcrs"].append((pid, base))
                    pending_pcr = base
                pos = 5 + length
            payload = p[pos:]
            if pid in (0, 0x1000):
                if pusi:
                    self.assertEqual(payload[0], 0)  # pointer field
                    sections[pid] = payload[1:]
                else:
                    sections[pid] += payload
                body = sections[pid]
                if len(body) >= 3:
                    total = 3 + (((body[1] & 0x0F) << 8) | body[2])
                    if len(body) >= total:
                        self.assertEqual(mpeg2_crc(body[:total]), 0, f"section CRC on PID {pid}")
                        if pid == 0:
                            summary["pat"] += 1
                        else:
                            summary["pmt"] += 1
                            summary["pcr_pid"] = ((body[8] & 0x1F) << 8) | body[9]
            elif pusi and pending_pcr is not None and pid == summary["pcr_pid"]:
                flags = payload[7] >> 6
                if flags in (2, 3):
                    t = payload[14:19] if flags == 3 else payload[9:14]
                    dts = ((t[0] >> 1) & 7) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1
                    summary["dts_after_pcr"].append(dts - pending_pcr)
                pending_pcr = None
        self.assertGreater(summary["pat"], 0)
        self.assertGreater(summary["pmt"], 0)
        for pid, _ in summary["pcrs"]:
            self.assertEqual(pid, summary["pcr_pid"])
        bases = [b for _, b in summary["pcrs"]]
        self.assertEqual(bases, sorted(bases))
        self.assertTrue(summary["dts_after_pcr"])
        self.assertEqual(set(summary["dts_after_pcr"]), {9000})
        return summary

    def check_against_probe(self, path: str, pids: dict[str, int], pes: dict[str, list[tuple]]) -> None:
        streams = self.probe_streams(path)
        self.assertEqual(len(streams), len(pids))
        packets = self.probe_packets(path)
        for s in streams:
            codec = next(c for c, pid in pids.items() if pid == int(s["id"], 16))
            with self.subTest(codec):
                self.assertEqual(s["codec_name"], CODEC_NAMES[codec])
                got = packets[s["index"]]
                ours = pes[codec]
                if codec in ("h264", "h265"):
                    self.assertEqual([(int(p["pts"]), int(p["dts"])) for p in got],
                                     [(pts, dts) for pts, dts, _, _ in ours])
                elif codec in AUDIO:
                    # The parsers split each PES into its frames.
                    self.assertEqual(len(got), sum(frames for _, _, _, frames in ours))
                    got_pts = {int(p["pts"]) for p in got}
                    for pts, _, _, _ in ours:
                        self.assertIn(pts, got_pts)
                    self.assertEqual(int(got[0]["pts"]), START)
                elif codec == "klvsync":
                    self.assertEqual([int(p["pts"]) for p in got], [pts for pts, _, _, _ in ours])
                    for p, (_, _, size, _) in zip(got, ours):
                        if size <= 65535:
                            self.assertEqual(int(p["size"]), size)
                        else:
                            # ffmpeg drops only the first cell header of a unit split into cells.
                            self.assertEqual(int(p["size"]), size + 5)
                else:  # asynchronous KLV: no timestamps
                    self.assertEqual([int(p["size"]) for p in got], [size for _, _, size, _ in ours])
                    self.assertTrue(all("pts" not in p for p in got))

    def test_all_codecs_in_one_stream(self):
        h264, t264 = self.video("h264")
        h265, t265 = self.video("h265")
        specs = [f"h264:{h264}:{t264}", f"h265:{h265}:{t265}", f"latm:{self.audio('latm')}:48000"]
        specs += [f"{c}:{self.audio(c)}" for c in ("aac", "opus", "ac3", "eac3", "mp2")]
        specs += ["klv:5", "klvsync:5"]
        path, pids, pes = self.write("all.ts", specs)
        self.assertEqual(sorted(pids.values()), list(range(256, 266)))
        self.check_against_probe(path, pids, pes)
        self.check_decodes_cleanly(path, async_klv=8)
        summary = self.check_packets(path)
        # The first unit written (LATM, by argument order at the earliest
        # DTS) leads: its PES carry the PCRs and force the tables each time.
        self.assertEqual(summary["pcr_pid"], pids["latm"])
        self.assertEqual(summary["pat"], len(pes["latm"]))
        streams = {int(s["id"], 16): s for s in self.probe_streams(path)}
        self.assertEqual(int(streams[pids["ac3"]]["channels"]), 6)
        self.assertEqual(int(streams[pids["opus"]]["channels"]), 2)

    def test_video_leading(self):
        for codec in ("h264", "h265"):
            with self.subTest(codec):
                es, times = self.video(codec)
                path, pids, pes = self.write(f"{codec}.ts", [f"{codec}:{es}:{times}"])
                self.check_against_probe(path, pids, pes)
                self.check_decodes_cleanly(path)
                summary = self.check_packets(path)
                self.assertEqual(summary["pcr_pid"], 256)
                # A PCR on the 1st PES, then every 3rd, and on every random
                # access unit (every 10 frames here).
                self.assertGreaterEqual(len(summary["pcrs"]), len(pes[codec]) // 3)
                want = hashes(self.framemd5(self.path(f"ref_{codec}.ts")))
                self.assertEqual(len(want), len(pes[codec]))
                self.assertEqual(hashes(self.framemd5(path)), want)

    def test_audio_only(self):
        for codec in ("ac3", "opus"):
            with self.subTest(codec):
                path, pids, pes = self.write(f"{codec}.ts", [f"{codec}:{self.audio(codec)}"])
                self.check_against_probe(path, pids, pes)
                self.check_decodes_cleanly(path)
                summary = self.check_packets(path)
                n = len(pes[codec])
                self.assertEqual(summary["pat"], n)  # tables ahead of every PES
                self.assertEqual(len(summary["pcrs"]), (n + 2) // 3)  # 1st, 4th, 7th ...
                if codec == "ac3":  # (Ogg applies Opus's pre-skip, MPEG-TS carries none)
                    want = hashes(self.framemd5(self.path(f"a.{codec}"), media="a"))
                    self.assertEqual(hashes(self.framemd5(path, media="a")), want)


if __name__ == "__main__":
    import unittest
    unittest.main()
