"""The library's RTSP client (tools/rtsp_client_read) against scripted RTSP
servers: redirects (credentials go only to the same scheme, host and port; at
most 10 in a row), a server answering OPTIONS with 404, the choice of the
base URL, Close while DESCRIBE waits for its answer, a publisher whose
UDP SETUP is answered with TCP, and an RTSPS server that refuses the
client's key management with 463."""

import base64
import re
import socket
import ssl
import struct
import threading
import unittest

from harness import E2ETestCase, tool

SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n{session}"
       "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n")


class ScriptedServer:
    """An RTSP server on a free loopback port whose answers come from
    handler(server, request) -> (status, reason, headers, body) or None (no
    answer). Every request is kept in `requests` as a dict with "method",
    "url", "conn" (the connection's number) and "headers" (lower-case keys).
    After an answered PLAY it sends `frames` interleaved G.711 packets on
    channel 0."""

    def __init__(self, handler, frames: int = 0, tls: ssl.SSLContext | None = None):
        self.handler = handler
        self.tls = tls
        self.frames = frames
        self.requests: list[dict] = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass

    def _accept(self) -> None:
        n = 0
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            n += 1
            if self.tls is not None:
                try:
                    c = self.tls.wrap_socket(c, server_side=True)
                except (OSError, ssl.SSLError):
                    continue
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c, n), daemon=True).start()

    def _serve(self, c: socket.socket, n: int) -> None:
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = c.recv(65536)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                method, url, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
                length = int(headers.get("content-length", "0"))
                while len(buf) < length:
                    buf += c.recv(65536)
                buf = buf[length:]
                req = {"method": method, "url": url, "conn": n, "headers": headers}
                self.requests.append(req)
                ans = self.handler(self, req)
                if ans is None:
                    continue
                status, reason, hdrs, body = ans
                out = f"RTSP/1.0 {status} {reason}\r\nCSeq: {headers.get('cseq', '0')}\r\n"
                for k, v in hdrs:
                    out += f"{k}: {v}\r\n"
                if body:
                    out += f"Content-Length: {len(body)}\r\n"
                c.sendall((out + "\r\n" + body).encode())
                if method == "PLAY" and status == 200:
                    for i in range(self.frames):
                        rtp = struct.pack("!BBHII", 0x80, 0, i, i * 160, 1) + bytes(160)
                        c.sendall(b"$\x00" + struct.pack("!H", len(rtp)) + rtp)
        except OSError:
            return


def mikey_key_data(key_mgmt: str) -> tuple[bytes, bytes]:
    """The SRTP master key and salt and the MKI (empty: none) of the MIKEY
    message in a "KeyMgmt" value (RFC 3830: common header, then a chain of
    T, RAND, SP and KEMAC payloads; the KEMAC carries one key data
    sub-payload in the clear)."""
    data = base64.b64decode(re.search(r'data="([^"]+)"', key_mgmt).group(1))
    nxt = data[2]
    n_cs = data[8]
    i = 10 + 9 * n_cs  # the SRTP-ID map: policy, SSRC and ROC per stream
    while nxt != 0:
        kind, nxt = nxt, data[i]
        if kind == 5:  # T: NTP-UTC or NTP timestamps are 8 bytes
            i += 2 + (4 if data[i + 1] == 2 else 8)
        elif kind == 11:  # RAND
            i += 2 + data[i + 1]
        elif kind == 10:  # SP
            i += 5 + struct.unpack("!H", data[i + 3:i + 5])[0]
        elif kind == 1:  # KEMAC
            sub = data[i + 4:i + 4 + struct.unpack("!H", data[i + 2:i + 4])[0]]
            kv = sub[1] & 0x0F
            key_len = struct.unpack("!H", sub[2:4])[0]
            key = sub[4:4 + key_len]
            rest = sub[4 + key_len:]
            mki = rest[1:1 + rest[0]] if kv == 1 else b""
            return key, mki
        else:
            raise AssertionError(f"unexpected MIKEY payload {kind}")
    raise AssertionError("no KEMAC payload")


def describe_ok(session: str = "", extra=()) -> tuple:
    return 200, "OK", [("Content-Type", "application/sdp"), *extra], SDP.format(session=session)


def basic_challenge(req: dict, then) -> tuple:
    """401 with a Basic challenge until the request carries credentials."""
    if "authorization" not in req["headers"]:
        return 401, "Unauthorized", [("WWW-Authenticate", 'Basic realm="test"')], ""
    return then


class RTSPClientScriptTest(E2ETestCase):
    def serve(self, handler, frames: int = 0, tls: ssl.SSLContext | None = None) -> ScriptedServer:
        s = ScriptedServer(handler, frames, tls)
        self.addCleanup(s.close)
        return s

    def read(self, url: str, *args: str) -> list[str]:
        res = self.run_cmd([tool("rtsp_client_read"), *args, url], timeout=60)
        return res.stdout.decode().splitlines()

    def test_redirects(self):
        # The target asks for credentials: a client that kept them answers.
        target = self.serve(lambda s, r: basic_challenge(r, describe_ok()))
        cases = (
            ("other port", f"rtsp://127.0.0.1:{target.port}/live", False),
            ("other host", f"rtsp://localhost:{target.port}/live", False),
            ("same origin", "SELF", True),
        )
        for name, location, keeps in cases:
            with self.subTest(name=name):
                def origin(s, r, location=location):
                    if r["url"].endswith("/moved"):
                        return basic_challenge(r, describe_ok())
                    if r["method"] == "DESCRIBE":
                        loc = f"rtsp://127.0.0.1:{s.port}/moved" if location == "SELF" else location
                        return 302, "Found", [("Location", loc)], ""
                    return 200, "OK", [], ""
                first = self.serve(origin)
                target.requests.clear()
                lines = self.read(f"rtsp://user:pass@127.0.0.1:{first.port}/live", "--proto", "tcp")
                if location == "SELF":
                    after = [r for r in first.requests if r["conn"] == 2]
                else:
                    after = list(target.requests)
                # A new connection, numbered from 1 again.
                self.assertEqual(after[0]["headers"]["cseq"], "1")
                auth = [r for r in after if "authorization" in r["headers"]]
                if keeps:
                    self.assertTrue(auth)
                    self.assertTrue(any(x.startswith("describe 1 ") for x in lines), lines)
                else:
                    self.assertEqual(auth, [])
                    self.assertIn("error DESCRIBE bad status code|bad status code: 401 (Unauthorized)", lines)

    def test_redirect_loop(self):
        def loop(s, r):
            if r["method"] == "DESCRIBE":
                n = len([x for x in s.requests if x["method"] == "DESCRIBE"])
                return 301, "Moved Permanently", [("Location", f"rtsp://127.0.0.1:{s.port}/r{n}")], ""
            return 200, "OK", [], ""
        s = self.serve(loop)
        lines = self.read(f"rtsp://127.0.0.1:{s.port}/live", "--proto", "tcp")
        self.assertIn("error DESCRIBE too many redirects|too many redirects", lines)
        # The first DESCRIBE and 10 redirected ones.
        self.assertEqual(len([r for r in s.requests if r["method"] == "DESCRIBE"]), 11)

    def test_options_not_found(self):
        def handler(s, r):
            m = r["method"]
            if m == "OPTIONS":
                return 404, "Not Found", [], ""
            if m == "DESCRIBE":
                return describe_ok()
            if m == "SETUP":
                return 200, "OK", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"), ("Session", "12345678")], ""
            return 200, "OK", [("Session", "12345678")], ""
        s = self.serve(handler, frames=10)
        lines = self.read(f"rtsp://127.0.0.1:{s.port}/live", "--proto", "tcp", "--packets", "5")
        self.assertEqual(lines[-1], "end terminated|terminated")
        self.assertGreaterEqual(len([x for x in lines if x.startswith("rtp 0 ")]), 5)
        methods = [r["method"] for r in s.requests]
        # Every request is preceded by OPTIONS until one is answered with 200.
        self.assertEqual(methods[:6], ["OPTIONS", "DESCRIBE", "OPTIONS", "SETUP", "OPTIONS", "PLAY"])

    def test_base_url(self):
        cases = (
            # session-level control, Content-Base values, base URL or error
            ("a=control:*\r\n", (), "DESCRIBE"),
            ("", ("/base/",), "HOST/base/"),
            ("", ("rtsp://127.0.0.1:1/abs/",), "rtsp://127.0.0.1:1/abs/"),
            ("a=control:rtsp://127.0.0.1:2/ctl/\r\n", ("/base/",), "rtsp://127.0.0.1:2/ctl/"),
            ("", ("/a/", "/b/"), "error DESCRIBE -|invalid Content-Base: '[/a/ /b/]'"),
        )
        for control, bases, want in cases:
            with self.subTest(control=control, bases=bases):
                def handler(s, r, control=control, bases=bases):
                    if r["method"] == "DESCRIBE":
                        return describe_ok(control, [("Content-Base", b) for b in bases])
                    if r["method"] == "SETUP":
                        return 454, "Session Not Found", [], ""
                    return 200, "OK", [], ""
                s = self.serve(handler)
                url = f"rtsp://127.0.0.1:{s.port}/live"
                lines = self.read(url, "--proto", "tcp")
                if want.startswith("error"):
                    self.assertIn(want, lines)
                    continue
                base = url if want == "DESCRIBE" else want.replace("HOST", f"rtsp://127.0.0.1:{s.port}")
                self.assertIn(f"describe 1 {base}", lines)
                setup = [x for x in lines if x.startswith("request SETUP ")][0]
                self.assertTrue(setup.split()[2].startswith(base.rstrip("/")), setup)

    def test_publisher_asked_for_tcp(self):
        # A publishing client's UDP SETUP answered with TCP fails; nothing
        # is described again.
        clip = self.path("clip.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-t", "1", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-f", "mpegts", clip)

        def handler(s, r):
            if r["method"] == "SETUP":
                return 200, "OK", [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1"), ("Session", "1234")], ""
            return 200, "OK", [], ""
        s = self.serve(handler)
        res = self.run_cmd([tool("rtsp_client_publish"), clip, f"rtsp://127.0.0.1:{s.port}/live"], timeout=60)
        lines = res.stdout.decode().splitlines()
        self.assertIn("error server wants to use the TCP transport protocol", lines)
        methods = [r["method"] for r in s.requests]
        self.assertNotIn("DESCRIBE", methods)
        self.assertEqual(methods[:3], ["OPTIONS", "ANNOUNCE", "SETUP"])
        transport = s.requests[2]["headers"]["transport"]
        self.assertIn("mode=record", transport)
        self.assertIn("client_port=", transport)

    def test_key_management_failure(self):
        # The server refuses the key of the first SETUP with 463: the client
        # sets up again, once, offering its own new key with a 4-byte MKI,
        # which then keys both directions.
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=127.0.0.1", "-keyout", key, "-out", cert])
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        sdp = SDP.replace("RTP/AVP", "RTP/SAVP")
        for refusals, want in ((1, "setup 0 TCP SRTP"),
                               (2, "error SETUP bad status code|bad status code: 463 (Key Management Failure)")):
            with self.subTest(refusals=refusals):
                def handler(s, r, refusals=refusals):
                    if r["method"] == "DESCRIBE":
                        return 200, "OK", [("Content-Type", "application/sdp")], sdp.format(session="")
                    if r["method"] == "SETUP":
                        if sum(1 for x in s.requests if x["method"] == "SETUP") <= refusals:
                            return 463, "Key Management Failure", [], ""
                        return 200, "OK", [("Transport", "RTP/SAVP/TCP;unicast;interleaved=0-1"),
                                           ("Session", "1234")], ""
                    return 200, "OK", [], ""
                s = self.serve(handler, tls=tls)
                lines = self.read(f"rtsps://127.0.0.1:{s.port}/live", "--tls-no-verify", "--proto", "tcp",
                                  "--read-timeout", "2")
                self.assertIn(want, lines)
                setups = [r for r in s.requests if r["method"] == "SETUP"]
                self.assertEqual(len(setups), 2)
                first_key, first_mki = mikey_key_data(setups[0]["headers"]["keymgmt"])
                second_key, second_mki = mikey_key_data(setups[1]["headers"]["keymgmt"])
                self.assertEqual(len(first_key), 30)
                self.assertEqual(first_mki, b"")
                self.assertEqual(len(second_key), 30)
                self.assertNotEqual(second_key, first_key)
                self.assertEqual(len(second_mki), 4)
                self.assertIn('uri="rtsps://127.0.0.1', setups[1]["headers"]["keymgmt"])

    def test_close_during_describe(self):
        def handler(s, r):
            return None if r["method"] == "DESCRIBE" else (200, "OK", [], "")
        s = self.serve(handler)
        lines = self.read(f"rtsp://127.0.0.1:{s.port}/live", "--close-on-describe")
        self.assertIn("error DESCRIBE terminated|terminated", lines)
        self.assertEqual(lines[-1], "end terminated|terminated")


if __name__ == "__main__":
    unittest.main()
