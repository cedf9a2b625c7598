"""The HLS client's downloads against ffmpeg's HLS muxer served by Python's
http.server (tests/e2e/hls_server.py).

The hls_client tool runs the library's client with a test processor that
prints each segment it is handed (its size and SHA-256) and consumes them at
about real-time speed; the server logs what it served. A live output must
start three segments from the end, follow the reloads, hand every segment in
order and, once the processor stops pulling for a while, end with "playback
is too late"; an on-demand output plays to "end of stream". A multivariant
output plays its highest variant with its audio rendition; a single-file
output behind a redirect is fetched by byte ranges, its URIs resolved
against the redirected URL. Broken origins end with their errors.
"""

import hashlib
import os
import re
import subprocess
import time
import unittest

from harness import E2ETestCase, require, tool
from hls_server import HLSServer

SOURCES = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
ENCODE = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "1"]


def uris(playlist: str) -> list[str]:
    return [line for line in playlist.splitlines() if line and not line.startswith("#")]


def listed_now(playlist: str) -> list[str]:
    with open(playlist, encoding="utf-8") as f:
        return uris(f.read())


def segment_number(uri: str) -> int:
    return int(re.search(r"(\d+)\.\w+$", uri).group(1))


class HLSClientDownloadTest(E2ETestCase):
    def serve(self, folder: str) -> HLSServer:
        server = HLSServer(folder)
        self.addCleanup(server.close)
        return server

    def client(self, url: str, *args: str, timeout: float = 90) -> list[str]:
        res = self.run_cmd([tool("hls_client"), *args, url], timeout=timeout)
        lines = res.stdout.decode().splitlines()
        self.assertTrue(lines and lines[-1].startswith("end "), lines[-5:])
        return lines

    def vod(self, name: str, *args: str) -> str:
        folder = self.path(name)
        os.makedirs(folder)
        self.ffmpeg(*SOURCES, "-t", "4.2", "-map", "0:v", "-map", "1:a", *ENCODE, "-hls_playlist_type", "vod",
                    *args, os.path.join(folder, "index.m3u8"))
        return folder

    def test_live(self) -> None:
        require("ffmpeg")
        for kind in ("mpegts", "fmp4"):
            with self.subTest(kind=kind):
                folder = self.path("live_" + kind)
                os.makedirs(folder)
                self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", *SOURCES, "-t", "60",
                            "-map", "0:v", "-map", "1:a", *ENCODE, "-hls_list_size", "6",
                            "-hls_flags", "delete_segments+program_date_time", "-hls_segment_type", kind,
                            os.path.join(folder, "index.m3u8")])
                playlist = os.path.join(folder, "index.m3u8")
                deadline = time.monotonic() + 30
                while True:
                    self.assertLess(time.monotonic(), deadline, "ffmpeg wrote no playlist")
                    if os.path.exists(playlist):
                        with open(playlist, encoding="utf-8") as f:
                            if len(uris(f.read())) >= 6:
                                break
                    time.sleep(0.1)
                server = self.serve(folder)
                # About real time, then a pause until the segment the client
                # wants next is still listed but more than 3 segments behind
                # the end.
                client = self.start([tool("hls_client"), "--segments", "--pace", "1.05", "--pause-after", "5",
                                     "--max-distance", "3", server.url("/index.m3u8")],
                                    stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
                lines = []
                for raw in client.stdout:
                    lines.append(raw.decode().rstrip("\n"))
                    if lines[-1] == "paused":
                        break
                self.assertEqual(lines[-1:], ["paused"], lines[-5:])
                # Five segments handed, and the downloader holds the sixth:
                # the seventh is the one it looks for once the pause ends.
                first = next(segment_number(l) for l in lines
                             if l.startswith("segment-request ") and not l.endswith("/init.mp4"))
                wanted = first + 6
                deadline = time.monotonic() + 60
                while max(map(segment_number, listed_now(playlist)), default=0) < wanted - 1 + 4:
                    self.assertLess(time.monotonic(), deadline, "ffmpeg stopped writing segments")
                    time.sleep(0.1)
                client.stdin.write(b"go\n")
                client.stdin.close()
                lines += client.stdout.read().decode().splitlines()
                self.assertEqual(client.wait(timeout=60), 0)
                self.assertEqual(lines[-1], "end playback is too late")

                served = server.served()
                first_playlist = next(s.text for s in served if s.path == "/index.m3u8")
                listed = uris(first_playlist)
                requested = [l.split()[1] for l in lines if l.startswith("segment-request ")]
                names = [r.rsplit("/", 1)[1] for r in requested]
                if kind == "fmp4":
                    self.assertEqual(names[0], "init.mp4")
                    self.assertTrue(any(l.startswith("init main ") for l in lines))
                    names = names[1:]
                # Three segments from the end of the first playlist, then one after the other.
                self.assertEqual(names[0], listed[-3])
                numbers = [int(re.search(r"(\d+)\.\w+$", n).group(1)) for n in names]
                self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
                self.assertGreaterEqual(len(numbers), 6)
                # Every segment reached the processor, in order, as served.
                got = [l.split()[2:] for l in lines if l.startswith("segment main ")]
                by_path = {s.path: [str(s.size), s.sha256] for s in served if s.status == 200}
                want = [by_path["/" + n] for n in names]
                self.assertEqual(got, want[:len(got)])
                self.assertGreaterEqual(len(got), len(want) - 2)

    def test_on_demand(self) -> None:
        require("ffmpeg")
        folder = self.vod("vod")
        server = self.serve(folder)
        lines = self.client(server.url("/index.m3u8"), "--segments", "--pace", "0")
        self.assertEqual(lines[-1], "end end of stream")
        with open(os.path.join(folder, "index.m3u8"), encoding="utf-8") as f:
            listed = uris(f.read())
        got = [l.split()[2:] for l in lines if l.startswith("segment main ")]
        by_path = {s.path: [str(s.size), s.sha256] for s in server.served()}
        self.assertEqual(got, [by_path["/" + n] for n in listed])

    def test_multivariant(self) -> None:
        require("ffmpeg")
        folder = self.path("mv")
        os.makedirs(folder)
        self.ffmpeg(*SOURCES, "-t", "3.2", "-map", "0:v", "-map", "0:v", "-map", "1:a",
                    "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-b:v:0", "300k", "-b:v:1", "900k",
                    "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
                    "-master_pl_name", "master.m3u8",
                    "-var_stream_map", "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud",
                    os.path.join(folder, "out_%v.m3u8"))
        with open(os.path.join(folder, "master.m3u8"), encoding="utf-8") as f:
            master = f.read()
        server = self.serve(folder)
        lines = self.client(server.url("/master.m3u8"), "--segments", "--pace", "0")
        self.assertEqual(lines[-1], "end end of stream")
        streams = [l.split()[1].rsplit("/", 1)[1] for l in lines if l.startswith("stream ")]
        # The variant of 900 kbit/s and the audio rendition, each reloaded.
        bandwidths = [int(b) for b in re.findall(r"BANDWIDTH=(\d+)", master)]
        variants = [u for u in uris(master)]
        high = variants[bandwidths.index(max(bandwidths))]
        audio = re.search(r'#EXT-X-MEDIA:TYPE=AUDIO.*URI="([^"]+)"', master).group(1)
        self.assertEqual(set(streams), {high, audio})
        tracks = [l for l in lines if l.startswith("track ")]
        self.assertEqual(len(tracks), 2)
        self.assertTrue(tracks[1].endswith(" " + re.search(r'NAME="([^"]+)"', master).group(1)))
        for stream in ("main", re.search(r'NAME="([^"]+)"', master).group(1)):
            self.assertGreater(len([l for l in lines if l.startswith(f"segment {stream} ")]), 1)

    def test_single_file_behind_a_redirect(self) -> None:
        require("ffmpeg")
        folder = self.path("origin")
        os.makedirs(folder)
        real = self.vod("origin/real", "-hls_flags", "single_file")
        server = self.serve(folder)
        server.redirects["/redir/index.m3u8"] = "/real/index.m3u8"
        lines = self.client(server.url("/redir/index.m3u8"), "--segments", "--pace", "0")
        self.assertEqual(lines[-1], "end end of stream")
        with open(os.path.join(real, "index.m3u8"), encoding="utf-8") as f:
            playlist = f.read()
        ranges = [(int(m.group(2)), int(m.group(1)))
                  for m in re.finditer(r"#EXT-X-BYTERANGE:(\d+)@(\d+)", playlist)]
        self.assertGreater(len(ranges), 2)
        got = [(s.path, s.range) for s in server.served() if s.path.endswith(".ts")]
        self.assertEqual(got, [("/real/index.ts", f"bytes={a}-{a + n - 1}") for a, n in ranges])
        with open(os.path.join(real, "index.ts"), "rb") as f:
            data = f.read()
        want = [[str(n), hashlib.sha256(data[a:a + n]).hexdigest()] for a, n in ranges]
        self.assertEqual([l.split()[2:] for l in lines if l.startswith("segment main ")], want)

    def test_broken_origins(self) -> None:
        require("ffmpeg")
        folder = self.vod("broken")
        with open(os.path.join(folder, "index.m3u8"), encoding="utf-8") as f:
            listed = uris(f.read())
        os.remove(os.path.join(folder, listed[2]))
        server = self.serve(folder)
        server.fixed["/big.m3u8"] = (200, b"#EXTM3U\n" + b"#" * (1024 * 1024 + 1 - 8))
        server.fixed["/neither.m3u8"] = (200, b"<html>hello</html>\n")
        server.redirects["/loop.m3u8"] = "/loop.m3u8"
        cases = [
            ("/big.m3u8", "size exceeds maximum allowed", 0),
            ("/index.m3u8", "bad status code: 404", 2),
            ("/neither.m3u8", "EOF", 0),
            ("/loop.m3u8", "stopped after 10 redirects", 0),
        ]
        for path, err, segments in cases:
            with self.subTest(path=path):
                lines = self.client(server.url(path), "--segments", "--pace", "0")
                self.assertEqual(lines[-1], "end " + err)
                self.assertEqual(len([l for l in lines if l.startswith("segment main ")]), segments)


if __name__ == "__main__":
    unittest.main()
