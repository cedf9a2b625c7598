"""The Media over QUIC server of the program, started from a YAML file, with
real peers.

Our client (tools/moq_client) publishes H.264 and Opus objects taken from
an ffmpeg-made file for every draft; ffprobe and ffmpeg read the path over
RTSP. ffmpeg publishes over RTSP and our client reads the catalog and both
tracks natively (every draft) and over WebTransport: one subgroup of type
0x71 per object, of alias = the request id, in groups 0, 1, 2, ..., with
the stream's timestamps; the video decodes and remuxes into MPEG-TS that
ffprobe reads. curl checks the page server's routes, the control API lists
and kicks sessions, promtool checks the metrics, and a QUIC client that
offers no draft of ours is refused in its handshake."""

import base64
import hashlib
import json
import os
import re
import signal
import ssl
import subprocess
import time

from harness import (E2ETestCase, ServerProcess, free_port, free_tcp_udp_port, free_udp_pair, program, quiet_conf,
                     require, tool)

BROWSER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
VERSIONS = ["moqt-16", "moqt-17", "moqt-18", "moqt-19"]
CATALOG = {
    "version": 1,
    "tracks": [
        {"name": "0", "packaging": "loc", "isLive": True, "codec": "avc3.42c01e"},
        {"name": "1", "packaging": "loc", "isLive": True, "codec": "opus", "samplerate": 48000, "channels": 2},
    ],
}


def split_annexb(data: bytes) -> list[bytes]:
    """The NAL units of an Annex B access unit."""
    units = []
    for part in re.split(b"\x00\x00\x01", data):
        part = part.rstrip(b"\x00")
        if part:
            units.append(part)
    return units


def framemd5(path: str) -> list[tuple[str, str]]:
    """The (stream, hash) of every frame of a framemd5 file."""
    out = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                fields = [x.strip() for x in line.split(",")]
                out.append((fields[0], fields[-1]))
    return out


def hexdump_bytes(dump: str) -> bytes:
    """The bytes of ffprobe's data dump ("00000000: 0000 0001 0910 ...  ascii")."""
    out = bytearray()
    for line in dump.splitlines():
        _, _, rest = line.partition(": ")
        out += bytes.fromhex(rest[:39].replace(" ", ""))
    return bytes(out)


class MoQServerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "curl")
        self.rtsp_port = free_port()
        self.api_port = free_port()
        self.metrics_port = free_port()
        self.http_port = free_tcp_udp_port()
        self.moq_port = free_port("udp")
        rtp = free_udp_pair()
        # Anybody reads and publishes cam... and live; other paths ask for
        # credentials.
        permissions = [{"action": a, "path": "~^(cam.*|live)$"} for a in ("read", "publish")]
        conf = {**quiet_conf(),
                "logLevel": "debug",
                "rtsp": True,
                "rtspAddress": f"127.0.0.1:{self.rtsp_port}",
                "rtpAddress": f"127.0.0.1:{rtp}",
                "rtcpAddress": f"127.0.0.1:{rtp + 1}",
                "rtspTransports": ["tcp"],
                "api": True,
                "apiAddress": f"127.0.0.1:{self.api_port}",
                "metrics": True,
                "metricsAddress": f"127.0.0.1:{self.metrics_port}",
                "moq": True,
                "moqHTTP2Address": f"127.0.0.1:{self.http_port}",
                "moqHTTP3Address": f"127.0.0.1:{self.http_port}",
                "moqQUICAddress": f"127.0.0.1:{self.moq_port}",
                "authInternalUsers": [{"user": "any", "ips": [],
                                       "permissions": permissions + [{"action": "api"}, {"action": "metrics"}]}],
                "paths": {"all_others": {}}}
        conf_path = self.path("velmlive.yml")
        with open(conf_path, "w", encoding="utf-8") as f:
            json.dump(conf, f)  # JSON is YAML
        self.srv = ServerProcess(self, [program(), conf_path])
        self.srv.wait_line(f"[MoQ] started with listeners on 127.0.0.1:{self.http_port} (TCP/HTTP2), "
                           f"127.0.0.1:{self.http_port} (UDP/HTTP3), 127.0.0.1:{self.moq_port} (UDP/QUIC)")
        # The native listener's certificate: the pair the server made in its
        # working folder.
        with open(self.path("auto.crt"), encoding="ascii") as f:
            self.fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        self.wt_fingerprint = self.curl(f"/x/fingerprint")[1]

    def server_log(self) -> str:
        return self.srv.text()

    def wait_log(self, pattern: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.server_log()):
            self.assertLess(time.monotonic(), deadline, f"no {pattern!r} in:\n{self.server_log()[-6000:]}")
            self.assertIsNone(self.srv.proc.poll(), self.server_log()[-6000:])
            time.sleep(0.1)

    def curl(self, target: str, *args: str) -> tuple[int, str, str]:
        """Status, body and response header of a request to the page server."""
        res = self.run_cmd(["curl", "-sk", "-D", "-", "-o", self.path("body"), "-w", "%{http_code}", "--max-time",
                            "30", *args, f"https://127.0.0.1:{self.http_port}{target}"], timeout=60)
        out = res.stdout.decode(errors="replace")
        with open(self.path("body"), encoding="utf-8", errors="replace") as f:
            body = f.read()
        return int(out[-3:]), body, out[:-3]

    def api(self, method: str, target: str) -> tuple[int, str]:
        res = self.run_cmd(["curl", "-s", "-X", method, "-w", "\n%{http_code}", "--max-time", "30",
                            f"http://127.0.0.1:{self.api_port}/v3{target}"], timeout=60)
        body, _, code = res.stdout.decode(errors="replace").rpartition("\n")
        return int(code), body

    def make_clip(self, seconds: int = 4, name: str = "clip.ts") -> str:
        """H.264 (a key frame a second, no B-frames) at 30 frames a second,
        and Opus."""
        clip = self.path(name)
        self.run_cmd(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                      "-c:v", "libx264", "-profile:v", "baseline", "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p",
                      "-c:a", "libopus", "-ac", "2", "-f", "mpegts", clip])
        return clip

    def video_hashes(self, clip: str) -> set[str]:
        """The hash of every decoded picture of the clip."""
        out = self.path("source.md5")
        self.run_cmd(["ffmpeg", "-v", "error", "-i", clip, "-map", "0:v", "-f", "framemd5", out])
        return {h for _, h in framemd5(out)}

    def assert_pictures_of(self, source: set[str], hashes: list[str], least: int) -> None:
        """From the first picture that decodes as the source's, every picture
        is one of the source's, bit for bit: nothing was lost or damaged on
        the way (a reader that joins between key frames may first show
        pictures without their references)."""
        start = next((i for i, h in enumerate(hashes) if h in source), len(hashes))
        pictures = hashes[start:]
        self.assertGreaterEqual(len(pictures), least, f"{len(hashes)} pictures, the first of the source at {start}")
        damaged = [i for i, h in enumerate(pictures) if h not in source]
        self.assertEqual(damaged, [], "pictures that differ from the source's")

    def frames_file(self, clip: str) -> str:
        """The clip's packets as the publishing tool reads them: track, key,
        presentation time in the track's clock, and the payload (H.264 with
        each NAL unit after its length)."""
        probe = self.run_cmd(["ffprobe", "-v", "error", "-show_packets", "-show_data", "-show_streams",
                              "-of", "json", clip]).stdout
        info = json.loads(probe)
        kinds = {s["index"]: s["codec_name"] for s in info["streams"]}
        records = []
        for p in info["packets"]:
            kind = kinds[p["stream_index"]]
            data = hexdump_bytes(p["data"])
            pts = int(p["pts"])
            if kind == "h264":
                nalus = [n for n in split_annexb(data) if n[0] & 0x1F != 9]  # no access unit delimiters
                payload = b"".join(len(n).to_bytes(4, "big") + n for n in nalus)
                records.append((0, "K" in p["flags"], pts, payload))
            elif kind == "opus":
                records.append((1, True, pts * 48000 // 90000, data))
        records.sort(key=lambda r: r[2] if r[0] == 0 else r[2] * 90000 // 48000)
        out = self.path("frames.bin")
        with open(out, "wb") as f:
            for track, key, pts, payload in records:
                f.write(bytes([track, 1 if key else 0]) + pts.to_bytes(8, "big", signed=True)
                        + len(payload).to_bytes(4, "big") + payload)
        return out

    def test_publish_every_version_and_read_over_rtsp(self) -> None:
        clip = self.make_clip()
        source = self.video_hashes(clip)
        frames = self.frames_file(clip)
        catalog = self.path("catalog.json")
        with open(catalog, "w", encoding="utf-8") as f:
            json.dump(CATALOG, f)
        for version in VERSIONS:
            with self.subTest(version=version):
                path = f"cam{version[-2:]}"
                pub = self.start([tool("moq_client"), "publish", f"moqt://127.0.0.1:{self.moq_port}/{path}",
                                  self.fingerprint, version, catalog, frames], stdin=subprocess.PIPE)
                self.wait_log(rf"\[path {path}\] stream is available and online, 2 tracks \(H264, Opus\)")
                url = f"rtsp://127.0.0.1:{self.rtsp_port}/{path}"
                probe = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                                      "-of", "json", url], timeout=60).stdout
                codecs = sorted(s["codec_name"] for s in json.loads(probe)["streams"])
                self.assertEqual(codecs, ["h264", "opus"])
                # The reader joins between key frames: its copy starts at the
                # first key frame (ffmpeg drops what comes before it), so that
                # the decoder must find every reference it needs.
                copy = self.path(f"{path}.ts")
                res = self.run_cmd(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "3",
                                    "-c", "copy", "-f", "mpegts", copy], timeout=60)
                # ffmpeg probes the stream by decoding its first pictures, and
                # those ahead of the reader's first key frame lack their
                # references (which its decoder reports in one of these
                # ways); the pictures themselves are checked below.
                probing = ("Missing reference picture", "decode_slice_header error", "no frame!",
                           "Last message repeated")
                errors = [line for line in res.stderr.decode(errors="replace").splitlines()
                          if not any(p in line for p in probing)]
                self.assertEqual(errors, [])
                md5 = self.path(f"{path}.md5")
                res = self.run_cmd(["ffmpeg", "-v", "error", "-i", copy, "-fps_mode", "passthrough",
                                    "-f", "framemd5", md5], timeout=60)
                self.assertEqual(res.stderr.decode(errors="replace").strip(), "")
                got = framemd5(md5)
                self.assert_pictures_of(source, [h for s, h in got if s == "0"], 45)
                # Opus packets of 20 ms.
                self.assertGreaterEqual(len([h for s, h in got if s == "1"]), 75)
                pub.stdin.close()
                self.assertEqual(pub.wait(timeout=60), 0, pub.stderr.read().decode(errors="replace"))
                self.wait_log(rf"\[path {path}\] destroyed")
        log = self.server_log()
        self.assertNotIn("ERR", log)

    def test_read_a_path_published_over_rtsp(self) -> None:
        # Long enough for every draft's reader: a loop would bend the
        # timestamps where it starts over.
        clip = self.make_clip(60)
        source = self.video_hashes(clip)
        url = f"rtsp://127.0.0.1:{self.rtsp_port}/live"
        self.start(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                    "-f", "rtsp", "-rtsp_transport", "tcp", url], stdin=subprocess.DEVNULL)
        self.wait_log(r"\[path live\] stream is available and online, 2 tracks \(H264, Opus\)")
        native = [(v, f"moqt://127.0.0.1:{self.moq_port}/live", self.fingerprint) for v in VERSIONS]
        webtransport = [("moqt-19", f"https://127.0.0.1:{self.http_port}/live/moq", self.wt_fingerprint),
                        ("moqt-16", f"https://127.0.0.1:{self.http_port}/live", self.wt_fingerprint)]
        for version, reader_url, fingerprint in native + webtransport:
            with self.subTest(url=reader_url, version=version):
                out = self.path(f"{version}-{reader_url.partition(':')[0]}")
                os.mkdir(out)
                self.run_cmd([tool("moq_client"), "subscribe", reader_url, fingerprint, version, out, "40"],
                             timeout=120)
                with open(os.path.join(out, "catalog.json"), encoding="utf-8") as f:
                    tracks = json.load(f)["tracks"]
                self.assertEqual([t["codec"] for t in tracks], ["avc3.640028", "opus"])
                with open(os.path.join(out, "objects.json"), encoding="utf-8") as f:
                    objects = json.load(f)
                for track, alias, step in ((0, 2, 3000), (1, 3, 960)):
                    mine = sorted((o for o in objects if o["track"] == track), key=lambda o: o["group"])
                    self.assertGreater(len(mine), 10)
                    self.assertEqual({o["type"] for o in mine}, {0x71})
                    self.assertEqual({o["alias"] for o in mine}, {alias})
                    self.assertEqual([o["group"] for o in mine], list(range(len(mine))))
                    # The stream's times: one frame (30 a second) or one
                    # Opus packet (20 ms) apart, give or take the rounding
                    # of the publisher's clock into RTP's.
                    gaps = [b["timestamp"] - a["timestamp"] for a, b in zip(mine, mine[1:])]
                    self.assertTrue(all(abs(g - step) <= 1 for g in gaps), (track, gaps))
                    self.assertLessEqual(abs(mine[-1]["timestamp"] - mine[0]["timestamp"] - step * (len(mine) - 1)),
                                         1)
                # The track starts at a key frame: every picture decodes as
                # the source's.
                video_md5 = os.path.join(out, "video.md5")
                res = self.run_cmd(["ffmpeg", "-v", "error", "-f", "h264", "-i", os.path.join(out, "video.h264"),
                                    "-fps_mode", "passthrough", "-f", "framemd5", video_md5])
                self.assertEqual(res.stderr.decode(errors="replace").strip(), "")
                hashes = [h for _, h in framemd5(video_md5)]
                self.assertGreaterEqual(len(hashes), 40)
                self.assertEqual([i for i, h in enumerate(hashes) if h not in source], [])
                # And as MPEG-TS.
                ts = os.path.join(out, "video.ts")
                self.run_cmd(["ffmpeg", "-v", "error", "-f", "h264", "-i", os.path.join(out, "video.h264"),
                              "-c", "copy", "-f", "mpegts", ts])
                probe = self.run_cmd(["ffprobe", "-v", "error", "-show_streams", "-of", "json", ts]).stdout
                self.assertEqual([st["codec_name"] for st in json.loads(probe)["streams"]], ["h264"])
        # Whichever of the session's tasks sees the reader's close first names it.
        self.wait_log(r"closed: (SUBSCRIBE catalog stream closed|AcceptUniStream returned|AcceptStream returned)")
        log = self.server_log()
        for version in VERSIONS:
            self.assertIn(f"is reading from path live", log)
        self.assertNotIn("ERR", log)

    def test_page_server(self) -> None:
        # The folder redirect, the pages with their access check.
        status, _, header = self.curl("/live/cam?user=x")
        self.assertEqual(status, 302)
        self.assertIn("location: /live/cam/?user=x", header.lower())
        status, _, header = self.curl("//evil.example/a/../b", "--path-as-is")
        self.assertEqual(status, 302)
        self.assertIn("location: /evil.example/b/", header.lower())
        for target, http2 in (("/cam/", False), ("/cam/publish", False), ("/cam/", True)):
            with self.subTest(target=target, http2=http2):
                status, body, header = self.curl(target, *(["--http2"] if http2 else ["--http1.1"]))
                self.assertEqual(status, 200)
                self.assertRegex(header, r"(?im)^content-type: text/html")
                self.assertIn("<html>", body)
                self.assertTrue(header.startswith("HTTP/2" if http2 else "HTTP/1.1"), header)
        for target in ("/sec/", "/sec/publish"):
            with self.subTest(target=target):
                status, body, header = self.curl(target)
                self.assertEqual(status, 401)
                self.assertIn('www-authenticate: Basic realm="relaynox"', header.lower().replace("basic", "Basic"))
                self.assertEqual(json.loads(body), {"status": "error", "error": "authentication error"})
        # The scripts, under any prefix.
        for target in ("/reader.js", "/cam/publisher.js"):
            status, _, header = self.curl(target)
            self.assertEqual(status, 200)
            self.assertRegex(header, r"(?im)^cache-control: max-age=3600")
            self.assertRegex(header, r"(?im)^content-type: application/javascript")
        # The fingerprint of the WebTransport certificate, under any prefix.
        status, plain, _ = self.curl("/fingerprint")
        self.assertEqual(status, 200)
        self.assertRegex(plain, r"^[0-9a-f]{64}$")
        self.assertEqual(plain, self.wt_fingerprint)
        # The mirror splits at the first ":".
        token = base64.b64encode(b"me:a:b").decode()
        status, body, _ = self.curl("/x/authmirror", "-H", f"Authorization: Basic {token}")
        self.assertEqual((status, json.loads(body)), (200, {"user": "me", "pass": "a:b"}))
        for header, error in ((None, "missing basic auth header"),
                              ("Basic " + base64.b64encode(b"nocolon").decode(),
                               "invalid basic auth header: missing colon")):
            status, body, _ = self.curl("/x/authmirror", *(["-H", f"Authorization: {header}"] if header else []))
            self.assertEqual((status, json.loads(body)), (400, {"status": "error", "error": error}))
        status, body, _ = self.curl("/x/authmirror", "-H", "Authorization: Basic !!!")
        self.assertEqual(status, 400)
        self.assertTrue(json.loads(body)["error"].startswith("invalid basic auth header: "), body)
        # Nothing else.
        for target, args in (("/favicon.ico", []), ("/", []), ("/cam/", ["-X", "POST"])):
            status, body, _ = self.curl(target, *args)
            self.assertEqual((status, body), (404, "404 page not found"), target)
        status, _, header = self.curl("/cam/", "-X", "OPTIONS", "-H", "Access-Control-Request-Method: GET",
                                      "-H", "Origin: https://example.com")
        self.assertEqual(status, 204)
        self.assertRegex(header, r"(?im)^access-control-allow-methods: OPTIONS, GET, POST")

    def test_chromium_webtransport(self) -> None:
        require("chromium", "node", "openssl")
        # The page server's certificate, trusted by its key's hash alone.
        pubkey = self.run_cmd(["openssl", "x509", "-in", self.path("auto.crt"), "-pubkey", "-noout"]).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pubkey, capture_output=True,
                             check=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        base = f"https://127.0.0.1:{self.http_port}/cam"
        res = self.run_cmd(["node", os.path.join(BROWSER, "moq_webtransport.js"), base, base + "/moq", spki],
                           timeout=120)
        seen = json.loads(res.stdout.decode().strip().splitlines()[-1])
        self.assertNotIn("error", seen, seen)
        self.assertEqual(seen["fingerprint"], self.wt_fingerprint)
        self.assertEqual(seen["protocol"], "moqt-19")
        # SETUP, the message type 0x2F000000 as a four-byte variable-length
        # integer.
        self.assertEqual(seen["setup"], "af000000")
        self.assertNotEqual(seen["bare"], "ready")
        # Answered 400 (with "missing WT-Available-Protocols header"), as
        # the log shows the response.
        self.wait_log(r"\[s->c\] HTTP/1.1 400 Bad Request")
        self.wait_log(r"\[session \w+\] closed: ")

    def test_sessions_in_the_api_and_metrics_and_shutdown(self) -> None:
        require("promtool", "gtlsclient")
        clip = self.make_clip(60)
        self.start(["ffmpeg", "-v", "error", "-re", "-i", clip, "-c", "copy",
                    "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.rtsp_port}/live"],
                   stdin=subprocess.DEVNULL)
        self.wait_log(r"\[path live\] stream is available and online")
        catalog = self.path("catalog.json")
        with open(catalog, "w", encoding="utf-8") as f:
            json.dump(CATALOG, f)
        frames = self.frames_file(self.make_clip(2, "short.ts"))
        # A publisher over WebTransport and a native reader.
        pub = self.start([tool("moq_client"), "publish", f"https://127.0.0.1:{self.http_port}/cam2/moq",
                          self.wt_fingerprint, "moqt-18", catalog, frames], stdin=subprocess.PIPE)
        self.wait_log(r"\[path cam2\] stream is available and online, 2 tracks \(H264, Opus\)")
        probe = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json",
                              f"rtsp://127.0.0.1:{self.rtsp_port}/cam2"], timeout=60).stdout
        self.assertEqual(sorted(st["codec_name"] for st in json.loads(probe)["streams"]), ["h264", "opus"])
        out = self.path("reader")
        os.mkdir(out)
        reader = self.start([tool("moq_client"), "subscribe", f"moqt://127.0.0.1:{self.moq_port}/live",
                             self.fingerprint, "moqt-17", out, "100000"], stdin=subprocess.DEVNULL)
        self.wait_log(r"is reading from path live")

        status, body = self.api("GET", "/moq/sessions/list")
        self.assertEqual(status, 200, body)
        items = {i["state"]: i for i in json.loads(body)["items"]}
        self.assertEqual(set(items), {"read", "publish"}, body)
        self.assertEqual((items["read"]["transport"], items["read"]["version"], items["read"]["path"]),
                         ("quic", "moqt-17", "live"))
        self.assertEqual((items["publish"]["transport"], items["publish"]["version"], items["publish"]["path"]),
                         ("webtransport", "moqt-18", "cam2"))
        reader_id = items["read"]["id"]
        status, body = self.api("GET", f"/moq/sessions/get/{reader_id}")
        self.assertEqual((status, json.loads(body)["id"]), (200, reader_id))

        metrics = self.run_cmd(["curl", "-s", "--max-time", "30",
                                f"http://127.0.0.1:{self.metrics_port}/metrics"]).stdout
        self.assertIn(b'moq_sessions{id="' + reader_id.encode(), metrics)
        check = subprocess.run(["promtool", "check", "metrics"], input=metrics, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60, check=False)
        remarks = check.stdout.decode(errors="replace")
        # 0: clean, 3: the lint remarks this exposition format draws by
        # design (no help text, camelCase tag names); 1: it did not parse.
        self.assertIn(check.returncode, (0, 3), remarks)
        for line in remarks.splitlines():
            self.assertRegex(line, r"no help text|should be written in 'snake_case'|abbreviated units|base unit")

        # A QUIC client that offers no draft of ours is refused in its
        # handshake; the sessions go on.
        refused = self.run_cmd(["timeout", "30", "gtlsclient", "--exit-on-all-streams-close",
                                "127.0.0.1", str(self.moq_port)], check=False, timeout=60)
        # TLS alert 120, no_application_protocol.
        self.assertIn("CONNECTION_CLOSE(0x1c) error_code=CRYPTO_ERROR(0x178)",
                      (refused.stdout + refused.stderr).decode(errors="replace"))
        self.assertIsNone(reader.poll())

        status, body = self.api("POST", f"/moq/sessions/kick/{reader_id}")
        self.assertEqual(status, 200, body)
        self.wait_log(rf"\[session {reader_id[:8]}\] closed: terminated")
        status, body = self.api("POST", f"/moq/sessions/kick/{reader_id}")
        self.assertEqual((status, json.loads(body)["error"]), (404, "session not found"))

        # Shutdown ends the publisher's session first.
        self.assertEqual(self.srv.stop(signal.SIGTERM), 0, self.server_log()[-3000:])
        log = self.server_log()
        closed = log.index("[MoQ] closed") if "[MoQ] closed" in log else len(log)
        publisher_closed = re.search(r"\[MoQ\] \[session \w+\] closed: ", log[log.index("[MoQ] closing"):])
        self.assertIsNotNone(publisher_closed, log[-3000:])
        self.assertLess(log.index("[MoQ] closing") + publisher_closed.start(), closed)
        pub.stdin.close()
        pub.wait(timeout=60)
