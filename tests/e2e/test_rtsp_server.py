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
import socket
import ssl
import subprocess

from harness import E2ETestCase, require, tool


class RTSPServerTest(E2ETestCase):
    def start_server(self, *args: str, wrap: list[str] | None = None) -> tuple[subprocess.Popen, int]:
        p = self.start([*(wrap or []), tool("rtsp_library_server"), *args])
        line = p.stdout.readline().decode().strip()
        self.assertTrue(line.startswith("port="), line)
        if "--udp" in args:
            udp = p.stdout.readline().decode().strip()
            self.assertTrue(udp.startswith("udp="), udp)
            self.udp_port = int(udp.split("=", 1)[1])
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

    def make_certificate(self) -> tuple[str, str]:
        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=rivelka-test", "-keyout", key, "-out", cert])
        return cert, key

    def test_rtsps_with_openssl_s_client(self) -> None:
        cert, key = self.make_certificate()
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

    def make_clip(self, seconds: int = 4) -> str:
        """H.264 (every frame a keyframe, so that a reader joining at any
        packet decodes from its first frame) at 25 frames a second, and AAC."""
        clip = self.path(f"clip{seconds}.mp4")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-pix_fmt",
                    "yuv420p", "-g", "1", "-bf", "0", "-c:a", "aac", "-b:a", "64k", clip)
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
                self.gst_play(url, f"protocols={protocol}")
        other.terminate()
        other.wait(timeout=30)
        events = self.stop_server(p)
        self.assertNotIn("write_error", [e["event"] for e in events])

    def test_ffmpeg_publishes_over_udp_and_tcp(self) -> None:
        require("ffmpeg", "ffprobe", "tshark")
        # Longer than ffmpeg's sender report interval (5 s), which also sends
        # one before its first packet.
        clip = self.make_clip(12)
        counts = self.run_cmd(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                               "stream=codec_type,nb_read_packets", "-of", "csv=p=0", clip]).stdout.decode()
        packets = dict(line.split(",") for line in counts.split())
        p, port = self.start_server("--publish", "--udp", "--report-period-ms", "500")
        rtp, rtp_file = self.start_udp_capture(self.udp_port)
        rtcp, rtcp_file = self.start_udp_capture(self.udp_port + 1)
        for transport in ["udp", "tcp"]:
            self.ffmpeg("-re", "-i", clip, "-c", "copy", "-f", "rtsp", "-rtsp_transport", transport,
                        f"rtsp://127.0.0.1:{port}/pub")
        events = self.stop_server(p)
        recorded = [e for e in events if e["event"] == "recorded"]
        self.assertEqual(len(recorded), 2)
        for r in recorded:
            self.assertEqual(r["video_frames"], int(packets["video"]))
            # ffmpeg's AAC packetiser sends several frames per packet and
            # drops the ones it still holds when its input ends.
            self.assertGreaterEqual(r["audio_aus"], int(packets["audio"]) - 8)
            # Times are known from the publisher's sender reports on.
            self.assertGreater(r["ntp_packets"], 0)
            self.assertLess(r["ntp_packets"], r["packets"])
        self.assertNotIn("lost", [e["event"] for e in events])
        # Every RTP packet ffmpeg sent over UDP reached the callbacks (the
        # server's own datagram to its port, which it reads before a
        # publisher's session ends, is not one of them).
        sent = self.capture_fields(rtp, rtp_file, [],
                                   f"udp.dstport=={self.udp_port} && udp.srcport!={self.udp_port} && udp.length > 9",
                                   ["frame.number"])
        self.assertEqual(len(sent), recorded[0]["packets"])
        # Our receiver reports reached ffmpeg.
        reports = self.capture_fields(rtcp, rtcp_file, [f"udp.port=={self.udp_port + 1},rtcp"],
                                      f"udp.srcport=={self.udp_port + 1} && rtcp.pt==201",
                                      ["rtcp.ssrc.identifier"])
        self.assertGreater(len(reports), 0)

    def test_rtsps_plays_srtp_keyed_by_mikey(self) -> None:
        require("gst-launch-1.0")
        cert, key = self.make_certificate()
        p, port = self.start_server("--tls", cert, key, "--clip", self.make_clip(), "--udp")
        url = f"rtsps://127.0.0.1:{port}/cam"
        for protocol in ["tcp", "udp"]:
            with self.subTest(protocol=protocol):
                self.gst_play(url, "tls-validation-flags=0", f"protocols={protocol}")

        # Plain RTP over UDP on a secure server: 461.
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with context.wrap_socket(raw) as tls:
                tls.sendall((f"SETUP {url}/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
                             "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n").encode())
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = tls.recv(4096)
                    self.assertTrue(chunk)
                    answer += chunk
        self.assertTrue(answer.startswith(b"RTSP/1.0 461 Unsupported Transport\r\n"), answer)

        events = self.stop_server(p)
        setups = [e for e in events if e.get("method") == "SETUP" and e.get("keymgmt")]
        transports = sorted({e["transport"].split(";")[0] for e in setups})
        self.assertEqual(transports, ["RTP/SAVP", "RTP/SAVP/TCP"])
