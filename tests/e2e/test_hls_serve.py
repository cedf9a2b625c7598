"""The HLS muxer served over HTTP, against ffmpeg and curl.

The hls_serve tool serves one muxer through a small HTTP server of its own
(the tool's, adapted to the muxer's Request and Response), fed at real-time
pace from an ffmpeg-made MPEG-TS file (H.264 and AAC).

- ffmpeg reads http://127.0.0.1:PORT/index.m3u8 for 10 s of each variant into
  an MP4 file with both streams.
- Low latency, with curl: a reload with the preload hint's _HLS_msn and
  _HLS_part returns once that part exists and lists it; the hinted part,
  asked for before it exists, returns its bytes; _HLS_msn two ahead,
  _HLS_part alone and a non-number give 400; a client that hangs up while
  waiting leaves no waiter behind; closing the muxer answers waiting
  requests 404. Nothing is timed: the tool reports its waiters.
"""

import json
import os
import queue
import re
import subprocess
import threading
import time
import unittest
import urllib.request

from harness import E2ETestCase, require, tool


class Server:
    """The hls_serve tool, its output lines and its commands."""

    def __init__(self, test: E2ETestCase, variant: str, src: str) -> None:
        self.proc = test.start([tool("hls_serve"), variant, src], stdin=subprocess.PIPE)
        self.lines: "queue.Queue[str]" = queue.Queue()
        self.seen: list[str] = []  # lines read but not expected yet
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.expect("listening").split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def _read(self) -> None:
        for raw in self.proc.stdout:
            self.lines.put(raw.decode().rstrip("\n"))

    def expect(self, prefix: str, timeout: float = 60) -> str:
        """The first line beginning with prefix, among those not expected yet."""
        for i, line in enumerate(self.seen):
            if line.startswith(prefix):
                return self.seen.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line
            self.seen.append(line)

    def command(self, line: str, reply: str) -> None:
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        self.expect(reply)

    def quit(self) -> None:
        self.proc.stdin.write(b"quit\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def curl(url: str, *extra: str, timeout: float = 60) -> tuple[int, bytes]:
    res = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *extra, url],
                         stdout=subprocess.PIPE, timeout=timeout, check=True)
    body, _, code = res.stdout.rpartition(b"\n")
    return int(code), body


class HLSServeTest(E2ETestCase):
    def make_source(self) -> str:
        path = self.path("src.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "60", "-c:v", "libx264", "-preset", "ultrafast",
                    "-g", "25", "-c:a", "aac", path)
        return path

    def test_ffmpeg_reads_every_variant(self) -> None:
        require("ffmpeg", "ffprobe", "curl")
        src = self.make_source()
        for variant in ("mpegts", "fmp4", "lowLatency"):
            with self.subTest(variant=variant):
                server = Server(self, variant, src)
                if variant == "lowLatency":
                    # ffmpeg starts three segments before the live end: wait
                    # (a blocking reload) until four segments (IDs 7 to 10)
                    # put the gaps of the start behind; 503 means "ask again".
                    while curl(server.base + "/video1_stream.m3u8?_HLS_msn=11")[0] == 503:
                        pass
                out = self.path(f"{variant}.mp4")
                self.ffmpeg("-i", server.base + "/index.m3u8", "-t", "10", "-c", "copy", out, timeout=120)
                probe = json.loads(self.run_cmd(["ffprobe", "-v", "error", "-show_entries",
                                                 "stream=codec_type:format=duration", "-of", "json", out]).stdout)
                self.assertEqual(sorted(s["codec_type"] for s in probe["streams"]), ["audio", "video"])
                self.assertAlmostEqual(float(probe["format"]["duration"]), 10, delta=0.5)
                server.quit()

    def test_blocking_reloads(self) -> None:
        require("curl", "ffmpeg")
        src = self.make_source()
        server = Server(self, "lowLatency", src)
        url = server.base + "/video1_stream.m3u8"
        code, _ = curl(server.base + "/index.m3u8")  # waits for the first content
        self.assertEqual(code, 200)

        _, text = curl(url)
        text = text.decode()
        sequence = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
        msn = sequence + text.count("#EXTINF")
        lines = text.splitlines()
        last_uri = max(i for i, line in enumerate(lines) if line and not line.startswith("#"))
        part = sum(1 for line in lines[last_uri + 1:] if line.startswith("#EXT-X-PART:"))
        hint = re.search(r'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="([^"]+)"', text).group(1)

        hinted = {}
        fetch = threading.Thread(target=lambda: hinted.update(result=curl(f"{server.base}/{hint}")))
        fetch.start()
        code, body = curl(f"{url}?_HLS_msn={msn}&_HLS_part={part}&k=v")
        self.assertEqual(code, 200)
        self.assertIn(f'URI="{hint}?k=v"', body.decode())
        fetch.join()
        code, body = hinted["result"]
        self.assertEqual(code, 200)
        self.assertEqual(body[4:8], b"moof")

        # Waiting requests: the feed pauses so that nothing satisfies them
        # (and the playlist stands still for the refused requests, which are
        # relative to its last segment).
        server.command("pause", "pause ok")
        _, text = curl(url)
        text = text.decode()
        ahead = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1)) + text.count("#EXTINF") + 1
        for query in (f"_HLS_msn={ahead + 1}", "_HLS_part=1", "_HLS_msn=abc"):
            with self.subTest(query=query):
                self.assertEqual(curl(f"{url}?{query}")[0], 400)
        waiting = f"/video1_stream.m3u8?_HLS_msn={ahead}"
        client = subprocess.Popen(["curl", "-s", "-o", "/dev/null", server.base + waiting])
        server.command("waiters 1", "waiters ok")
        client.kill()
        client.wait()
        server.command("nowaiters", "nowaiters ok")
        server.expect(f"done {waiting} 0")  # ended without an answer

        result = {}
        waiter = threading.Thread(target=lambda: result.update(code=curl(server.base + waiting)[0]))
        waiter.start()
        server.command("waiters 1", "waiters ok")
        server.command("close", "closed")
        waiter.join()
        self.assertEqual(result["code"], 404)
        server.quit()


if __name__ == "__main__":
    unittest.main()
