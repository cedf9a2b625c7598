"""RTMP handshake against independent implementations: librtmp's rtmpdump
and GStreamer's librtmp source over the encrypted handshake (digests, key
check, Diffie-Hellman secret and the RC4 keystream offset), ffmpeg's own
client (whose C1 uses the digest scheme) over the plain one, each answered
by a program made of the server side of the handshake, the RC4 layer and the
chunk reader; and the client side of the handshake against nginx's RTMP
module."""

import json
import subprocess

from harness import E2ETestCase, require, tool
from rtmp_peers import start_nginx


class RTMPHandshakeTest(E2ETestCase):
    def serve(self, count: int):
        proc = self.start([tool("rtmp_handshake"), "serve", str(count)])
        line = proc.stdout.readline().decode()
        self.assertTrue(line.startswith("port="), line)
        return proc, int(line.strip().split("=")[1])

    def next_result(self, proc) -> dict:
        line = proc.stdout.readline().decode()
        self.assertTrue(line, "the test program ended")
        return json.loads(line)

    def run_peer(self, args: list[str]) -> None:
        # The peer gets no answer to "connect" and fails or times out: only
        # what the program read matters.
        subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=60)

    def test_encrypted_librtmp_clients(self):
        require("rtmpdump", "gst-launch-1.0")
        proc, port = self.serve(2)
        url = f"rtmpe://127.0.0.1:{port}/live/cam"
        peers = [
            ["timeout", "20", "rtmpdump", "-r", url, "--live", "-m", "5", "-o", "/dev/null"],
            ["timeout", "20", "gst-launch-1.0", "-q", "rtmpsrc", f"location={url} live=1 timeout=5", "!",
             "fakesink"],
        ]
        for args in peers:
            with self.subTest(args[2]):
                self.run_peer(args)
                res = self.next_result(proc)
                self.assertNotIn("error", res)
                self.assertTrue(res["encrypted"])
                self.assertEqual(res["name"], "connect")
                self.assertEqual(res["app"], "live")
                self.assertEqual(res["tcUrl"], f"rtmpe://127.0.0.1:{port}/live")

    def test_plain_ffmpeg_client(self):
        require("ffprobe")
        proc, port = self.serve(1)
        self.run_peer(["timeout", "20", "ffprobe", "-v", "quiet", "-rw_timeout", "5000000",
                       f"rtmp://127.0.0.1:{port}/live/cam"])
        res = self.next_result(proc)
        self.assertNotIn("error", res)
        self.assertFalse(res["encrypted"])
        self.assertEqual(res["name"], "connect")
        self.assertEqual(res["app"], "live")

    def test_client_against_nginx(self):
        port = start_nginx(self)
        out = self.run_cmd([tool("rtmp_handshake"), "client", str(port), "live"], timeout=60).stdout
        res = json.loads(out)
        self.assertEqual(res["encrypted"], False)
        self.assertEqual(res["answer"], "_result")
        self.assertEqual(res["code"], "NetConnection.Connect.Success")
