"""The library's RTSP client (tools/rtsp_client_read --tunnel) reading
through RTSP-over-HTTP and RTSP-over-WebSocket tunnels: from GStreamer's
RTSP server (which serves HTTP tunnels), and through both tunnels from the
server program, which runs from a YAML file while ffmpeg publishes, over
rtsp and rtsps. A second instance of the server pulls the first one with
the tunnel schemes of its RTSP source ("rtsp+http", "rtsp+ws",
"rtsps+http", "rtsps+ws")."""

import hashlib
import unittest

from gst_rtsp_server import start_gst_rtsp_server
from harness import E2ETestCase, free_port, free_udp_pair, require

import test_rtsp_media_server as media
from test_rtsp_client_read import ClientRun, rtp_lines


class RTSPClientTunnelsTest(E2ETestCase):
    make_clip = media.RTSPMediaServerTest.make_clip
    make_certificate = media.RTSPMediaServerTest.make_certificate

    def check_read(self, url: str, tunnel: str, *extra: str, setup: str = "TCP") -> list[str]:
        """Reads 100 packets through the tunnel: both medias set up over TCP
        (interleaved in the tunnel), packets of both in order."""
        c = ClientRun(self, url, "--tunnel", tunnel, "--packets", "100", *extra)
        lines = c.finish()
        self.assertEqual(c.end(), "end terminated|terminated", lines[-5:])
        self.assertIn(f"setup 0 {setup}", lines)
        self.assertIn(f"setup 1 {setup}", lines)
        self.assertIn("play", lines)
        pkts = rtp_lines(lines)
        self.assertGreaterEqual(len(pkts), 100)
        for media_index in (0, 1):
            seqs = [p[1] for p in pkts if p[0] == media_index]
            self.assertTrue(seqs, f"no packet of media {media_index}")
            for a, b in zip(seqs, seqs[1:]):
                self.assertEqual((a + 1) % 65536, b, f"media {media_index}")
        return lines

    def test_http_tunnel_from_gstreamer(self) -> None:
        _, port = start_gst_rtsp_server(self)
        lines = self.check_read(f"rtsp://127.0.0.1:{port}/live", "http")
        self.assertIn("media 0 video H264 90000", lines)
        self.assertIn("media 1 audio MPEG-4 Audio 48000", lines)

    def test_tunnels_from_the_server(self) -> None:
        require("ffmpeg")
        conf = media.RTSPMediaServerTest.base_conf(self, readTimeout="10s", writeTimeout="10s")
        srv = media.MediaServer(self, conf)
        media.RTSPMediaServerTest.publish(self, f"rtsp://127.0.0.1:{self.port}/cam", "tcp")
        srv.wait_log(r"\[path cam\] stream is available and online, 2 tracks")
        for tunnel in ("http", "ws"):
            with self.subTest(tunnel=tunnel):
                self.check_read(f"rtsp://127.0.0.1:{self.port}/cam", tunnel)
        self.assertEqual(srv.text().count("is reading from path 'cam', with TCP"), 2)

    def test_tunnels_over_tls(self) -> None:
        require("ffmpeg", "openssl")
        cert, key = self.make_certificate()
        tls_port = media.free_port()
        conf = media.RTSPMediaServerTest.base_conf(self, rtspEncryption="strict", writeTimeout="10s",
                                                   rtspsAddress=f"127.0.0.1:{tls_port}",
                                                   rtspServerCert=cert, rtspServerKey=key)
        srv = media.MediaServer(self, conf)
        url = f"rtsps://127.0.0.1:{tls_port}/secure"
        media.RTSPMediaServerTest.publish(self, url, "tcp")
        srv.wait_log(r"is publishing to path 'secure'")
        # The server offers the secure profile over rtsps: SRTP inside the
        # tunnel inside TLS.
        for tunnel in ("http", "ws"):
            with self.subTest(tunnel=tunnel):
                self.check_read(url, tunnel, "--tls-no-verify", setup="TCP SRTP")
        self.assertEqual(srv.text().count("is reading from path 'secure'"), 2)

    def test_source_schemes(self) -> None:
        require("ffmpeg", "ffprobe", "openssl")
        cert, key = self.make_certificate()
        der = self.run_cmd(["openssl", "x509", "-in", cert, "-outform", "DER"]).stdout
        fingerprint = hashlib.sha256(der).hexdigest()
        srtp = free_udp_pair()
        tls_port = free_port()
        camera = media.MediaServer(self, media.RTSPMediaServerTest.base_conf(
            self, rtspEncryption="optional", writeTimeout="10s", rtspsAddress=f"127.0.0.1:{tls_port}",
            srtpAddress=f"127.0.0.1:{srtp}", srtcpAddress=f"127.0.0.1:{srtp + 1}", rtspServerCert=cert,
            rtspServerKey=key), name="camera")
        cam_port = self.port
        media.RTSPMediaServerTest.publish(self, f"rtsp://127.0.0.1:{cam_port}/cam", "tcp")
        camera.wait_log(r"\[path cam\] stream is available and online, 2 tracks")
        paths = {
            "http": {"source": f"rtsp+http://127.0.0.1:{cam_port}/cam"},
            "ws": {"source": f"rtsp+ws://127.0.0.1:{cam_port}/cam"},
            "https": {"source": f"rtsps+http://127.0.0.1:{tls_port}/cam", "sourceFingerprint": fingerprint},
            "wss": {"source": f"rtsps+ws://127.0.0.1:{tls_port}/cam", "sourceFingerprint": fingerprint},
        }
        puller = media.MediaServer(self, media.RTSPMediaServerTest.base_conf(self, paths=paths), name="puller")
        for name in paths:
            with self.subTest(scheme=paths[name]["source"].split(":", 1)[0]):
                puller.wait_log(rf"\[path {name}\] stream is available and online, 2 tracks", timeout=60)
                res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name", "-of", "csv=p=0", f"rtsp://127.0.0.1:{self.port}/{name}"],
                                   timeout=60)
                self.assertEqual(sorted(res.stdout.decode().split()), ["aac", "h264"])
        self.assertEqual(camera.text().count("is reading from path 'cam'"), 4)


if __name__ == "__main__":
    unittest.main()
