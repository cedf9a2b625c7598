"""The program's WebRTC server started from a YAML file, in a network
namespace that has nothing but its loopback interface: ffmpeg publishes
H.264 and Opus over RTSP, GStreamer's webrtcbin reads the path over WHEP
(tests/e2e/whep_webrtcbin.py) through the shared UDP socket, through the
TCP listener alone and through a TURN relay (coturn); the control API lists
and kicks the session, the metrics count it; curl meets the endpoint's
answers and a client that posts an offer and never connects. webrtcbin
publishes H.264 and Opus over WHIP (tests/e2e/whip_webrtcbin.py), and
ffprobe and ffmpeg read the path over RTSP."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

from harness import LoopbackNetnsTestCase, ServerProcess, program, quiet_conf, require

HERE = os.path.dirname(os.path.abspath(__file__))
HTTP, UDP, TCP, RTSP, API, METRICS = 8889, 8189, 8189, 8554, 9997, 9998
SECRET = "S"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

# An offer a browser could make whose candidate leads nowhere: the session
# answers, then waits for a connection that never comes.
DEAD_OFFER = """v=0\r
o=- 1 1 IN IP4 127.0.0.1\r
s=-\r
t=0 0\r
a=group:BUNDLE 0\r
m=video 9 UDP/TLS/RTP/SAVPF 102\r
c=IN IP4 0.0.0.0\r
a=mid:0\r
a=recvonly\r
a=rtcp-mux\r
a=ice-ufrag:abcd\r
a=ice-pwd:abcdefghijklmnopqrstuvwx\r
a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r
a=setup:actpass\r
a=rtpmap:102 H264/90000\r
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r
a=candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host\r
"""


class WebRTCServerTest(LoopbackNetnsTestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "curl")
        for element in ("webrtcbin", "avdec_h264", "opusdec"):
            if subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode != 0:
                self.skipTest(f"GStreamer element {element} is missing")

    def serve(self, **settings) -> ServerProcess:
        conf = quiet_conf()
        conf.update({
            "logLevel": "debug",
            "rtsp": True, "rtspAddress": f"127.0.0.1:{RTSP}", "rtspTransports": ["tcp"],
            "webrtc": True, "webrtcAddress": f"127.0.0.1:{HTTP}", "webrtcLocalUDPAddress": f"127.0.0.1:{UDP}",
            "webrtcIPsFromInterfaces": False, "webrtcAdditionalHosts": ["127.0.0.1"],
            "api": True, "apiAddress": f"127.0.0.1:{API}",
            "metrics": True, "metricsAddress": f"127.0.0.1:{METRICS}",
            "paths": {"cam": {"runOnUnread": f"touch {self.path('unread')}"}, "empty": {}},
        })
        conf.update(settings)
        with open(self.path("conf.yml"), "w", encoding="utf-8") as f:
            f.write(json.dumps(conf))
        srv = ServerProcess(self, self.in_ns(program(), self.path("conf.yml")))
        srv.wait_line("[WebRTC] started with listeners on ")
        return srv

    def publish(self, srv: ServerProcess) -> None:
        self.start(self.in_ns(
            "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
            "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2",
            "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{RTSP}/cam"))
        srv.wait_line("is publishing to path 'cam'")

    def curl(self, *args: str) -> tuple[int, str, str]:
        """(status, headers, body) of one request made in the namespace."""
        out = self.run_cmd(self.in_ns("curl", "-s", "-i", "--max-time", "30", *args), check=False).stdout.decode()
        head, _, body = out.partition("\r\n\r\n")
        while head.startswith("HTTP/1.1 100"):
            head, _, body = body.partition("\r\n\r\n")
        m = re.match(r"HTTP/\S+ (\d+)", head)
        return (int(m.group(1)) if m else 0), head, body

    def wait_file(self, path: str) -> None:
        """Waits until the hook's command has made the file."""
        for _ in range(600):
            if os.path.exists(path):
                return
            time.sleep(0.05)
        self.fail(f"{path} was not made")

    def reader(self, mode: str) -> dict:
        res = self.run_cmd(self.in_ns("/usr/bin/python3", os.path.join(HERE, "whep_webrtcbin.py"),
                                      f"http://127.0.0.1:{HTTP}/cam/whep", mode), timeout=180)
        return json.loads(res.stdout.decode().strip().splitlines()[-1])

    def check_read(self, r: dict) -> None:
        self.assertEqual(r["errors"], [], r)
        self.assertEqual(r["options"]["status"], 204)
        post = r["post"]
        self.assertEqual(post["status"], 201)
        self.assertEqual(post["etag"], "*")
        self.assertEqual(post["content_type"], "application/sdp")
        self.assertRegex(post["id"], UUID)
        secret = post["location"].removeprefix("/cam/whep/")
        self.assertRegex(secret, UUID)
        self.assertNotEqual(secret, post["id"])
        self.assertGreaterEqual(r["decoded"]["video"], 30, r)
        self.assertGreaterEqual(r["decoded"]["audio"], 25, r)
        self.assertEqual(r["delete"], [200, 404])

    def test_read_over_udp(self):
        srv = self.serve()
        self.publish(srv)
        r = self.reader("play")
        self.check_read(r)
        line = srv.wait_line("is reading from path 'cam', 2 tracks (H264, Opus)")
        session = re.search(r"\[session ([0-9a-f]{8})\]", line).group(1)
        self.assertEqual(session, r["post"]["id"][:8])
        srv.wait_line(f"[WebRTC] [session {session}] closed: terminated")

    def test_read_in_chromium(self):
        require("chromium", "node")
        browser = os.path.join(HERE, "browser")
        self.assertTrue(os.path.isdir(os.path.join(browser, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/npm_deps.sh")
        srv = self.serve()
        self.publish(srv)
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(browser, "whep_read.js"),
                                      f"http://127.0.0.1:{HTTP}/cam/whep"), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-4000:])
        r = json.loads(out[-1])
        self.assertEqual(r["errors"], [], r)
        # The headers the page reads cross-origin are exposed to it.
        self.assertEqual((r["status"], r["etag"]), (201, "*"), r)
        self.assertRegex(r["id"], UUID)
        self.assertTrue(r["location"].startswith("/cam/whep/"), r)
        self.assertGreaterEqual(r["framesDecoded"], 30, r)
        self.assertGreater(r["audioEnergy"], 0, r)
        self.assertEqual(r["deleteStatus"], 200, r)
        srv.wait_line(f"[session {r['id'][:8]}] closed: terminated")

    def test_read_over_tcp_alone(self):
        srv = self.serve(webrtcLocalUDPAddress="", webrtcLocalTCPAddress=f"127.0.0.1:{TCP}")
        srv.wait_line(f"(TCP/HTTP), 127.0.0.1:{TCP} (TCP/ICE)")
        self.publish(srv)
        r = self.reader("tcp")
        self.check_read(r)
        self.assertIn("tcp", srv.wait_line("peer connection established"))

    def test_api_metrics_kick_and_faults(self):
        srv = self.serve()
        self.publish(srv)
        hold = self.start(self.in_ns("/usr/bin/python3", os.path.join(HERE, "whep_webrtcbin.py"),
                                     f"http://127.0.0.1:{HTTP}/cam/whep", "hold"), stdin=subprocess.PIPE)
        self.assertEqual(hold.stdout.readline().decode().strip(), "decoding")

        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/list")
        self.assertEqual(status, 200, body)
        items = json.loads(body)["items"]
        self.assertEqual(len(items), 1, items)
        item = items[0]
        self.assertTrue(item["peerConnectionEstablished"], item)
        self.assertEqual((item["state"], item["path"]), ("read", "cam"))
        self.assertIn("127.0.0.1", item["localCandidate"])
        self.assertIn("127.0.0.1", item["remoteCandidate"])
        self.assertGreater(item["outboundRTPPackets"], 0, item)
        self.assertGreater(item["outboundBytes"], 0, item)
        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/get/{item['id']}")
        self.assertEqual((status, json.loads(body)["id"]), (200, item["id"]), body)
        status, _, body = self.curl(f"http://127.0.0.1:{METRICS}/metrics")
        m = re.search(r'^webrtc_sessions_outbound_rtp_packets\{id="' + item["id"] + r'"[^}]*\} (\d+)$', body, re.M)
        self.assertIsNotNone(m, body)
        self.assertGreater(int(m.group(1)), 0)

        # Faults of other clients leave the reader alone.
        base = f"http://127.0.0.1:{HTTP}"
        sdp = ["-H", "Content-Type: application/sdp"]
        with open(self.path("big.sdp"), "wb") as f:
            f.write(b"x" * 200 * 1024)
        cases = [
            (["-X", "OPTIONS", "-H", "Access-Control-Request-Method: POST", f"{base}/cam/whep"], 204, ""),
            ([*sdp, "--data-binary", "v=0\r\nm=garbage\r\n", f"{base}/cam/whep"], 400, ""),
            (["-H", "Content-Type: text/plain", "--data-binary", "v=0", f"{base}/cam/whep"], 400,
             "invalid Content-Type"),
            ([*sdp, "--data-binary", "v=0", f"{base}/empty/whep"], 404, "no stream is available on path 'empty'"),
            ([*sdp, "--data-binary", f"@{self.path('big.sdp')}", f"{base}/cam/whep"], 413,
             "size exceeds maximum allowed"),
            ([f"{base}/cam/whep"], 405, "method not allowed"),
            (["-X", "PUT", f"{base}/cam/whep"], 405, "method not allowed"),
            (["-I", f"{base}/cam/whep"], 405, ""),
        ]
        for args, want, message in cases:
            status, head, body = self.curl(*args)
            self.assertEqual(status, want, f"{args}\n{head}\n{body}")
            self.assertIn(message, body, args)

        # The reader decodes on; the kick ends it.
        status, _, body = self.curl("-X", "POST", f"http://127.0.0.1:{API}/v3/webrtc/sessions/kick/{item['id']}")
        self.assertEqual(status, 200, body)
        srv.wait_line(f"[WebRTC] [session {item['id'][:8]}] closed: terminated")
        out, _ = hold.communicate(timeout=60)
        r = json.loads(out.decode().strip().splitlines()[-1])
        self.assertEqual(r["errors"], [], r)
        srv.wait_line(f"[session {item['id'][:8]}] runOnUnread command launched")
        self.wait_file(self.path("unread"))
        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/get/{item['id']}")
        self.assertEqual(status, 404, body)
        self.assertEqual(json.loads(body)["error"], "session not found")

    def test_client_that_never_connects_is_dropped(self):
        srv = self.serve(webrtcHandshakeTimeout="2s")
        self.publish(srv)
        status, head, answer = self.curl("-H", "Content-Type: application/sdp", "--data-binary", DEAD_OFFER,
                                         f"http://127.0.0.1:{HTTP}/cam/whep?token=secret&a=1")
        self.assertEqual(status, 201, answer)
        self.assertIn("a=sendonly", answer)
        session = re.search(r"^ID: (\S+)", head, re.M | re.I).group(1)
        location = re.search(r"^Location: (\S+)", head, re.M | re.I).group(1)
        self.assertTrue(location.startswith("/cam/whep/") and location.endswith("?token=secret&a=1"), location)
        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/get/{session}")
        item = json.loads(body)
        self.assertFalse(item["peerConnectionEstablished"], item)
        self.assertEqual(item["query"], "a=1")
        srv.wait_line(f"[session {session[:8]}] closed: deadline exceeded while waiting connection")
        status, _, body = self.curl("-X", "DELETE", f"http://127.0.0.1:{HTTP}{location}")
        self.assertEqual(status, 404, body)

    def start_whip(self, mode: str, path: str = "cam") -> subprocess.Popen:
        """webrtcbin publishing to the path; returns once it is connected."""
        p = self.start(self.in_ns("/usr/bin/python3", os.path.join(HERE, "whip_webrtcbin.py"),
                                  f"http://127.0.0.1:{HTTP}/{path}/whip", mode), stdin=subprocess.PIPE)
        line = p.stdout.readline().decode().strip()
        if line != "connected":
            out, err = p.communicate(timeout=60)
            self.fail(f"{line}\n{out.decode()}\n{err.decode(errors='replace')[-3000:]}")
        return p

    def stop_whip(self, p: subprocess.Popen) -> dict:
        out, _ = p.communicate(b"", timeout=60)
        return json.loads(out.decode().strip().splitlines()[-1])

    def check_rtsp_read(self, path: str = "cam", video: str = "h264") -> None:
        """ffprobe finds the video codec and Opus on the path over RTSP; ffmpeg decodes both."""
        res = self.run_cmd(self.in_ns("ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                                      "-of", "json", f"rtsp://127.0.0.1:{RTSP}/{path}"), timeout=60)
        codecs = sorted(s["codec_name"] for s in json.loads(res.stdout.decode())["streams"])
        self.assertEqual(codecs, sorted([video, "opus"]))
        res = self.run_cmd(self.in_ns("ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                      "-rtsp_transport", "tcp", "-i", f"rtsp://127.0.0.1:{RTSP}/{path}",
                                      "-frames:v", "25", "-f", "null", "-"), timeout=90, check=False)
        self.assertEqual(res.returncode, 0, res.stderr.decode(errors="replace")[-3000:])

    def test_publish_over_whip(self):
        srv = self.serve()
        p = self.start_whip("full")
        srv.wait_line("[path cam] stream is available and online, 2 tracks (H264, Opus)")
        line = srv.wait_line("is publishing to path 'cam'")
        session = re.search(r"\[session ([0-9a-f]{8})\]", line).group(1)
        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/list")
        item = json.loads(body)["items"][0]
        self.assertEqual((item["state"], item["path"], item["peerConnectionEstablished"]), ("publish", "cam", True))
        self.check_rtsp_read()
        status, _, body = self.curl(f"http://127.0.0.1:{API}/v3/webrtc/sessions/get/{item['id']}")
        self.assertGreater(json.loads(body)["inboundRTPPackets"], 0, body)
        r = self.stop_whip(p)
        self.assertEqual(r["errors"], [], r)
        self.assertEqual(r["post"]["status"], 201, r)
        self.assertTrue(r["post"]["location"].startswith("/cam/whip/"), r)
        self.assertEqual(r["delete"], 200, r)
        srv.wait_line(f"[session {session}] closed: terminated")

    def test_publish_with_trickled_candidates(self):
        srv = self.serve()
        p = self.start_whip("trickle")
        srv.wait_line("is publishing to path 'cam'")
        self.check_rtsp_read()
        r = self.stop_whip(p)
        self.assertEqual(r["errors"], [], r)
        self.assertTrue(r["patches"], r)
        self.assertEqual(set(r["patches"]), {204}, r)

    def test_patch_answers(self):
        srv = self.serve(webrtcHandshakeTimeout="60s")
        base = f"http://127.0.0.1:{HTTP}"
        status, head, answer = self.curl("-H", "Content-Type: application/sdp", "--data-binary",
                                         DEAD_OFFER.replace("a=recvonly", "a=sendonly"), f"{base}/cam/whip")
        self.assertEqual(status, 201, answer)
        location = re.search(r"^Location: (\S+)", head, re.M | re.I).group(1)
        first_ufrag = re.search(r"^a=ice-ufrag:(\S+)", answer, re.M).group(1)
        frag = ["-X", "PATCH", "-H", "Content-Type: application/trickle-ice-sdpfrag", "-H", "If-Match: *"]
        candidate = "a=candidate:2 1 UDP 2130706430 127.0.0.1 10 typ host\r\n"
        with open(self.path("big.frag"), "wb") as f:
            f.write(b"a=x\r\n" * (200 * 1024 // 5))
        cases = [
            ([*frag, "--data-binary", candidate, f"{base}/cam/whip/nope"], 400, "invalid secret"),
            ([*frag, "--data-binary", candidate, f"{base}/cam/whip/00000000-0000-4000-8000-000000000000"], 404,
             "session not found"),
            (["-X", "PATCH", "-H", "Content-Type: application/sdp", "--data-binary", candidate, f"{base}{location}"],
             400, "invalid Content-Type"),
            ([*frag, "--data-binary", "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n" + candidate, f"{base}{location}"], 500,
             "mid attribute is missing"),
            ([*frag, "--data-binary", "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:audio\r\n" + candidate,
              f"{base}{location}"], 500, "invalid mid attribute"),
            ([*frag, "--data-binary", f"@{self.path('big.frag')}", f"{base}{location}"], 413,
             "size exceeds maximum allowed"),
            # The ufrag of the offer: candidates only.
            ([*frag, "--data-binary", "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
              "m=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n" + candidate, f"{base}{location}"], 204, ""),
        ]
        for args, want, message in cases:
            status, head, body = self.curl(*args)
            self.assertEqual(status, want, f"{args[:8]}\n{head}\n{body}")
            self.assertIn(message, body, args[:8])
            if want == 204:
                self.assertEqual(body, "")

        restart = "a=ice-ufrag:efgh\r\na=ice-pwd:ABCDEFGHIJKLMNOPQRSTUVWX\r\nm=video 9 UDP/TLS/RTP/SAVPF 0\r\na=mid:0\r\n"
        status, head, body = self.curl(*frag, "--data-binary", restart + candidate, f"{base}{location}")
        self.assertEqual(status, 200, f"{head}\n{body}")
        self.assertRegex(head, r"(?mi)^Content-Type: application/trickle-ice-sdpfrag\r?$")
        self.assertTrue(body.startswith("a=ice-options:trickle ice2\r\n"), body)
        new_ufrag = re.search(r"^a=ice-ufrag:(\S+)", body, re.M).group(1)
        self.assertNotEqual(new_ufrag, first_ufrag)
        self.assertRegex(head, r'(?mi)^ETag: "' + re.escape(new_ufrag) + r'"\r?$')
        self.assertIn("a=end-of-candidates", body)
        # The same new ufrag again only adds candidates.
        status, head, body = self.curl(*frag, "--data-binary", restart + candidate, f"{base}{location}")
        self.assertEqual(status, 204, f"{head}\n{body}")
        status, _, body = self.curl("-X", "DELETE", f"{base}{location}")
        self.assertEqual(status, 200, body)
        srv.wait_line("closed: terminated")

    def test_publish_offer_without_usable_track(self):
        srv = self.serve()
        offer = DEAD_OFFER.replace("a=recvonly", "a=sendonly") + (
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
            "a=sctp-port:5000\r\n")
        status, _, body = self.curl("-H", "Content-Type: application/sdp", "--data-binary", offer,
                                    f"http://127.0.0.1:{HTTP}/cam/whip")
        self.assertEqual(status, 406, body)
        self.assertIn("unsupported media 'application'", body)
        srv.wait_line("closed: unsupported media 'application'")

    def test_page_routes(self):
        self.serve(authInternalUsers=[
            {"user": "any", "pass": "", "ips": [], "permissions": [{"action": "read"}]},
            {"user": "pub", "pass": "pubpass22", "ips": [], "permissions": [{"action": "publish"}]},
        ])
        base = f"http://127.0.0.1:{HTTP}"
        cases = [
            # args, status, header or body parts
            ([f"{base}/cam"], 302, ["Location: /cam/\r"]),
            ([f"{base}/cam?muted=0&token=x"], 302, ["Location: /cam/?muted=0&token=x\r"]),
            (["--path-as-is", f"{base}//x"], 302, ["Location: /x/\r"]),
            (["--path-as-is", f"{base}/a/../b"], 302, ["Location: /b/\r"]),
            ([f"{base}/publish"], 302, ["Location: /publish/\r"]),
            ([f"{base}/"], 404, ["404 page not found"]),
            ([f"{base}/favicon.ico"], 404, ["404 page not found"]),
            ([f"{base}/x/reader.js"], 200, ["Cache-Control: max-age=3600", "Content-Type: application/javascript",
                                            "window.RelaynoxWebRTCReader = RelaynoxWebRTCReader"]),
            ([f"{base}/publisher.js"], 200, ["max-age=3600", "window.RelaynoxWebRTCPublisher"]),
            ([f"{base}/cam/"], 200, ["Cache-Control: no-cache", "Content-Type: text/html", "./reader.js"]),
            # The name between the first and the last "/", "/" inside kept.
            ([f"{base}/live/cam/"], 500, ["path 'live/cam' is not configured"]),
            ([f"{base}/cam/publish"], 401, ['WWW-Authenticate: Basic realm="relaynox"', "authentication error"]),
            (["-u", "pub:pubpass22", f"{base}/cam/publish"], 200, ["./publisher.js", 'id="video-codec"']),
            (["-X", "POST", f"{base}/cam/"], 404, ["404 page not found"]),
        ]
        for args, want, parts in cases:
            status, head, body = self.curl(*args)
            self.assertEqual(status, want, f"{args}\n{head}\n{body[:300]}")
            for part in parts:
                self.assertTrue(part.lower() in head.lower() + "\r" or part in body, f"{args}: {part}\n{head}")

    def browser(self) -> str:
        require("chromium", "node")
        browser = os.path.join(HERE, "browser")
        self.assertTrue(os.path.isdir(os.path.join(browser, "node_modules", "playwright-core")),
                        "playwright-core is not installed; run scripts/npm_deps.sh")
        return browser

    def test_publish_page_in_chromium(self):
        browser = self.browser()
        # Anyone reads and publishes, except "sec", whose publisher must log in.
        srv = self.serve(paths={"cam": {}, "vp8cam": {}, "sec": {}}, authInternalUsers=[
            {"user": "any", "pass": "", "ips": [],
             "permissions": [{"action": "read"}, {"action": "publish", "path": "cam"},
                             {"action": "publish", "path": "vp8cam"}]},
            {"user": "pub", "pass": "pubpass22", "ips": [], "permissions": [{"action": "publish"}]},
        ])
        with self.subTest("credentials asked"):
            res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(browser, "publish_page.js"),
                                          f"http://127.0.0.1:{HTTP}/sec/publish", "h264/90000"),
                               timeout=150, check=False)
            out = res.stdout.decode().strip().splitlines()
            self.assertTrue(out, res.stderr.decode(errors="replace")[-3000:])
            r = json.loads(out[-1])
            self.assertEqual(r.get("pageStatus"), 401, r)
            self.assertEqual(r["pageHeaders"].get("www-authenticate"), 'Basic realm="relaynox"', r)
            self.assertEqual(r["posts"], [], r)
        with self.subTest("not a secure origin"):
            # Browsers hide the cameras from a page that is neither HTTPS nor
            # on a loopback address.
            message = "can't access webcams or microphones. Make sure that WebRTC encryption is enabled."
            res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(browser, "publish_page.js"),
                                          f"http://cam.test:{HTTP}/cam/publish", "h264/90000", message),
                               timeout=150, check=False)
            out = res.stdout.decode().strip().splitlines()
            self.assertTrue(out, res.stderr.decode(errors="replace")[-3000:])
            r = json.loads(out[-1])
            self.assertEqual((r["pageStatus"], r.get("message")), (200, message), r)
        for codec, path, probed in (("h264/90000", "cam", "h264"), ("vp8/90000", "vp8cam", "vp8")):
            with self.subTest(codec):
                p = self.start(self.in_ns(shutil.which("node"), os.path.join(browser, "publish_page.js"),
                                          f"http://127.0.0.1:{HTTP}/{path}/publish", codec), stdin=subprocess.PIPE)
                line = p.stdout.readline().decode().strip()
                self.assertTrue(line, p.stderr.read().decode(errors="replace")[-3000:] if p.poll() is not None else "")
                r = json.loads(line)
                self.assertEqual(r["errors"], [], r)
                self.assertIn(codec, r["videoCodecs"], r)
                self.assertIn("opus/48000", r["audioCodecs"], r)
                self.assertIn("video-codec=" + codec.replace("/", "%2F"), r["query"], r)
                self.assertEqual(r["message"], "", r)
                self.assertEqual(r["posts"], [201], r)
                srv.wait_line(f"is publishing to path '{path}'")
                self.check_rtsp_read(path, probed)
                p.communicate(b"", timeout=60)

    def test_ice_restart_from_chromium(self):
        browser = self.browser()
        srv = self.serve()
        res = self.run_cmd(self.in_ns(shutil.which("node"), os.path.join(browser, "whip_restart.js"),
                                      f"http://127.0.0.1:{HTTP}/cam/whip"), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-3000:])
        r = json.loads(out[-1])
        self.assertEqual(r["errors"], [], r)
        self.assertEqual((r["post"], r["patch"]), (201, 200), r)
        self.assertEqual(r["contentType"], "application/trickle-ice-sdpfrag", r)
        self.assertTrue(r["fragment"].startswith("a=ice-options:trickle ice2\r\n"), r)
        self.assertNotEqual(r["newUfrag"], r["oldUfrag"], r)
        self.assertEqual(r["etag"], f'"{r["newUfrag"]}"', r)
        self.assertTrue(r["transport"]["answered"], r)
        self.assertGreater(r["framesAfter"], r["framesBefore"], r)
        self.assertEqual(r["deleteStatus"], 200, r)
        srv.wait_line("closed: terminated")

    def watch(self, url: str, *, message: str | None = None, seconds: int = 2) -> dict:
        browser = self.browser()
        args = [shutil.which("node"), os.path.join(browser, "play.js"), url, str(seconds), self.path("watch.png"),
                "60"]
        if message is not None:
            args.append(message)
        res = self.run_cmd(self.in_ns(*args), timeout=150, check=False)
        out = res.stdout.decode().strip().splitlines()
        self.assertTrue(out, res.stderr.decode(errors="replace")[-3000:])
        r = json.loads(out[-1])
        self.assertEqual(res.returncode, 0, r)
        return r

    def publish_rtsp(self, srv: ServerProcess, *audio: str) -> subprocess.Popen:
        p = self.start(self.in_ns(
            "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
            "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
            "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0", "-g", "25",
            "-pix_fmt", "yuv420p", *audio,
            "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{RTSP}/cam"))
        srv.wait_line("is publishing to path 'cam'")
        return p

    def test_watch_page_in_chromium(self):
        srv = self.serve()
        # Without a stream the page says so and retries.
        self.watch(f"http://127.0.0.1:{HTTP}/cam/", message="Error: stream not found, retrying in some seconds")
        cases = [
            (["-c:a", "libopus", "-ac", "2"], "Opus", "?muted=0&controls=no"),
            (["-c:a", "pcm_alaw", "-ar", "8000", "-ac", "2"], "G711", ""),
            (["-c:a", "pcm_s16be", "-ar", "48000", "-ac", "2"], "LPCM", ""),
        ]
        for n, (audio, name, query) in enumerate(cases):
            with self.subTest(name):
                ffmpeg = self.publish_rtsp(srv, *audio)
                r = self.watch(f"http://127.0.0.1:{HTTP}/cam/{query}")
                self.assertGreater(r["last"], r["first"], r)
                self.assertEqual(r["message"], "", r)
                srv.wait_line(f"is reading from path 'cam', 2 tracks (H264, {name})")
                if query:
                    self.assertFalse(r["muted"], r)
                    self.assertFalse(r["controls"], r)
                shutil.copy(self.path("watch.png"), self.path(f"watch-{n}.png"))
                ffmpeg.terminate()
                ffmpeg.wait(timeout=30)
                # The publisher's RTSP session has ended.
                srv.wait_line("] destroyed: ", count=n + 1)

    def start_turnserver(self) -> None:
        require("turnserver", "turnutils_uclient")
        self.start(self.in_ns(
            "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--use-auth-secret",
            f"--static-auth-secret={SECRET}", "--realm=R", "--allow-loopback-peers", "--no-cli",
            "--listening-port=3478", "--no-tls", "--no-dtls", f"--pidfile={self.path('turn.pid')}",
            f"--db={self.path('turndb')}", "--log-file=stdout", "--simple-log"))

    def answer_candidates(self) -> list[str]:
        """The candidate types of the server's answer to an offer."""
        status, _, answer = self.curl("-H", "Content-Type: application/sdp", "--data-binary", DEAD_OFFER,
                                      f"http://127.0.0.1:{HTTP}/cam/whep")
        self.assertEqual(status, 201, answer)
        return re.findall(r"^a=candidate:.* typ (\w+)", answer, re.M)

    def test_client_only_servers_stay_with_clients(self):
        self.start_turnserver()
        srv = self.serve(webrtcICEServers2=[
            {"url": "turn:127.0.0.1:3478", "username": "AUTH_SECRET", "password": SECRET, "clientOnly": True}])
        self.publish(srv)
        status, head, _ = self.curl("-X", "OPTIONS", f"http://127.0.0.1:{HTTP}/cam/whep")
        self.assertEqual(len(re.findall(r"^Link: <turn:127.0.0.1:3478>", head, re.M)), 1, head)
        types = self.answer_candidates()
        self.assertTrue(types, types)
        self.assertEqual(set(types), {"host"})

    def test_turn_rest_credentials_and_relay(self):
        self.start_turnserver()
        srv = self.serve(webrtcICEServers2=[
            {"url": "turn:127.0.0.1:3478", "username": "AUTH_SECRET", "password": SECRET},
            {"url": "stun:127.0.0.1:3479", "clientOnly": True},
        ])
        self.publish(srv)
        status, head, _ = self.curl("-X", "OPTIONS", f"http://127.0.0.1:{HTTP}/cam/whep")
        self.assertEqual(status, 204, head)
        links = re.findall(r"^Link: (.*)$", head, re.M)
        self.assertEqual(len(links), 2, head)
        m = re.match(r'<turn:127.0.0.1:3478>; rel="ice-server"; username="(\d+):([a-z0-9]{20})"; '
                     r'credential="([^"]+)"; credential-type="password"', links[0].strip())
        self.assertIsNotNone(m, links[0])
        self.assertAlmostEqual(int(m.group(1)), time.time() + 86400, delta=120)
        self.assertEqual(links[1].strip(), '<stun:127.0.0.1:3479>; rel="ice-server"')
        # coturn takes the credentials: an allocation succeeds.
        user, cred = f"{m.group(1)}:{m.group(2)}", m.group(3)
        for _ in range(30):
            res = self.run_cmd(self.in_ns("turnutils_uclient", "-y", "-n", "1", "-m", "1", "-u", user, "-w", cred,
                                          "127.0.0.1"), check=False, timeout=60)
            if "Total lost packets 0" in res.stdout.decode() or res.returncode == 0:
                break
        self.assertEqual(res.returncode, 0, res.stdout.decode()[-3000:])
        self.assertNotIn("401", res.stdout.decode())
        # The server's own connections allocate on coturn too.
        self.assertIn("relay", self.answer_candidates())
        r = self.reader("relay")
        self.check_read(r)
        self.assertIn("relay", srv.wait_line("peer connection established"))


if __name__ == "__main__":
    unittest.main()
