"""The HLS client's units against ffprobe: ffmpeg's HLS muxer writes MPEG-TS
and fMP4 outputs with program date-times, Python's http.server serves them,
and the hls_client tool prints every unit the library's client delivers
(track, PTS, DTS, absolute time, size, pieces), paced in real time.

The units of each track must equal, in count, order and timestamps counted
from the first video DTS, the packets ffprobe reads from the same segments
(an MPEG-TS audio unit is one PES: its access units are ffprobe's packets,
the first at the unit's PTS; audio before the first video frame lies before
the timeline and is dropped). Absolute times follow the playlist's
date-times. The same holds for a live output, listed by the origin a
segment at a time as the client plays it (the segments compared are those
the client downloaded). An fMP4 audio rendition shares the video's
timeline, and a track of a codec the client does not deliver is left out.
"""

import datetime
import os
import re
import time
import unittest

from harness import E2ETestCase, require, tool
from hls_server import HLSServer

SOURCES = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]


def uris(playlist: str) -> list[str]:
    return [line for line in playlist.splitlines() if line and not line.startswith("#")]


def live_view(playlist: str, listed: int) -> str:
    """The first `listed` segments of a finished media playlist, as a live
    origin lists them: without the end of the list until every segment is
    listed."""
    lines = [l for l in playlist.splitlines() if l != "#EXT-X-ENDLIST"]
    first = next(i for i, l in enumerate(lines) if l.startswith(("#EXTINF", "#EXT-X-PROGRAM-DATE-TIME")))
    out, block, count, total = lines[:first], [], 0, len(uris(playlist))
    for line in lines[first:]:
        block.append(line)
        if line and not line.startswith("#"):
            if count == listed:
                break
            out += block
            block = []
            count += 1
    if count == total:
        out.append("#EXT-X-ENDLIST")
    return "\n".join(out) + "\n"


class HLSClientUnitsTest(E2ETestCase):
    def output(self, name: str, *args: str, playlist: str = "index.m3u8", seconds: str = "3.2") -> str:
        folder = self.path(name)
        os.makedirs(folder)
        self.ffmpeg(*SOURCES, "-t", seconds, "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                    "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", *args,
                    os.path.join(folder, playlist))
        return folder

    def play(self, folder: str, playlist: str = "index.m3u8",
             server: HLSServer | None = None) -> tuple[list[list[str]], dict[int, list]]:
        if server is None:
            server = HLSServer(folder)
            self.addCleanup(server.close)
        res = self.run_cmd([tool("hls_client"), server.url("/" + playlist)], timeout=60)
        self.segments_played = [s.path.lstrip("/") for s in server.served()
                                if not s.path.endswith(".m3u8") and "init" not in s.path]
        lines = res.stdout.decode().splitlines()
        self.assertEqual(lines[-1], "end end of stream")
        tracks = [l.split() for l in lines if l.startswith("track ")]
        units: dict[int, list] = {int(t[1]): [] for t in tracks}
        for l in lines:
            if l.startswith("unit "):
                _, i, pts, dts, ntp, size, count = l.split()
                units[int(i)].append((int(pts), int(dts), None if ntp == "-" else int(ntp), int(size), int(count)))
        return tracks, units

    def probe(self, path: str) -> dict[int, list[tuple[int, int]]]:
        # The timestamps as stored: edit lists are not applied.
        res = self.run_cmd(["ffprobe", "-v", "error", "-ignore_editlist", "1",
                            "-show_entries", "packet=stream_index,pts,dts", "-of", "csv=p=0", path])
        out: dict[int, list[tuple[int, int]]] = {}
        for line in res.stdout.decode().splitlines():
            fields = line.split(",")
            if len(fields) < 3:
                continue
            idx, pts, dts = fields[:3]
            out.setdefault(int(idx), []).append((int(pts), int(dts)))
        return out

    def joined(self, folder: str, playlist: str = "index.m3u8") -> str:
        """The played segments in one file (after the initialization section)."""
        with open(os.path.join(folder, playlist), encoding="utf-8") as f:
            text = f.read()
        names = list(self.segments_played)
        m = re.search(r'#EXT-X-MAP:URI="([^"]+)"', text)
        if m:
            names = [m.group(1)] + names
        out = os.path.join(folder, "joined" + os.path.splitext(names[-1])[1])
        with open(out, "wb") as w:
            for n in names:
                with open(os.path.join(folder, n), "rb") as r:
                    w.write(r.read())
        return out

    def dates(self, folder: str, playlist: str = "index.m3u8") -> list[float]:
        with open(os.path.join(folder, playlist), encoding="utf-8") as f:
            return [datetime.datetime.fromisoformat(d.replace("+0000", "+00:00")).timestamp()
                    for d in re.findall(r"#EXT-X-PROGRAM-DATE-TIME:(\S+)", f.read())]

    def check(self, folder: str, fmp4: bool, server: HLSServer | None = None) -> None:
        tracks, units = self.play(folder, server=server)
        self.assertEqual([t[2] for t in tracks], ["H264", "MPEG4Audio"])
        rate_v, rate_a = int(tracks[0][3]), int(tracks[1][3])
        packets = self.probe(self.joined(folder))
        video, audio = packets[0], packets[1]
        dts0 = video[0][1]
        self.assertEqual([(u[0], u[1]) for u in units[0]], [(p - dts0, d - dts0) for p, d in video])
        shift = dts0 * rate_a // rate_v
        want_audio = [p - shift for p, _ in audio]
        if fmp4:
            self.assertEqual([u[0] for u in units[1]], [p for p in want_audio if p >= 0])
        else:
            # One unit per PES: its access units are ffprobe's packets. A
            # PES that starts before the first video frame is dropped whole.
            i = want_audio.index(units[1][0][0])
            self.assertTrue(i == 0 or want_audio[0] < 0)
            starts = []
            for u in units[1]:
                starts.append(want_audio[i])
                i += u[4]
            self.assertEqual(i, len(want_audio))
            self.assertEqual([u[0] for u in units[1]], starts)
        # Absolute times follow the program date-times.
        with open(os.path.join(folder, "index.m3u8"), encoding="utf-8") as f:
            first = uris(f.read()).index(self.segments_played[0])
        date0 = self.dates(folder)[first]
        for pts, dts, ntp, _, _ in units[0]:
            self.assertIsNotNone(ntp)
            self.assertAlmostEqual(ntp / 1e9, date0 + dts / rate_v, delta=0.05)

    def test_mpegts(self) -> None:
        require("ffmpeg", "ffprobe")
        self.check(self.output("ts", "-c:a", "aac", "-hls_flags", "program_date_time"), fmp4=False)

    def test_fmp4(self) -> None:
        require("ffmpeg", "ffprobe")
        self.check(self.output("mp4", "-c:a", "aac", "-hls_segment_type", "fmp4",
                               "-hls_flags", "program_date_time"), fmp4=True)

    def test_live(self) -> None:
        # The origin lists ffmpeg's segments as a live origin would: three at
        # first (the client starts three behind the live edge), then, at each
        # reload, three beyond those the client has downloaded, and the end of
        # the list once all are listed. The client so plays a live playlist
        # that grows as it plays, at any pace of the machine.
        require("ffmpeg", "ffprobe")
        for name, extra in (("ts", []), ("mp4", ["-hls_segment_type", "fmp4"])):
            with self.subTest(name):
                folder = self.path("live_" + name)
                os.makedirs(folder)
                playlist = os.path.join(folder, "index.m3u8")
                self.ffmpeg(*SOURCES, "-t", "6", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                            "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                            "-hls_flags", "program_date_time", *extra, playlist)
                with open(playlist, encoding="utf-8") as f:
                    full = f.read()
                self.assertGreaterEqual(len(uris(full)), 5)
                server = HLSServer(folder)
                self.addCleanup(server.close)

                def listed(server=server, full=full) -> bytes:
                    downloaded = sum(1 for s in server.served() if s.path.lstrip("/") in uris(full))
                    return live_view(full, min(len(uris(full)), 3 + downloaded)).encode()

                server.dynamic["/index.m3u8"] = listed
                self.check(folder, fmp4=(name == "mp4"), server=server)
                # It did play live: the first playlists it read had no end.
                first = next(s for s in server.served() if s.path == "/index.m3u8")
                self.assertNotIn("#EXT-X-ENDLIST", first.text)

    def test_fmp4_audio_rendition(self) -> None:
        require("ffmpeg")
        folder = self.output("rend", "-map", "0:v", "-map", "1:a", "-c:a", "aac", "-hls_segment_type", "fmp4",
                             "-master_pl_name", "master.m3u8", "-var_stream_map", "v:0,agroup:aud a:0,agroup:aud",
                             playlist="out_%v.m3u8")
        tracks, units = self.play(folder, "master.m3u8")
        self.assertEqual([t[2] for t in tracks], ["H264", "MPEG4Audio"])
        self.assertGreater(len(units[0]), 50)
        self.assertGreater(len(units[1]), 50)
        # One timeline: both start near zero.
        self.assertEqual(units[0][0][1], 0)
        self.assertLess(units[1][0][0] / int(tracks[1][3]), 0.5)

    def test_fmp4_with_an_unsupported_track(self) -> None:
        require("ffmpeg")
        folder = self.output("mp3", "-map", "0:v", "-map", "1:a", "-map", "1:a", "-c:a:0", "aac",
                             "-c:a:1", "libmp3lame", "-hls_segment_type", "fmp4")
        tracks, units = self.play(folder)
        self.assertEqual([t[2] for t in tracks], ["H264", "MPEG4Audio"])
        self.assertGreater(len(units[0]), 50)
        self.assertGreater(len(units[1]), 50)


if __name__ == "__main__":
    unittest.main()
