"""The HTTP server helper against curl and openssl: origins and CORS, the
request filter, HTTP/2 and HTTP/1.1 over TLS by the same handler, offered
credentials, trusted proxies, Unix sockets, large bodies and the debug log,
the self-signed certificate and reloading of certificates; and the PROXY
protocol listener behind haproxy and curl."""

import hashlib
import json
import os
import socket
import stat
import time

from harness import E2ETestCase, Served, free_port, require, tool


class HTTPServerTest(E2ETestCase):
    def setUp(self):
        super().setUp()
        require("curl", "openssl")

    def server(self, *args):
        return Served(self, [tool("http_server"), *args], f"server{len(self._cleanups)}.log")

    def curl(self, *args):
        """(status, headers as a dict of lower-case names, body) of one request."""
        res = self.run_cmd(["curl", "-sS", "-D", "-", "--max-time", "20", *args], check=False)
        self.assertEqual(res.returncode, 0, res.stderr.decode())
        text = res.stdout.decode(errors="replace")
        blocks = text.split("\r\n\r\n")
        # Skip interim answers (100 Continue).
        while blocks[0].split(" ")[1].startswith("1") and len(blocks) > 1:
            blocks = blocks[1:]
        head, body = blocks[0], "\r\n\r\n".join(blocks[1:])
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.lower(), []).append(value.strip())
        return int(lines[0].split(" ")[1]), headers, body

    def make_cert(self, name):
        cert, key = self.path(name + ".crt"), self.path(name + ".key")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                      "-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-days", "2"])
        return cert, key

    def served_cert(self, address):
        """The certificate the server shows, as PEM."""
        res = self.run_cmd(["openssl", "s_client", "-connect", address, "-showcerts"], input=b"", check=False)
        text = res.stdout.decode(errors="replace")
        begin = text.find("-----BEGIN CERTIFICATE-----")
        end = text.find("-----END CERTIFICATE-----")
        self.assertGreaterEqual(begin, 0, text[-2000:])
        return text[begin:end + len("-----END CERTIFICATE-----")] + "\n"

    def fingerprint(self, pem):
        res = self.run_cmd(["openssl", "x509", "-noout", "-fingerprint", "-sha256"], input=pem.encode())
        return res.stdout.decode().strip().split("=", 1)[1]

    def test_origins_filter_and_server_header(self):
        s = self.server("--origin", "http://allowed.example", "--origin", "https://*.example.com",
                        "--origin", "http://[::1]:8080")
        url = f"http://{s.address}/echo/x"

        status, headers, body = self.curl("-X", "POST", "-H", "Origin: https://evil.example",
                                          "-H", "Sec-Fetch-Site: cross-site", url)
        self.assertEqual((status, body), (403, ""))
        self.assertNotIn("access-control-allow-origin", headers)
        status, headers, body = self.curl("-H", "Origin: https://evil.example", "-H", "Sec-Fetch-Site: cross-site",
                                          url)
        self.assertEqual(status, 200)
        self.assertNotIn("access-control-allow-origin", headers)
        self.assertEqual(headers["server"], ["velmlive"])
        self.assertEqual(json.loads(body)["rest"], "x")

        for origin, allowed in (("http://allowed.example:80", True), ("https://a.b.example.com", True),
                                ("https://example.com", True), ("https://a.example.com:444", False),
                                ("http://[::1]:8080", True), ("http://[::1]", False), ("null", False)):
            status, headers, _ = self.curl("-X", "POST", "-H", "Origin: " + origin,
                                           "-H", "Sec-Fetch-Site: same-site", url)
            self.assertEqual(status, 200 if allowed else 403, origin)
            if allowed:
                self.assertEqual(headers["access-control-allow-origin"], [origin])
                self.assertEqual(headers["vary"], ["Origin"])

        status, _, _ = self.curl("-X", "OPTIONS", "--request-target", "*", f"http://{s.address}/")
        self.assertEqual(status, 400)

        anyone = self.server("--origin", "*")
        status, headers, _ = self.curl("-H", "Origin: http://any.where:1234", f"http://{anyone.address}/echo/")
        self.assertEqual(headers["access-control-allow-origin"], ["http://any.where:1234"])

    def test_http2_and_http1_over_tls(self):
        cert, key = self.make_cert("localhost")
        s = self.server("--tls", cert, key)
        url = f"https://{s.address}/echo/both?x=1"
        answers = {}
        for flag, version in (("--http2", "HTTP/2"), ("--http1.1", "HTTP/1.1")):
            res = self.run_cmd(["curl", "-sS", "-k", flag, "-w", "\n%{http_version}", url])
            body, _, got = res.stdout.decode().rpartition("\n")
            self.assertEqual(got, version.split("/")[1].replace("1.1", "1.1"))
            answers[flag] = json.loads(body)
        self.assertEqual(answers["--http2"]["proto"], "HTTP/2.0")
        self.assertEqual(answers["--http1.1"]["proto"], "HTTP/1.1")
        for a in answers.values():
            del a["proto"], a["remote"]
        self.assertEqual(answers["--http2"], answers["--http1.1"])

        # A body over several frames and a long answer, over HTTP/2.
        data = os.urandom(300000)
        with open(self.path("up.bin"), "wb") as f:
            f.write(data)
        res = self.run_cmd(["curl", "-sS", "-k", "--http2", "--data-binary", "@" + self.path("up.bin"), url])
        self.assertEqual(json.loads(res.stdout)["bodySize"], len(data))
        res = self.run_cmd(["curl", "-sS", "-k", "--http2", f"https://{s.address}/big"])
        self.assertEqual(len(res.stdout), 100000)

    def test_credentials(self):
        s = self.server()
        url = f"http://{s.address}/echo/"
        cases = (
            (["-H", "Authorization: Bearer alice:secret"], ("alice", "secret", "")),
            (["-H", "Authorization: Bearer eyJ.abc.def"], ("", "", "eyJ.abc.def")),
            (["-H", "Authorization: Bearer a:b:c"], ("", "", "a:b:c")),
            (["-u", "bob:pw"], ("bob", "pw", "")),
            ([], ("", "", "")),
        )
        for args, want in cases:
            _, _, body = self.curl(*args, url)
            got = json.loads(body)
            self.assertEqual((got["user"], got["pass"], got["token"]), want, args)

    def test_forwarded_address_from_trusted_proxies_only(self):
        trusting = self.server("--trusted", "127.0.0.1")
        others = self.server("--trusted", "10.0.0.0/8")
        for s, want in ((trusting, "198.51.100.7"), (others, "127.0.0.1")):
            _, _, body = self.curl("-H", "X-Forwarded-For: 198.51.100.7", f"http://{s.address}/echo/")
            self.assertEqual(json.loads(body)["remote"].rsplit(":", 1)[0], want)
        _, _, body = self.curl("-H", "X-Forwarded-For: 2001:db8::9", f"http://{trusting.address}/echo/")
        self.assertTrue(json.loads(body)["remote"].startswith("[2001:db8::9]:"))

    def test_unix_socket(self):
        path = self.path("api.sock")
        with socket.socket(socket.AF_UNIX) as stale:
            stale.bind(path)  # left behind, as by a crashed run
        s = self.server("--address", "unix://" + path, "--trusted", "127.0.0.1")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
        status, headers, body = self.curl("--unix-socket", path, "-u", "u:p", "http://localhost/echo/unix")
        self.assertEqual((status, headers["server"]), (200, ["velmlive"]))
        got = json.loads(body)
        self.assertEqual((got["rest"], got["user"], got["pass"]), ("unix", "u", "p"))
        self.assertEqual(s.address, "unix://" + path)

    def test_large_body_and_debug_log(self):
        s = self.server("--debug")
        data = "".join(f"a=x-line:{i:06d}\r\n" for i in range(1200)).encode()[:20000]
        with open(self.path("offer.sdp"), "wb") as f:
            f.write(data)
        _, _, body = self.curl("-H", "Content-Type: application/sdp", "-H", "Authorization: Bearer secret-token",
                               "--data-binary", "@" + self.path("offer.sdp"),
                               f"http://{s.address}/echo/whip?token=abc&x=1&passphrase=p")
        got = json.loads(body)
        self.assertEqual(got["bodySize"], 20000)
        self.assertEqual(got["bodySha256"], hashlib.sha256(data).hexdigest())

        log = s.log_text()
        self.assertIn("[c->s] POST /echo/whip?token=<redacted>&x=1&passphrase=<redacted> HTTP/1.1\r\n", log)
        self.assertIn("Authorization: <redacted>\r\n", log)
        self.assertNotIn("secret-token", log)
        logged = data[:10240].decode()
        start = log.index("\r\n\r\n", log.index("[c->s] POST /echo/whip")) + 4
        self.assertEqual(log[start:start + 10240 + len("\n\n(truncated body)\n")],
                         logged + "\n\n(truncated body)\n")
        self.assertIn("[s->c] HTTP/1.1 200 OK\n", log)

    def test_self_signed_certificate(self):
        s = self.server("--tls", "auto.crt", "auto.key")
        self.assertIn("certificate auto.key not found, generating it from scratch", s.log_text())
        for name in ("auto.crt", "auto.key"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)
        pem = self.served_cert(s.address)
        text = self.run_cmd(["openssl", "x509", "-noout", "-text"], input=pem.encode()).stdout.decode()
        self.assertIn("Subject: CN = velmlive", text)
        self.assertIn("ASN1 OID: prime256v1", text)
        first = self.fingerprint(pem)
        s.stop()

        again = self.server("--tls", "auto.crt", "auto.key")
        self.assertEqual(self.fingerprint(self.served_cert(again.address)), first)
        self.assertNotIn("generating", again.log_text())

    def test_certificate_reload(self):
        cert_a, key_a = self.make_cert("one")
        cert_b, key_b = self.make_cert("two")
        with open(cert_a) as f:
            pem_a = f.read()
        with open(cert_b) as f:
            pem_b = f.read()
        os.rename(cert_a, self.path("server.crt"))
        os.rename(key_a, self.path("server.key"))
        s = self.server("--tls", "server.crt", "server.key")
        self.assertEqual(self.fingerprint(self.served_cert(s.address)), self.fingerprint(pem_a))

        # Replaced as renewal tools do: the key first, then the certificate.
        os.rename(key_b, self.path("server.key"))
        os.rename(cert_b, self.path("server.crt"))
        want = self.fingerprint(pem_b)
        deadline = time.monotonic() + 20
        while self.fingerprint(self.served_cert(s.address)) != want:
            self.assertLess(time.monotonic(), deadline, s.log_text())
            time.sleep(0.2)
        self.assertIn("certificate reloaded after change to server.", s.log_text())

        with open(self.path("server.crt"), "w") as f:
            f.write("broken")
        deadline = time.monotonic() + 20
        while "certloader failed to load after change to server.crt: " not in s.log_text():
            self.assertLess(time.monotonic(), deadline, s.log_text())
            time.sleep(0.2)
        self.assertEqual(self.fingerprint(self.served_cert(s.address)), want)


class ProxyProtocolTest(E2ETestCase):
    def echo(self, trusted):
        return Served(self, [tool("proxy_echo"), "--trusted", trusted], f"echo{len(self._cleanups)}.log")

    def haproxy(self, backend):
        require("haproxy")
        port = free_port()
        cfg = self.path(f"haproxy{port}.cfg")
        with open(cfg, "w") as f:
            f.write(f"""global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend front
  bind 127.0.0.1:{port}
  default_backend back
backend back
  server echo {backend} send-proxy-v2
""")
        proc = self.start(["haproxy", "-db", "-f", cfg])
        deadline = time.monotonic() + 20
        while True:
            self.assertIsNone(proc.poll(), proc.stderr.read().decode() if proc.poll() is not None else "")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            self.assertLess(time.monotonic(), deadline, "haproxy did not listen")
            time.sleep(0.05)
        return port

    def get(self, *args):
        res = self.run_cmd(["curl", "-sS", "--max-time", "20", *args])
        return res.stdout.decode()

    def test_behind_haproxy_and_curl(self):
        require("curl")
        trusting = self.echo("127.0.0.1")
        untrusting = self.echo("10.0.0.0/8")
        for echo, trusted in ((trusting, True), (untrusting, False)):
            port = self.haproxy(echo.address)
            out = self.get("--interface", "127.0.0.2", f"http://127.0.0.1:{port}/x")
            remote, _, line = out.partition(" line=")
            self.assertEqual(line, "GET /x HTTP/1.1")
            # The client as haproxy saw it, or haproxy's own connection.
            self.assertEqual(remote.startswith("remote=127.0.0.2:"), trusted, out)
            self.assertEqual(remote.startswith("remote=127.0.0.1:"), not trusted, out)

        # curl writes the version-1 header itself; the header never reaches
        # the server's data either way.
        for echo in (trusting, untrusting):
            out = self.get("--haproxy-protocol", f"http://{echo.address}/y")
            self.assertTrue(out.endswith(" line=GET /y HTTP/1.1"), out)

        # A malformed header fails that connection only.
        host, port = trusting.address.rsplit(":", 1)
        with socket.create_connection((host, int(port))) as s:
            s.sendall(b"PROXY TCP4 not-an-address 1.2.3.4 1 2\r\nGET / HTTP/1.1\r\n\r\n")
            s.settimeout(20)
            self.assertEqual(s.recv(100), b"")
        self.assertIn("connection failed: invalid PROXY protocol header: version 1 address", trusting.log_text())
        self.assertTrue(self.get(f"http://{trusting.address}/z").endswith(" line=GET /z HTTP/1.1"))
