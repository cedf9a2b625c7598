"""RTSP over HTTP and WebSocket tunnels through the server program.

The server program runs from a YAML file with RTSP on; ffmpeg publishes a
clip over plain RTSP. ffprobe (-rtsp_transport http) and GStreamer's
rtspsrc (rtsph://) read it through the HTTP tunnel. No Debian peer speaks
RTSP over WebSocket, so a small client written here upgrades with the ONVIF
subprotocol, checks the 101, splits a request over two messages and plays
interleaved; a text message ends its connection. A GET half without its
POST ends after 5 s, a silent connection at the idle deadline, an oversized
header block at once, while other clients go on."""

import base64
import os
import re
import socket
import struct

from harness import E2ETestCase, require

import test_rtsp_media_server as media


def ws_frame(opcode: int, payload: bytes) -> bytes:
    """One masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class WSClient:
    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
                           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                           f"Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        self.handshake, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.stream = b""

    def send(self, data: bytes) -> None:
        self.sock.sendall(ws_frame(2, data))

    def _need(self, n: int) -> bool:
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                return False
            self.buf += chunk
        return True

    def message(self) -> tuple[int, bytes] | None:
        if not self._need(2):
            return None
        op, n = self.buf[0] & 0x0F, self.buf[1] & 0x7F
        head = 2
        if n == 126:
            self._need(4)
            n, head = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, head = struct.unpack("!Q", self.buf[2:10])[0], 10
        if not self._need(head + n):
            return None
        payload = self.buf[head:head + n]
        self.buf = self.buf[head + n:]
        return op, payload

    def response(self) -> bytes:
        """One RTSP response (header and body), from one binary message."""
        op, payload = self.message()
        assert op == 2, op
        return payload

    def closed(self) -> bool:
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True


class RTSPTunnelsTest(E2ETestCase):
    make_clip = media.RTSPMediaServerTest.make_clip

    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.conf = media.RTSPMediaServerTest.base_conf(self, readTimeout="10s", writeTimeout="10s")
        self.srv = media.MediaServer(self, self.conf)
        self.pub = media.RTSPMediaServerTest.publish(self, f"rtsp://127.0.0.1:{self.port}/cam", "tcp")
        self.srv.wait_log(r"\[path cam\] stream is available and online, 2 tracks")
        self.url = f"rtsp://127.0.0.1:{self.port}/cam"

    def ffprobe_http(self) -> list[str]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "http", "-show_entries",
                            "stream=codec_name", "-of", "csv=p=0", self.url], timeout=60)
        return sorted(res.stdout.decode().split())

    def test_http_tunnel_readers(self) -> None:
        self.assertEqual(self.ffprobe_http(), ["aac", "h264"])
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "http",
                            "-i", self.url, "-t", "3", "-map", "0:v", "-f", "framecrc", "-"], timeout=60)
        frames = [l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")]
        self.assertGreaterEqual(len(frames), 50)
        self.gst_play(f"rtsph://127.0.0.1:{self.port}/cam", buffers=30)
        self.assertIn("is reading from path 'cam', with TCP", self.srv.text())

    def test_websocket_tunnel(self) -> None:
        c = WSClient(self.port)
        head = c.handshake.decode()
        self.assertTrue(head.startswith("HTTP/1.1 101 Switching Protocols\r\n"), head)
        self.assertNotIn("Sec-WebSocket-Protocol", head)
        # A request split over two messages.
        req = f"OPTIONS {self.url} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode()
        c.send(req[:10])
        c.send(req[10:])
        self.assertTrue(c.response().startswith(b"RTSP/1.0 200 OK\r\n"))
        c.send(f"DESCRIBE {self.url} RTSP/1.0\r\nCSeq: 2\r\n\r\n".encode())
        desc = c.response()
        self.assertIn(b"m=video", desc)
        control = re.search(rb"a=control:(\S+)", desc.split(b"m=video", 1)[1]).group(1).decode()
        track = control if control.startswith("rtsp://") else f"{self.url}/{control}"
        c.send(f"SETUP {track} RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
               .encode())
        setup = c.response()
        self.assertTrue(setup.startswith(b"RTSP/1.0 200 OK\r\n"), setup)
        session = re.search(rb"Session: ([^;\r]+)", setup).group(1).decode()
        c.send(f"PLAY {self.url} RTSP/1.0\r\nCSeq: 4\r\nSession: {session}\r\n\r\n".encode())
        self.assertTrue(c.response().startswith(b"RTSP/1.0 200 OK\r\n"))
        # Each message holds whole interleaved frames (the server's writer
        # may send several in one write).
        frames = 0
        while frames < 50:
            op, payload = c.message()
            self.assertEqual(op, 2)
            while payload:
                self.assertEqual(payload[0:1], b"$")
                n = 4 + struct.unpack("!H", payload[2:4])[0]
                self.assertGreaterEqual(len(payload), n)
                payload = payload[n:]
                frames += 1
        # A text message ends the connection.
        c.sock.sendall(ws_frame(1, b"hello"))
        self.assertTrue(c.closed())
        c.sock.close()
        self.srv.wait_log(r"closed: unxpected message type 1")

    def test_limits(self) -> None:
        # A GET half alone ends after 5 s.
        get = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        get.sendall(b"GET /cam HTTP/1.1\r\nHost: h\r\nX-Sessioncookie: lonely\r\n"
                    b"Accept: application/x-rtsp-tunnelled\r\n\r\n")
        # An oversized header block ends its connection at once.
        big = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        big.sendall(b"GET / HTTP/1.1\r\nX-Pad: " + b"a" * 9000 + b"\r\n\r\n")
        self.srv.wait_log(r"closed: HTTP header block is too large")
        # Other clients go on meanwhile.
        self.assertEqual(self.ffprobe_http(), ["aac", "h264"])
        answer = b""
        while True:
            chunk = get.recv(4096)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.srv.wait_log(r"closed: did not found a corresponding HTTP POST request")
        get.close()
        big.close()


class RTSPSTunnelsTest(E2ETestCase):
    make_clip = media.RTSPMediaServerTest.make_clip
    make_certificate = media.RTSPMediaServerTest.make_certificate

    def test_tunnels_over_tls(self) -> None:
        require("ffmpeg", "ffprobe", "openssl")
        cert, key = self.make_certificate()
        tls_port = media.free_port()
        conf = media.RTSPMediaServerTest.base_conf(self, rtspEncryption="strict", writeTimeout="10s",
                                                   rtspsAddress=f"127.0.0.1:{tls_port}",
                                                   rtspServerCert=cert, rtspServerKey=key)
        srv = media.MediaServer(self, conf)
        url = f"rtsps://127.0.0.1:{tls_port}/secure"
        media.RTSPMediaServerTest.publish(self, url, "tcp")
        srv.wait_log(r"is publishing to path 'secure'")
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "https", "-show_entries",
                            "stream=codec_name", "-of", "csv=p=0", url], timeout=60)
        self.assertEqual(sorted(res.stdout.decode().split()), ["aac", "h264"])
        if media.shutil.which("gst-launch-1.0"):
            self.gst_play(f"rtspsh://127.0.0.1:{tls_port}/secure", "tls-validation-flags=0", buffers=30)
