"""RTSP authentication against curl.

tools/rtsp_script_server, in its authentication mode, checks every request
with our Verify and answers requests without credentials with our challenges
(realm "ipcam", one nonce per connection). curl's OPTIONS request (target
"*") must get through with Basic and with Digest (MD5 and SHA-256); a wrong
password must be refused; a Basic password holding ":" must work. ffprobe,
with credentials in its URL, must get through DESCRIBE, SETUP (of a track
URL) and PLAY with Digest."""

import subprocess

from harness import require
from rtsp_script import RTSPScriptTestCase


class RTSPAuthTest(RTSPScriptTestCase):
    def setUp(self) -> None:
        super().setUp()
        require("curl")

    def start_server(self, user: str, password: str, methods: str) -> tuple[subprocess.Popen, int]:
        return self.start_script_server("1", user, password, methods)

    def curl(self, port: int, *auth: str) -> str:
        res = self.run_cmd(["curl", "-s", "-i", "--max-time", "20", *auth, f"rtsp://127.0.0.1:{port}/x"],
                           timeout=30, check=False)
        return res.stdout.decode(errors="replace")

    def test_basic(self) -> None:
        p, port = self.start_server("u", "p", "basic,digest")
        out = self.curl(port, "-u", "u:p", "--basic")
        requests = [l for l in self.finish(p) if "method" in l]
        self.assertEqual([(r["method"], r["url"], r["auth"]) for r in requests], [("OPTIONS", "*", "")])
        self.assertTrue(out.startswith("RTSP/1.0 200 OK\r\n"), out)

    def test_basic_password_with_colon(self) -> None:
        p, port = self.start_server("u", "p:a:ss", "basic")
        out = self.curl(port, "-u", "u:p:a:ss", "--basic")
        requests = [l for l in self.finish(p) if "method" in l]
        self.assertEqual([r["auth"] for r in requests], [""])
        self.assertTrue(out.startswith("RTSP/1.0 200 OK\r\n"), out)

    def check_digest(self, methods: str, algorithm: str) -> None:
        p, port = self.start_server("u", "p", methods)
        out = self.curl(port, "-u", "u:p", "--digest")
        requests = [l for l in self.finish(p) if "method" in l]
        # A challenge first, then the answer to it, on the same connection.
        self.assertEqual([(r["method"], r["url"], r["auth"]) for r in requests],
                         [("OPTIONS", "*", "value not provided"), ("OPTIONS", "*", "")])
        responses = out.split("RTSP/1.0 ")[1:]
        self.assertEqual(len(responses), 2, out)
        self.assertTrue(responses[0].startswith("401 Unauthorized\r\n"), out)
        self.assertIn('WWW-Authenticate: Digest realm="ipcam", nonce="', responses[0])
        self.assertIn(f'algorithm="{algorithm}"', responses[0])
        self.assertTrue(responses[1].startswith("200 OK\r\n"), out)

    def test_digest_md5(self) -> None:
        self.check_digest("basic,digest", "MD5")

    def test_digest_sha256(self) -> None:
        self.check_digest("sha256", "SHA-256")

    def test_wrong_password_refused(self) -> None:
        for mode in ("--basic", "--digest"):
            with self.subTest(mode=mode):
                p, port = self.start_server("u", "p", "basic,digest")
                out = self.curl(port, "-u", "u:wrong", mode)
                requests = [l for l in self.finish(p) if "method" in l]
                self.assertEqual(requests[-1]["auth"], "authentication failed", requests)
                self.assertNotIn("200 OK", out)
                self.assertTrue(out.split("RTSP/1.0 ")[-1].startswith("401 Unauthorized"), out)

    def test_ffprobe_digest(self) -> None:
        require("ffprobe")
        p, port = self.start_server("user", "secret", "digest")
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                            "-show_entries", "stream=codec_name", "-of", "default=nw=1",
                            f"rtsp://user:secret@127.0.0.1:{port}/x"], timeout=60)
        self.assertIn("codec_name=pcm_mulaw", res.stdout.decode())
        requests = [l for l in self.finish(p) if "method" in l]
        accepted = [r["method"] for r in requests if r["auth"] == ""]
        self.assertEqual(accepted[:4], ["OPTIONS", "DESCRIBE", "SETUP", "PLAY"], requests)
        self.assertTrue(all(r["auth"] in ("", "value not provided") for r in requests), requests)


if __name__ == "__main__":
    import unittest
    unittest.main()
