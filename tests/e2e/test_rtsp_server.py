"""The library's RTSP server against real RTSP clients.

tools/rtsp_library_server runs the server with a scripted handler: DESCRIBE
gets a fixed SDP, optionally behind credentials, and the listener may speak
TLS; with a clip it serves a stream fed with the clip's H.264 and AAC
packets in real time. curl must get the Public list and our Server header,
ffprobe must read the SDP, get through the Basic and Digest challenges with
good credentials and be turned away with bad ones, openssl s_client must
carry an OPTIONS exchange over TLS, and ffmpeg and GStreamer must play the
stream over TCP and UDP, several at once, without decoding errors."""

import json
import subprocess

from harness import E2ETestCase, require, tool


class RTSPServerTest(E2ETestCase):
    def start_server(self, *args: str) -> tuple[subprocess.Popen, int]:
        p = self.start([tool("rtsp_library_server"), *args])
        line = p.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("port="), line)
        return p, int(line.split("=", 1)[1])

    def stop_server(self, p: subprocess.Popen) -> list[dict]:
        """Stops the server; returns the JSON lines it printed."""
        p.terminate()
        out, err = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        return [json.loads(line) for line in out.decode().splitlines() if line.strip()]

    def test_curl_options(self) -> None:
        require("curl")
        p, port = self.start_server()
        res = self.run_cmd(["curl", "-s", "-i", "--max-time", "20", f"rtsp://127.0.0.1:{port}/cam"], timeout=30)
        out = res.stdout.decode()
        self.assertTrue(out.startswith("RTSP/1.0 200 OK\r\n"), out)
        self.assertIn("CSeq: 1\r\n", out)
        self.assertIn("Public: DESCRIBE, GET_PARAMETER, TEARDOWN\r\n", out)
        self.assertIn("Server: rivelka\r\n", out)
        events = self.stop_server(p)
        self.assertEqual(events[0], {"event": "request", "method": "OPTIONS", "url": "*"})

    def ffprobe_sdp(self, url: str) -> subprocess.CompletedProcess:
        """ffprobe on the URL at debug level, which prints the SDP it read."""
        require("ffprobe")
        return self.run_cmd(["ffprobe", "-v", "debug", "-rtsp_transport", "tcp", url], timeout=60, check=False)

    def test_ffprobe_reads_the_handlers_sdp(self) -> None:
        p, port = self.start_server()
        res = self.ffprobe_sdp(f"rtsp://127.0.0.1:{port}/cam")
        log = res.stderr.decode(errors="replace")
        self.assertIn("s=Scripted", log)
        self.assertIn("m=audio 0 RTP/AVP 0", log)
        methods = [e["method"] for e in self.stop_server(p) if e["event"] == "request"]
        self.assertEqual(methods[:2], ["OPTIONS", "DESCRIBE"])

    def test_ffprobe_passes_the_challenge(self) -> None:
        for method in ["digest", "basic"]:
            with self.subTest(method=method):
                p, port = self.start_server("--auth", f"u:p:{method}")
                res = self.ffprobe_sdp(f"rtsp://u:p@127.0.0.1:{port}/cam")
                self.assertIn("s=Scripted", res.stderr.decode(errors="replace"))
                events = self.stop_server(p)
                describes = [e for e in events if e.get("method") == "DESCRIBE"]
                # The first DESCRIBE is challenged, the second answered.
                self.assertEqual(len(describes), 2)
                self.assertNotIn("authentication error", [e.get("error") for e in events])

    def test_wrong_password_gets_401_and_a_closed_connection(self) -> None:
        p, port = self.start_server("--auth", "u:p:digest")
        res = self.ffprobe_sdp(f"rtsp://u:wrong@127.0.0.1:{port}/cam")
        self.assertNotEqual(res.returncode, 0)
        log = res.stderr.decode(errors="replace")
        self.assertIn("401 Unauthorized", log)
        self.assertNotIn("s=Scripted", log)
        events = self.stop_server(p)
        self.assertIn({"event": "conn_closed", "error": "authentication error"}, events)

    def test_rtsps_with_openssl_s_client(self) -> None:
        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=rivelka-test", "-keyout", key, "-out", cert])
        p, port = self.start_server("--tls", cert, key)
        client = self.start(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-showcerts"],
                            stdin=subprocess.PIPE)
        client.stdin.write(f"OPTIONS rtsps://127.0.0.1:{port}/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
        client.stdin.flush()
        out = b""
        while b"Server: rivelka\r\n" not in out:
            chunk = client.stdout.readline()
            self.assertTrue(chunk, out.decode(errors="replace"))
            out += chunk
        client.stdin.close()
        client.wait(timeout=30)
        text = out.decode(errors="replace")
        self.assertIn("CN = rivelka-test", text)
        self.assertIn("-----BEGIN CERTIFICATE-----", text)
        self.assertIn("RTSP/1.0 200 OK\r\n", text)
        self.assertIn("Public: DESCRIBE, GET_PARAMETER, TEARDOWN\r\n", text)
        self.stop_server(p)

    def make_clip(self) -> str:
        """Four seconds of H.264 (every frame a keyframe, so that a reader
        joining at any packet decodes from its first frame) and AAC."""
        clip = self.path("clip.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-g", "1", "-bf", "0", "-c:a", "aac", "-b:a", "64k", clip)
        return clip

    def decode(self, url: str, transport: str) -> None:
        """Plays three seconds and checks that every frame decoded."""
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", transport,
                            "-i", url, "-t", "3", "-map", "0:v", "-f", "framecrc", "-"], timeout=60)
        frames = [l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")]
        self.assertGreaterEqual(len(frames), 50)
        errors = [l for l in res.stderr.decode(errors="replace").splitlines() if "non monotonically" not in l]
        self.assertEqual(errors, [])

    def test_ffmpeg_and_gstreamer_play_over_tcp_and_udp(self) -> None:
        require("ffmpeg", "gst-launch-1.0")
        p, port = self.start_server("--clip", self.make_clip(), "--udp")
        url = f"rtsp://127.0.0.1:{port}/cam"
        # A second reader runs the whole time.
        other = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "udp",
                            "-i", url, "-t", "20", "-f", "null", "-"])
        for transport in ["tcp", "udp"]:
            with self.subTest(reader="ffmpeg", transport=transport):
                self.decode(url, transport)
        for protocol in ["tcp", "udp"]:
            with self.subTest(reader="gstreamer", protocol=protocol):
                res = self.run_cmd(["gst-launch-1.0", "-q", "rtspsrc", f"location={url}", f"protocols={protocol}",
                                    "!", "rtph264depay", "!", "avdec_h264", "!", "fakesink", "num-buffers=50"],
                                   timeout=60)
                self.assertNotIn(b"ERROR", res.stdout + res.stderr)
        other.terminate()
        other.wait(timeout=30)
        events = self.stop_server(p)
        self.assertNotIn("write_error", [e["event"] for e in events])
