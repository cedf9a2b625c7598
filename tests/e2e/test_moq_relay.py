"""Two instances of the program, started from YAML files on loopback, relay
paths to each other over Media over QUIC: server A forwards a path fed by
ffmpeg over RTSP (H.264 and AAC) to server B natively ("quic") and over
WebTransport, each destination pinned to B's certificate, and pulls the
forwarded path back from B with a "moqt://" source; ffprobe and ffmpeg read
it over RTSP. The control API shows both ends with their counters; a source
pinned to a wrong fingerprint fails each run with the mismatch and is
retried; B stopped and started again is found again by the source and the
destination; a forward of a stream that Media over QUIC cannot carry (MPEG-1
audio alone) fails with the error of every destination and is retried,
while the other forwards run on."""

import hashlib
import json
import os
import ssl
import subprocess
import time

from harness import E2ETestCase, ServerProcess, free_port, free_tcp_udp_port, free_udp_pair, program, quiet_conf, \
    require

WRONG = "0" * 64


class MoQRelayTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "curl")
        self.a_rtsp, self.a_api, self.a_rtp = free_port(), free_port(), free_udp_pair()
        self.b_http, self.b_quic, self.b_api = free_tcp_udp_port(), free_port("udp"), free_port()
        self.b_folder = self.path("b")
        os.mkdir(self.b_folder)

    def serve(self, name: str, conf: dict, cwd: str | None = None) -> ServerProcess:
        full = quiet_conf()
        full.update({"logLevel": "debug"})
        full.update(conf)
        path = self.path(f"{name}.yml")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(full, f)  # JSON is YAML
        return ServerProcess(self, [program(), path], cwd=cwd)

    def serve_b(self) -> ServerProcess:
        b = self.serve("b", {
            "moq": True, "moqHTTP2Address": f"127.0.0.1:{self.b_http}",
            "moqHTTP3Address": f"127.0.0.1:{self.b_http}", "moqQUICAddress": f"127.0.0.1:{self.b_quic}",
            "api": True, "apiAddress": f"127.0.0.1:{self.b_api}",
            "paths": {"fwd": {}, "fwdwt": {}},
        }, cwd=self.b_folder)
        b.wait_line("[MoQ] started with listeners on ")
        return b

    def b_fingerprints(self) -> tuple[str, str]:
        """The native listener's certificate (auto.crt in B's working folder)
        and the WebTransport one (served at /fingerprint)."""
        with open(os.path.join(self.b_folder, "auto.crt"), encoding="ascii") as f:
            native = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        res = self.run_cmd(["curl", "-sk", "--max-time", "30", f"https://127.0.0.1:{self.b_http}/fingerprint"])
        return native, res.stdout.decode().strip()

    def serve_a(self, native: str, webtransport: str) -> ServerProcess:
        quic = f"moqt://127.0.0.1:{self.b_quic}"
        wt = f"moqt://127.0.0.1:{self.b_http}"
        a = self.serve("a", {
            "rtsp": True, "rtspAddress": f"127.0.0.1:{self.a_rtsp}", "rtspTransports": ["tcp"],
            "rtpAddress": f"127.0.0.1:{self.a_rtp}", "rtcpAddress": f"127.0.0.1:{self.a_rtp + 1}",
            "api": True, "apiAddress": f"127.0.0.1:{self.a_api}",
            "paths": {
                "cam": {"forward": [
                    {"dest": f"{quic}/fwd", "moqTransport": "quic", "destFingerprint": native},
                    {"dest": f"{wt}/fwdwt", "moqTransport": "webtransport", "destFingerprint": webtransport},
                ]},
                "back": {"source": f"{quic}/fwd", "sourceFingerprint": native},
                "backwt": {"source": f"{wt}/fwdwt", "moqTransport": "webtransport",
                           "sourceFingerprint": webtransport},
                "bad": {"source": f"{quic}/fwd", "sourceFingerprint": WRONG},
                "mp2": {"forward": [{"dest": f"{quic}/fwd2", "destFingerprint": native}]},
            },
        })
        a.wait_line("[RTSP] started with listeners on ")
        return a

    def api(self, target: str, method: str = "GET", body: str | None = None) -> dict:
        args = ["curl", "-s", "--max-time", "30", "-X", method, f"http://127.0.0.1:{self.a_api}/v3/{target}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "-d", body]
        out = self.run_cmd(args).stdout.decode()
        return json.loads(out) if out else {}

    def api_until(self, target: str, done, timeout: float = 90) -> dict:
        """A's API document, asked again until done(document)."""
        deadline = time.monotonic() + timeout
        while True:
            doc = self.api(target)
            if done(doc):
                return doc
            self.assertLess(time.monotonic(), deadline, f"{target}: {doc}")
            time.sleep(0.2)

    def publish(self, a: ServerProcess, path: str, *codecs: str) -> subprocess.Popen:
        p = self.start([
            "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", *codecs,
            "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.a_rtsp}/{path}"])
        a.wait_line(f"is publishing to path '{path}'")
        return p

    def check_read(self, path: str) -> None:
        """ffprobe finds H.264 and AAC on the path; ffmpeg decodes 5 s of it."""
        url = f"rtsp://127.0.0.1:{self.a_rtsp}/{path}"
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of", "json", url])
        found = sorted(s["codec_name"] for s in json.loads(res.stdout.decode())["streams"])
        self.assertEqual(found, ["aac", "h264"])
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                            "-i", url, "-t", "5", "-f", "null", "-"], timeout=120, check=False)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace")[-3000:])

    def test_relay_to_and_from_another_server(self):
        b = self.serve_b()
        native, webtransport = self.b_fingerprints()
        a = self.serve_a(native, webtransport)
        self.publish(a, "cam", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
                     "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac")
        b.wait_line("is publishing to path 'fwd'")
        b.wait_line("is publishing to path 'fwdwt'")
        online = "stream is available and online, 2 tracks (H264, MPEG-4 Audio)"
        a.wait_line(f"[path back] {online}", timeout=90)
        a.wait_line(f"[path backwt] {online}", timeout=90)

        with self.subTest("read back"):
            self.check_read("back")
            self.check_read("backwt")

        with self.subTest("API"):
            self.assertEqual(self.api("paths/get/back")["source"], {"type": "moqSource", "id": ""})
            for path, port, transport in (("back", self.b_quic, "quic"), ("backwt", self.b_http, "webtransport")):
                doc = self.api(f"paths/static-sources/get/{path}")
                self.assertEqual((doc["type"], doc["state"]), ("moqSource", "running"), doc)
                spec = doc["typeSpecific"]
                self.assertEqual((spec["remoteAddr"], spec["transport"]), (f"127.0.0.1:{port}", transport), doc)
                seen = spec["inboundBytes"]
                self.api_until(f"paths/static-sources/get/{path}",
                               lambda d, seen=seen: d["typeSpecific"]["inboundBytes"] > seen)
            items = self.api("paths/forward-dests/list?path=cam")["items"]
            self.assertEqual([(i["type"], i["protocol"], i["state"]) for i in items], [("moq", "moq", "forwarding")] * 2)
            for n, (port, transport) in enumerate(((self.b_quic, "quic"), (self.b_http, "webtransport"))):
                spec = items[n]["typeSpecific"]
                self.assertEqual((spec["remoteAddr"], spec["transport"]), (f"127.0.0.1:{port}", transport), items)
                self.assertEqual(spec["outboundBytes"], items[n]["outboundBytes"], items)
                seen = items[n]["outboundBytes"]
                self.api_until("paths/forward-dests/list?path=cam",
                               lambda d, n=n, seen=seen: d["items"][n]["outboundBytes"] > seen)

        with self.subTest("wrong fingerprint"):
            # Each run fails with the mismatch, and the source is run again.
            line = f"[path bad] [MoQ source] source fingerprint does not match: expected {WRONG}, got {native}"
            a.wait_line(line, count=2, timeout=90)
            doc = self.api("paths/static-sources/get/bad")
            self.assertIn(doc["state"], ("error", "running"), doc)

        with self.subTest("reload of the source's settings"):
            errors = a.text().count("ERR [path back] ")
            before = self.api("config/paths/get/back")["recordDeleteAfter"]
            self.api("config/paths/patch/back", "PATCH", '{"recordDeleteAfter": "2h"}')
            self.api_until("config/paths/get/back", lambda d: d.get("recordDeleteAfter") != before)
            seen = self.api("paths/static-sources/get/back")["typeSpecific"]["inboundBytes"]
            self.api_until("paths/static-sources/get/back",
                           lambda d: (d.get("typeSpecific") or {}).get("inboundBytes", 0) > seen)
            self.assertEqual(a.text().count(f"[path back] {online}"), 1)
            self.assertEqual(a.text().count("ERR [path back] "), errors)

        with self.subTest("MPEG-1 audio alone"):
            p = self.start([
                "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "mp2",
                "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.a_rtsp}/mp2"])
            self.addCleanup(p.kill)
            err = ("the stream doesn't contain any supported codec, which are currently H264, H265, AV1, VP9, VP8, "
                   "Opus, MPEG-4 Audio, FLAC, LPCM, G711")
            # Logged at each run, and retried.
            self.assertIn(err, a.wait_line("ERR [path mp2] [MOQ dest 1 ", count=2, timeout=90))
            item = self.api("paths/forward-dests/list?path=mp2")["items"][0]
            self.assertEqual(item["lastError"], err, item)
            self.assertNotIn("fwd2", b.text())
            # The other forwards run on.
            items = self.api("paths/forward-dests/list?path=cam")["items"]
            self.assertEqual([i["state"] for i in items], ["forwarding"] * 2, items)

        with self.subTest("B stopped and started"):
            errors = a.text().count("ERR [path back] ")
            b.stop()
            a.wait_line("ERR [path back] [MoQ source] ", count=errors + 1, timeout=90)
            b = self.serve_b()
            # The native certificate stays (auto.crt); the destination and
            # the source pinned to it come back.
            b.wait_line("is publishing to path 'fwd'", timeout=90)
            a.wait_line(f"[path back] {online}", count=2, timeout=120)
            self.check_read("back")


if __name__ == "__main__":
    import unittest
    unittest.main()
