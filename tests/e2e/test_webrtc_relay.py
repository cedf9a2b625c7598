"""Two instances of the program, started from YAML files in a network
namespace that has nothing but its loopback interface, relay paths to each
other over WebRTC: server B pulls a path of server A over WHEP (a "whep://"
or "wheps://" source) and server B forwards a path to server A's WHIP
endpoint (a "whip://" destination). ffmpeg publishes over RTSP; ffprobe and
ffmpeg read the relayed path over RTSP. A scripted endpoint answers the
offers of WHEP sources wrongly: each run fails with its error, the session
made is deleted, and the source is started again."""

import glob
import hashlib
import json
import os
import subprocess
import time

from harness import LoopbackNetnsTestCase, ServerProcess, program, quiet_conf, require

# A WHEP endpoint whose answers go wrong, one way per path, run in the
# namespace as `python3 -c STUB PORT`; it prints each request's method and
# target.
STUB = r"""
import http.server, sys, threading

ANSWER = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"


PRINTING = threading.Lock()


def show(method, target):
    # Requests are served on threads of their own: each line goes out whole.
    with PRINTING:
        sys.stdout.write(f"{method} {target}\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, headers=(), body=b""):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        show("OPTIONS", self.path)
        self.reply(204, [("Access-Control-Allow-Methods", "OPTIONS, POST, PATCH, DELETE")])

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        show("POST", self.path)
        name = self.path.split("/")[1]
        sdp = ("Content-Type", "application/sdp")
        where = ("Location", f"/{name}/session")
        if name == "ok200":
            self.reply(200, [sdp, ("ETag", "*")], ANSWER.encode())
        elif name == "ctype":
            self.reply(201, [("Content-Type", "text/plain"), ("ETag", "*"), where], ANSWER.encode())
        elif name == "noetag":
            self.reply(201, [sdp, where], ANSWER.encode())
        else:
            self.reply(201, [sdp, ("ETag", "*"), where], b"x" * 204800)

    def do_DELETE(self):
        show("DELETE", self.path)
        self.reply(200)


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""
STUB_PORT = 8990

# Server A: RTSP, WebRTC (HTTP and ICE UDP), API. Server B: RTSP and API.
A_RTSP, A_HTTP, A_UDP, A_API = 8554, 8889, 8189, 9997
B_RTSP, B_API = 8654, 9996


class WebRTCRelayTest(LoopbackNetnsTestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "openssl")

    def serve(self, name: str, conf: dict) -> ServerProcess:
        full = quiet_conf()
        full.update({"logLevel": "debug", "rtspTransports": ["tcp"]})
        full.update(conf)
        path = self.path(f"{name}.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(json.dumps(full))
        srv = ServerProcess(self, self.in_ns(program(), path))
        srv.wait_line("[RTSP] started with listeners on ")
        return srv

    def serve_a(self, **settings) -> ServerProcess:
        conf = {
            "rtsp": True, "rtspAddress": f"127.0.0.1:{A_RTSP}",
            "webrtc": True, "webrtcAddress": f"127.0.0.1:{A_HTTP}", "webrtcLocalUDPAddress": f"127.0.0.1:{A_UDP}",
            "webrtcIPsFromInterfaces": False, "webrtcAdditionalHosts": ["127.0.0.1"],
            "api": True, "apiAddress": f"127.0.0.1:{A_API}",
            "paths": {"cam": {}, "in": {}, "in2": {}, "in3": {}},
        }
        conf.update(settings)
        return self.serve("a", conf)

    def serve_b(self, paths: dict, **settings) -> ServerProcess:
        return self.serve("b", {"rtsp": True, "rtspAddress": f"127.0.0.1:{B_RTSP}", "api": True,
                                "apiAddress": f"127.0.0.1:{B_API}", "paths": paths, **settings})

    def api_until(self, path: str, done, timeout: float = 60) -> dict:
        """B's API document at path, asked again until done(document) (the
        connection's counters are read once a second)."""
        deadline = time.monotonic() + timeout
        while True:
            res = self.run_cmd(self.in_ns("curl", "-s", "--max-time", "30", f"http://127.0.0.1:{B_API}/v3/{path}"))
            doc = json.loads(res.stdout.decode())
            if done(doc) or time.monotonic() > deadline:
                return doc
            time.sleep(0.5)

    def publish(self, srv: ServerProcess, port: int, path: str, *video: str, count: int = 1) -> subprocess.Popen:
        """ffmpeg publishing H.264 (and by default Opus) over RTSP."""
        p = self.start(self.in_ns(
            "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            *(video or ("-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
                        "-pix_fmt", "yuv420p")),
            "-c:a", "libopus", "-ac", "2",
            "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{port}/{path}"))
        srv.wait_line(f"is publishing to path '{path}'", count=count)
        return p

    def check_read(self, port: int, path: str, codecs: list[str]) -> None:
        """ffprobe finds the codecs on the path over RTSP; ffmpeg decodes video frames."""
        res = self.run_cmd(self.in_ns("ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                                      "-of", "json", f"rtsp://127.0.0.1:{port}/{path}"), timeout=60)
        found = sorted(s["codec_name"] for s in json.loads(res.stdout.decode())["streams"])
        self.assertEqual(found, sorted(codecs))
        res = self.run_cmd(self.in_ns("ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                      "-rtsp_transport", "tcp", "-i", f"rtsp://127.0.0.1:{port}/{path}",
                                      "-frames:v", "25", "-f", "null", "-"), timeout=90, check=False)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace")[-3000:])

    def certificate(self) -> str:
        """A self-signed certificate for server A; returns its SHA-256 fingerprint."""
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=a", "-keyout", self.path("a.key"),
                      "-out", self.path("a.crt")])
        der = self.run_cmd(["openssl", "x509", "-in", self.path("a.crt"), "-outform", "der"]).stdout
        return hashlib.sha256(der).hexdigest()

    def test_whep_source_follows_the_remote_path(self):
        a = self.serve_a()
        ffmpeg = self.publish(a, A_RTSP, "cam")
        b = self.serve_b({"relay": {"source": f"whep://127.0.0.1:{A_HTTP}/cam/whep"}})
        b.wait_line("[path relay] [WebRTC source] peer connection established")
        b.wait_line("[path relay] stream is available and online, 2 tracks (H264, Opus)")
        a.wait_line("is reading from path 'cam', 2 tracks (H264, Opus)")
        self.check_read(B_RTSP, "relay", ["h264", "opus"])
        doc = self.api_until("paths/static-sources/get/relay",
                             lambda d: (d.get("typeSpecific") or {}).get("inboundRTPPackets", 0) > 0)
        self.assertEqual((doc["type"], doc["state"]), ("webRTCSource", "running"), doc)
        spec = doc["typeSpecific"]
        self.assertEqual((spec["remoteAddr"], spec["peerConnectionEstablished"]), (f"127.0.0.1:{A_HTTP}", True), doc)
        self.assertTrue(spec["localCandidate"].startswith("host/udp/127.0.0.1/"), doc)
        self.assertGreater(spec["inboundRTPPackets"], 0, doc)

        # A goes: the source ends, and is retried until A comes back.
        ffmpeg.terminate()
        ffmpeg.wait(timeout=30)
        a.proc.terminate()
        a.proc.wait(timeout=30)
        b.wait_line("[path relay] [WebRTC source] peer connection closed")
        a = self.serve_a()
        self.publish(a, A_RTSP, "cam")
        b.wait_line("[path relay] stream is available and online, 2 tracks (H264, Opus)", count=2, timeout=90)
        self.check_read(B_RTSP, "relay", ["h264", "opus"])

        # B stops: its source deletes the session it reads on A.
        b.proc.terminate()
        b.proc.wait(timeout=30)
        a.wait_line("closed: terminated")

    def test_wheps_source_checks_the_fingerprint(self):
        fingerprint = self.certificate()
        a = self.serve_a(webrtcEncryption=True, webrtcServerKey=self.path("a.key"),
                         webrtcServerCert=self.path("a.crt"))
        self.publish(a, A_RTSP, "cam")
        wrong = "0" * 64
        b = self.serve_b({
            "good": {"source": f"wheps://127.0.0.1:{A_HTTP}/cam/whep", "sourceFingerprint": fingerprint},
            "bad": {"source": f"wheps://127.0.0.1:{A_HTTP}/cam/whep", "sourceFingerprint": wrong},
        }, dumpPackets=True)
        b.wait_line("[path good] stream is available and online, 2 tracks (H264, Opus)")
        b.wait_line(f"[path bad] [WebRTC source] source fingerprint does not match: expected {wrong}, "
                    f"got {fingerprint}")
        self.check_read(B_RTSP, "good", ["h264", "opus"])
        # The HTTP connections of the source are captured under its scheme's name.
        self.assertTrue(glob.glob(os.path.join(self.tmp, "wheps_source_conn_*.pcapng")), os.listdir(self.tmp))
        self.assertFalse(glob.glob(os.path.join(self.tmp, "whep_source_conn_*.pcapng")))

    def test_whep_source_against_failing_answers(self):
        stub = self.start(self.in_ns("python3", "-u", "-c", STUB, str(STUB_PORT)))
        lines = []

        def wait_request(line):
            while line not in lines:
                got = stub.stdout.readline().decode().strip()
                self.assertTrue(got, f"the stub ended; it had {lines}")
                lines.append(got)

        cases = {
            "ok200": ("bad status code: 200", False),
            "ctype": ("bad Content-Type: expected 'application/sdp', got 'text/plain'", True),
            "noetag": ("ETag is missing", True),
            "big": ("size exceeds maximum allowed", True),
        }
        b = self.serve_b({name: {"source": f"whep://127.0.0.1:{STUB_PORT}/{name}/whep"} for name in cases})
        for name, (err, deleted) in cases.items():
            with self.subTest(name):
                # Each run fails with the error, and the source is started again.
                b.wait_line(f"[path {name}] [WebRTC source] {err}", count=2, timeout=90)
                wait_request(f"POST /{name}/whep")
                if deleted:
                    wait_request(f"DELETE /{name}/session")
        self.assertNotIn("DELETE /ok200/session", lines)

    def test_whip_destination(self):
        a = self.serve_a(authInternalUsers=[
            {"user": "any", "pass": "", "ips": [], "permissions": [{"action": "read"}]},
            {"user": "pub", "pass": "pubpass22", "ips": [], "permissions": [{"action": "publish"}]},
        ])
        def forward(to: str) -> dict:
            return {"forward": [{"dest": f"whip://127.0.0.1:{A_HTTP}/{to}/whip", "whipBearerToken": "pub:pubpass22"}]}

        b = self.serve_b({"cam": forward("in"), "bframes": forward("in2"), "aac": forward("in3")})
        self.publish(b, B_RTSP, "cam")
        a.wait_line("is publishing to path 'in'")
        a.wait_line("[path in] stream is available and online, 2 tracks (H264, Opus)")
        self.check_read(A_RTSP, "in", ["h264", "opus"])
        doc = self.api_until("paths/forward-dests/list?path=cam",
                             lambda d: d["items"] and d["items"][0]["outboundBytes"] > 0)
        item = doc["items"][0]
        self.assertEqual((item["type"], item["protocol"], item["state"]), ("webRTC", "whip", "forwarding"), doc)
        self.assertEqual(item["conf"]["whipBearerToken"], "<redacted>", doc)
        spec = item["typeSpecific"]
        self.assertEqual((spec["remoteAddr"], spec["peerConnectionEstablished"]), (f"127.0.0.1:{A_HTTP}", True), doc)
        self.assertEqual(spec["outboundBytes"], item["outboundBytes"], doc)
        self.assertGreater(spec["outboundRTPPackets"], 0, doc)

        # The path's one session on A stays; a failing destination would add its own.
        with self.subTest("MPEG-4 audio alone"):
            sessions = a.text().count("] created by ")
            p = self.start(self.in_ns(
                "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:a", "aac",
                "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{B_RTSP}/aac"))
            b.wait_line("is publishing to path 'aac'")
            self.assertIn("the stream doesn't contain any supported codec", b.wait_line("ERR [path aac] [WHIP dest 1 "))
            self.assertEqual(a.text().count("] created by "), sessions)
            p.terminate()

        with self.subTest("B-frames"):
            self.publish(b, B_RTSP, "bframes", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "2", "-g", "25",
                         "-pix_fmt", "yuv420p")
            self.assertIn("WebRTC doesn't support H264 streams with B-frames",
                          b.wait_line("ERR [path bframes] [WHIP dest 1 "))

if __name__ == "__main__":
    import unittest
    unittest.main()
