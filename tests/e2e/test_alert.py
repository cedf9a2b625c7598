"""Alerts against Python's own HTTP server as the Bot API and as a webhook
receiver, over HTTP and over HTTPS with a certificate made by openssl: the
form and the JSON arrive exactly, refusals and unreachable endpoints give
the alert errors, and HTTPS checks the authority and the server's name."""

import http.server
import json
import os
import ssl
import urllib.parse

from harness import E2ETestCase, require, tool


class Recorder(http.server.BaseHTTPRequestHandler):
    """Records each request and answers with the server's fixed answer."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.seen.append((self.command, self.path, self.headers.get("Content-Type"), body))
        status, payload = self.server.answer
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *args):
        pass


class AlertTest(E2ETestCase):
    def serve(self, status=200, payload=b"", tls_context=None):
        server = self.serve_http(Recorder, tls_context, seen=[], answer=(status, payload))
        return server, server.server_address[1]

    def send(self, *args, env=None):
        res = self.run_cmd([tool("alert_send"), *args], check=False,
                           env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **(env or {})})
        if res.returncode == 0:
            return "ok"
        return res.stderr.decode().rstrip("\n").removeprefix("ERR: ")

    def test_telegram(self):
        server, port = self.serve(200, b'{"ok":true}')
        text = "Disk almost full: 5% & \u2713 <ok>?"
        self.assertEqual(self.send("telegram", f"http://127.0.0.1:{port}", "123456:ABC-def", "-100123", text), "ok")
        self.assertEqual(len(server.seen), 1)
        method, path, content_type, body = server.seen[0]
        self.assertEqual((method, path, content_type),
                         ("POST", "/bot123456:ABC-def/sendMessage", "application/x-www-form-urlencoded"))
        self.assertEqual(body.decode(), urllib.parse.urlencode(
            {"chat_id": "-100123", "disable_web_page_preview": "true", "text": text}))
        self.assertEqual(urllib.parse.parse_qs(body.decode()),
                         {"chat_id": ["-100123"], "disable_web_page_preview": ["true"], "text": [text]})

        server.answer = (400, b'{"ok":false,"error_code":400,"description":"Bad Request: chat not found"}')
        self.assertEqual(self.send("telegram", f"http://127.0.0.1:{port}", "1:A", "2", "m"),
                         "Telegram answered 400: Bad Request: chat not found")
        server.answer = (502, b"<html>Bad Gateway</html>")
        self.assertEqual(self.send("telegram", f"http://127.0.0.1:{port}", "1:A", "2", "m"),
                         "Telegram answered 502: ")

        server.shutdown()
        server.server_close()
        self.assertEqual(self.send("telegram", f"http://127.0.0.1:{port}", "1:A", "2", "m"),
                         "unable to reach Telegram")

    def test_webhook(self):
        server, port = self.serve(204)
        message = "CPU at 95% on \u00e9cran <main> & \"B\""
        self.assertEqual(self.send("webhook", f"http://127.0.0.1:{port}/hooks/a?b=c", "warn", message), "ok")
        method, path, content_type, body = server.seen[0]
        self.assertEqual((method, path, content_type), ("POST", "/hooks/a?b=c", "application/json"))
        line = f"[VELM Live warn] {message}"
        want = {"content": line, "level": "warn", "message": message, "source": "VELM Live",
                "text": line, "time": "2024-03-05T15:07:09.5+01:00"}
        self.assertEqual(json.loads(body), want)
        self.assertEqual(body.decode(), json.dumps(want, sort_keys=True, separators=(",", ":"), ensure_ascii=False))

        server.answer = (500, b"boom")
        self.assertEqual(self.send("webhook", f"http://127.0.0.1:{port}/", "error", "m"),
                         "the webhook answered 500")
        self.assertEqual(self.send("webhook", "http://a b/", "error", "m"),
                         'parse "http://a b/": invalid character " " in host name')

    def test_webhook_over_https(self):
        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                      "-keyout", key, "-out", cert])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server, port = self.serve(200, b"{}", tls_context=context)
        other = self.path("other.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=other", "-keyout", self.path("other.key"), "-out", other])

        trusted = {"SSL_CERT_FILE": cert}
        self.assertEqual(self.send("webhook", f"https://localhost:{port}/hook", "info", "over TLS", env=trusted), "ok")
        self.assertEqual(json.loads(server.seen[0][3])["message"], "over TLS")
        # An authority the client does not trust, and a name the certificate
        # does not carry.
        self.assertEqual(self.send("webhook", f"https://localhost:{port}/hook", "info", "m",
                                   env={"SSL_CERT_FILE": other}), "unable to reach the webhook")
        self.assertEqual(self.send("webhook", f"https://127.0.0.1:{port}/hook", "info", "m", env=trusted),
                         "unable to reach the webhook")
        self.assertEqual(len(server.seen), 1)
