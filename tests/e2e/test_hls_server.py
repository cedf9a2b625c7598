"""The HLS server of the program, started from its YAML file, with ffmpeg
publishing H.264 and AAC over RTMP: hls.js in headless Chromium (driven by
playwright-core) plays the player page in the low-latency and the MPEG-TS
variants; curl with a cookie jar makes a blocking reload on the preload
hint; ffmpeg copies both streams of every variant; curl without a jar goes
through the cookie check, the sessions, the credentials of a protected path,
the CDN bearer and the pre-flight; a blocking reload on a stalled stream
ends with 503 while another path keeps playing."""

import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER = os.path.join(HERE, "browser")
CDN_SECRET = "cdn-bearer-secret"


class HLSServerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "curl")
        self.src = self.path("src.flv")
        # Longer than any check: where ffmpeg loops it, its own timestamps jump.
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100:frequency=440", "-t", "120", "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", "-g", "25", "-bf", "0", "-c:a", "aac", "-ac", "2",
                    "-f", "flv", self.src, timeout=300)

    def serve(self, variant: str, extra: str = "") -> None:
        self.rtmp_port = free_port()
        self.hls_port = free_port()
        conf = QUIET_CONF.replace("rtmp: no", f"rtmp: yes\nrtmpAddress: 127.0.0.1:{self.rtmp_port}")
        conf = conf.replace("hls: no", f"hls: yes\nhlsAddress: 127.0.0.1:{self.hls_port}\n"
                                       f"hlsVariant: {variant}\nhlsCDNSecret: {CDN_SECRET}")
        conf += extra + """\
authInternalUsers:
- user: any
  permissions:
  - action: publish
  - action: read
    path: "~^live/"
- user: viewer
  pass: secret
  permissions:
  - action: read
    path: secure
paths:
  all_others:
"""
        with open(self.path("velmlive.yml"), "w") as f:
            f.write(conf)
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        self.srv.wait_line(f"[HLS] started with listener on 127.0.0.1:{self.hls_port} (TCP/HTTP)")
        self.base = f"http://127.0.0.1:{self.hls_port}"

    def publish(self, path: str) -> subprocess.Popen:
        proc = self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", self.src, "-c", "copy",
                           "-f", "flv", f"rtmp://127.0.0.1:{self.rtmp_port}/{path}"])
        self.srv.wait_line(f"is publishing to path '{path}'")
        return proc

    def curl(self, *args: str, out: str | None = None, timeout: float = 60) -> tuple[int, dict, str]:
        """Status, headers (lower-case names) and body of one request; the
        body goes to `out` instead when given (then "" is returned for it)."""
        # Files of their own: requests may run in several threads.
        fd, head_path = tempfile.mkstemp(dir=self.tmp, suffix=".head")
        os.close(fd)
        body_path = out or head_path[:-5] + ".body"
        self.run_cmd(["curl", "-s", "--max-time", str(timeout), "-D", head_path, "-o", body_path, *args],
                     timeout=timeout + 10)
        with open(head_path, encoding="latin-1", newline="") as f:
            # The last answer's header (after redirects that -L followed).
            head = f.read().strip().split("\r\n\r\n")[-1]
        lines = head.split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        body = ""
        if out is None:
            with open(body_path, encoding="utf-8", errors="replace") as f:
                body = f.read()
        return status, headers, body

    def playlist(self, *args: str) -> str:
        """A playlist answered 200 (the first ones wait for the muxer's first
        segment)."""
        status, _, body = self.curl(*args)
        self.assertEqual(status, 200, body)
        self.assertTrue(body.startswith("#EXTM3U"), body)
        return body

    def ffmpeg_copy(self, seconds: int) -> list[str]:
        """ffmpeg reads the main playlist (cookie check and session on its
        own) and copies both streams; their codecs as ffprobe lists them."""
        out = self.path(f"out{seconds}.mp4")
        self.ffmpeg("-i", f"{self.base}/live/cam/index.m3u8", "-t", str(seconds), "-c", "copy", "-y", out)
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out])
        return sorted(res.stdout.decode().split())

    # ---- browser ----

    def test_browser_plays_the_player_page(self) -> None:
        require("chromium", "node")
        play = os.path.join(BROWSER, "play.js")
        self.assertTrue(os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/deps.sh")
        shots = os.path.join(os.path.dirname(os.environ.get("VELM_TOOLS", self.tmp)), "screenshots")
        os.makedirs(shots, exist_ok=True)
        for variant in ("lowLatency", "mpegts"):
            with self.subTest(variant):
                self.serve(variant)
                self.publish("live/cam")
                shot = os.path.join(shots, f"hls_player_{variant}.png")
                res = self.run_cmd(["node", play, f"{self.base}/live/cam/", "3", shot, "90"], timeout=150,
                                   check=False)
                out = res.stdout.decode(errors="replace")
                self.assertEqual(res.returncode, 0, out + res.stderr.decode(errors="replace")
                                 + self.srv.text()[-3000:])
                result = json.loads(out.strip().splitlines()[-1])
                self.assertGreaterEqual(result["last"] - result["first"], 3, result)
                self.assertEqual(result["message"], "", result)
                self.assertTrue(os.path.getsize(shot) > 0)
                # A path without stream: the page says so, and tries again.
                res = self.run_cmd(["node", play, f"{self.base}/live/none/", "0", self.path("none.png"), "60",
                                    "stream not found, retrying in some seconds"], timeout=120, check=False)
                self.assertEqual(res.returncode, 0, res.stdout.decode(errors="replace"))
                # Viewers of the page went through sessions of their own.
                self.srv.wait_line("[HLS] [session ")
                self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])

    # ---- low latency with a cookie jar ----

    def test_low_latency_blocking_reload_and_ffmpeg(self) -> None:
        self.serve("lowLatency")
        self.publish("live/cam")
        jar = self.path("cookies.txt")
        main = self.playlist("-L", "-c", jar, "-b", jar, f"{self.base}/live/cam/index.m3u8")
        uris = [line for line in main.splitlines() if line and not line.startswith("#")]
        self.assertTrue(uris, main)
        stream_url = urllib.parse.urljoin(f"{self.base}/live/cam/", uris[0])
        media = self.playlist("-c", jar, "-b", jar, stream_url)

        # The next part, named by the preload hint, asked for by a blocking
        # reload: the answer lists it.
        hint = re.search(r'#EXT-X-PRELOAD-HINT:TYPE=PART,URI="([^"]+)"', media)
        self.assertIsNotNone(hint, media)
        seq = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", media).group(1))
        lines = media.splitlines()
        complete = sum(1 for line in lines if line.startswith("#EXTINF"))
        last_inf = max((i for i, line in enumerate(lines) if line.startswith("#EXTINF")), default=-1)
        open_parts = sum(1 for line in lines[last_inf + 1:] if line.startswith("#EXT-X-PART:"))
        msn, part = seq + complete, open_parts
        sep = "&" if "?" in stream_url else "?"
        reload = self.playlist("-c", jar, "-b", jar, f"{stream_url}{sep}_HLS_msn={msn}&_HLS_part={part}")
        parts = re.findall(r'#EXT-X-PART:[^\n]*URI="([^"]+)"', reload)
        self.assertIn(hint.group(1), parts, reload)
        # The hinted part itself.
        status, _, _ = self.curl("-c", jar, "-b", jar, urllib.parse.urljoin(stream_url, hint.group(1)),
                                 out=self.path("part.mp4"))
        self.assertEqual(status, 200)

        self.assertEqual(self.ffmpeg_copy(10), ["aac", "h264"])

    def test_ffmpeg_reads_every_variant(self) -> None:
        for variant in ("mpegts", "fmp4"):
            with self.subTest(variant):
                self.serve(variant)
                self.publish("live/cam")
                self.assertEqual(self.ffmpeg_copy(4), ["aac", "h264"])
                self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])

    # ---- without a cookie jar ----

    def test_cookie_check_sessions_credentials_cdn(self) -> None:
        self.serve("mpegts")
        self.publish("live/cam")

        status, headers, _ = self.curl(f"{self.base}/live/cam/index.m3u8")
        self.assertEqual(status, 302)
        self.assertEqual(headers["location"], ["/live/cam/index.m3u8?cookieCheck=1"])
        self.assertIn("cookieCheck=1; HttpOnly; Secure; SameSite=None; Partitioned", headers["set-cookie"])

        main = self.playlist(f"{self.base}/live/cam/index.m3u8?cookieCheck=1")
        uris = [line for line in main.splitlines() if line and not line.startswith("#")]
        self.assertTrue(uris and all("session=" in u for u in uris), main)
        media = self.playlist(f"{self.base}/live/cam/{uris[0]}")
        segments = [line for line in media.splitlines() if line and not line.startswith("#")]
        self.assertTrue(segments and all("session=" in s for s in segments), media)
        # The newest segment: the oldest may slide out meanwhile.
        status, _, _ = self.curl(f"{self.base}/live/cam/{segments[-1]}", out=self.path("seg.ts"))
        self.assertEqual(status, 200)

        # A segment without its session.
        bare = segments[-1].split("?")[0]
        status, headers, body = self.curl(f"{self.base}/live/cam/{bare}")
        self.assertEqual(status, 401)
        self.assertEqual(json.loads(body), {"status": "error", "error": "session not found"})
        # The session of another path.
        status, _, _ = self.curl(f"{self.base}/live/other/{segments[-1]}")
        self.assertEqual(status, 401)

        # A protected path: the challenge without credentials, none with wrong ones.
        for url in (f"{self.base}/secure/index.m3u8?cookieCheck=1", f"{self.base}/secure/"):
            with self.subTest(url):
                status, headers, body = self.curl(url)
                self.assertEqual(status, 401, body)
                self.assertEqual(headers.get("www-authenticate"), ['Basic realm="relaynox"'])
                self.assertEqual(json.loads(body)["error"], "authentication error")
                status, headers, body = self.curl("-u", "viewer:wrong", url)
                self.assertEqual(status, 401, body)
                self.assertNotIn("www-authenticate", headers)
        status, _, body = self.curl("-u", "viewer:secret", f"{self.base}/secure/")
        self.assertEqual(status, 200, body)
        self.assertIn("hls.min.js", body)
        # Right credentials but no stream: the path manager's error.
        status, _, body = self.curl("-u", "viewer:secret", f"{self.base}/secure/index.m3u8?cookieCheck=1")
        self.assertEqual(status, 404, body)

        # The CDN: no cookie check, no session in the addresses, segments served.
        bearer = f"Authorization: Bearer {CDN_SECRET}"
        cdn_main = self.playlist("-H", bearer, f"{self.base}/live/cam/index.m3u8")
        self.assertNotIn("session=", cdn_main)
        cdn_uri = [line for line in cdn_main.splitlines() if line and not line.startswith("#")][0]
        cdn_media = self.playlist("-H", bearer, f"{self.base}/live/cam/{cdn_uri}")
        cdn_seg = [line for line in cdn_media.splitlines() if line and not line.startswith("#")][-1]
        status, _, _ = self.curl("-H", bearer, f"{self.base}/live/cam/{cdn_seg}", out=self.path("cdn.ts"))
        self.assertEqual(status, 200)
        status, _, _ = self.curl("-H", bearer + "x", f"{self.base}/live/cam/index.m3u8")
        self.assertEqual(status, 302)

        # Pre-flight.
        status, headers, _ = self.curl("-X", "OPTIONS", "-H", "Origin: http://example.test", "-H",
                                       "Access-Control-Request-Method: GET", f"{self.base}/live/cam/index.m3u8")
        self.assertEqual(status, 204)
        self.assertEqual(headers["access-control-allow-methods"], ["OPTIONS, GET"])
        self.assertEqual(headers["access-control-allow-headers"], ["Authorization, Range"])

        # The player page and its script.
        status, headers, body = self.curl(f"{self.base}/live/cam/")
        self.assertEqual((status, headers["content-type"]), (200, ["text/html"]))
        status, _, _ = self.curl(f"{self.base}/live/cam/hls.min.js", out=self.path("hls.min.js"))
        self.assertEqual(status, 200)
        self.assertEqual(os.path.getsize(self.path("hls.min.js")), 619692)
        self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])

    # ---- a stalled stream ----

    def test_blocking_reload_on_a_stalled_stream(self) -> None:
        # The stalled publisher is not dropped for silence while the
        # blocking reload waits (its limit is three target durations).
        self.serve("lowLatency", "readTimeout: 60s\n")
        stalled = self.publish("live/cam")
        self.publish("live/other")

        def stream_url(path: str) -> str:
            main = self.playlist(f"{self.base}/{path}/index.m3u8?cookieCheck=1")
            uri = [line for line in main.splitlines() if line and not line.startswith("#")][0]
            return f"{self.base}/{path}/{uri}"

        def next_msn(media: str) -> int:
            seq = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", media).group(1))
            return seq + sum(1 for line in media.splitlines() if line.startswith("#EXTINF"))

        cam = stream_url("live/cam")
        other = stream_url("live/other")
        self.playlist(cam)
        # The publisher of live/cam stops sending without leaving.
        os.kill(stalled.pid, signal.SIGSTOP)
        self.addCleanup(lambda: stalled.poll() is None and os.kill(stalled.pid, signal.SIGCONT))
        msn = next_msn(self.playlist(cam)) + 1

        answer = {}

        def blocking() -> None:
            answer["result"] = self.curl(f"{cam}&_HLS_msn={msn}")

        waiter = threading.Thread(target=blocking)
        waiter.start()
        # Meanwhile live/other goes on: each blocking reload for its next
        # segment is answered with a newer playlist.
        media = self.playlist(other)
        for _ in range(3):
            n = next_msn(media)
            media = self.playlist(f"{other}&_HLS_msn={n}")
            self.assertGreaterEqual(next_msn(media), n)
        waiter.join(timeout=120)
        self.assertFalse(waiter.is_alive())
        status, _, _ = answer["result"]
        self.assertEqual(status, 503)
        # The connection was freed: the server still answers, and other goes on.
        n = next_msn(media)
        self.assertGreaterEqual(next_msn(self.playlist(f"{other}&_HLS_msn={n + 1}")), n + 1)
        os.kill(stalled.pid, signal.SIGCONT)
        self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])
