"""RTMP and RTMPS server over the path manager, configured from YAML, with
real peers: ffmpeg publishing FLV; ffprobe over rtmp:// and rtmps://
(openssl-made certificate), ffmpeg copying with monotonic timestamps,
GStreamer's rtmp2src decoding and rtmpdump over the encrypted handshake
reading it; credentials, the connection list and kicks; and peers that
misbehave while a publisher and two players go on."""

import json
import os
import socket
import subprocess
import time

from harness import E2ETestCase, free_port, program, require, tool
from rtmp_peers import tcp_listening


class RTMPServer:
    """The serving tool: prints its ports, logs to a file, answers "list"
    and "kick" lines, ends when its input closes."""

    def __init__(self, test, conf: str):
        self.test = test
        self.log_path = test.path("server.log")
        self.log = open(self.log_path, "wb")
        conf_path = test.path("conf.yml")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen([tool("rtmp_serve"), conf_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, cwd=test.tmp,
                                     start_new_session=True)
        line = self.proc.stdout.readline().decode()
        test.assertTrue(line.startswith("{"), f"server did not start: {line} {self.log_text()}")
        self.ports = json.loads(line)
        test.addCleanup(self.stop)

    def log_text(self) -> str:
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def command(self, line: str) -> dict:
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def conns(self) -> list:
        return self.command("list")["items"]

    def wait_for(self, what, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while True:
            value = what()
            if value:
                return value
            self.test.assertLess(time.monotonic(), deadline, self.log_text()[-3000:])
            time.sleep(0.1)

    def wait_log(self, text: str, timeout: float = 30) -> None:
        self.wait_for(lambda: text in self.log_text(), timeout)

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class RTMPServerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "openssl")
        self.src = self.path("src.flv")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                    "sine=sample_rate=44100", "-t", "12", "-c:v", "libx264", "-bf", "2", "-g", "25", "-c:a", "aac",
                    "-ac", "2", "-f", "flv", self.src)
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      self.path("server.key"), "-out", self.path("server.crt"), "-days", "2", "-subj",
                      "/CN=localhost"])

    def serve(self, extra: str = "") -> RTMPServer:
        conf = f"""
readTimeout: 3s
writeTimeout: 3s
rtmpAddress: 127.0.0.1:{free_port()}
rtmpsAddress: 127.0.0.1:{free_port()}
rtmpEncryption: optional
rtmpServerCert: {self.path("server.crt")}
rtmpServerKey: {self.path("server.key")}
authInternalUsers:
- user: any
  permissions:
  - action: publish
    path: "~^live/"
  - action: read
- user: pub
  pass: secret
  permissions:
  - action: publish
    path: secure
paths:
  all_others:
{extra}"""
        return RTMPServer(self, conf)

    # The source lasts 12 s, longer than any check: where ffmpeg loops it,
    # its own timestamps are not monotonic.
    def publish(self, server: RTMPServer, path: str, query: str = "") -> subprocess.Popen:
        url = f"rtmp://127.0.0.1:{server.ports['rtmp']}/{path}{query}"
        return self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", self.src,
                           "-c", "copy", "-f", "flv", url])

    def publishing(self, server: RTMPServer, path: str):
        return server.wait_for(lambda: [c for c in server.conns() if c["state"] == "publish" and c["path"] == path])

    def probe(self, url: str) -> set:
        out = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", url],
                           timeout=60).stdout
        return {s["codec_name"] for s in json.loads(out)["streams"]}

    def test_publish_and_read(self):
        require("gst-launch-1.0", "rtmpdump")
        server = self.serve()
        self.publish(server, "live/cam")
        self.publishing(server, "live/cam")
        rtmp = f"rtmp://127.0.0.1:{server.ports['rtmp']}/live/cam"

        self.assertEqual(self.probe(rtmp), {"h264", "aac"})
        self.assertEqual(self.probe(f"rtmps://127.0.0.1:{server.ports['rtmps']}/live/cam"), {"h264", "aac"})

        out = self.path("out.flv")
        self.ffmpeg("-i", rtmp, "-t", "3", "-c", "copy", out)
        for kind in ("v", "a"):
            dts = [int(line) for line in self.run_cmd(
                ["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=dts", "-of",
                 "csv=p=0", out]).stdout.decode().split()]
            self.assertGreater(len(dts), 10)
            self.assertTrue(all(b > a for a, b in zip(dts, dts[1:])), kind)

        gst = self.start(["gst-launch-1.0", "-v", "rtmp2src", f"location={rtmp}", "!", "flvdemux", "!",
                          "h264parse", "!", "avdec_h264", "!", "fakesink", "silent=false"])
        decoded = 0
        deadline = time.monotonic() + 30
        while decoded < 25 and time.monotonic() < deadline:
            line = gst.stdout.readline().decode(errors="replace")
            self.assertNotIn("ERROR", line)
            if "fakesink" in line and "chain" in line:
                decoded += 1
        self.assertEqual(decoded, 25)

        dump = self.path("dump.flv")
        rd = self.start(["rtmpdump", "-q", "-r", f"rtmpe://127.0.0.1:{server.ports['rtmp']}/live/cam", "-o", dump])
        server.wait_for(lambda: os.path.exists(dump) and os.path.getsize(dump) > 100000)
        rd.terminate()
        rd.wait()
        self.assertEqual(self.probe(dump), {"h264", "aac"})

    def test_credentials_list_and_kick(self):
        server = self.serve()
        port = server.ports["rtmp"]
        wrong = self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-re", "-i", self.src, "-c", "copy", "-f", "flv",
                              f"rtmp://127.0.0.1:{port}/secure?user=pub&pass=wrong"], check=False)
        self.assertNotEqual(wrong.returncode, 0)
        server.wait_log("closed: failed to authenticate")

        self.publish(server, "secure", "?user=pub&pass=secret&token=tok&jwt=jw&x=1")
        conn = self.publishing(server, "secure")[0]
        self.assertEqual(conn["query"], "user=pub&x=1")
        self.assertEqual(conn["user"], "pub")
        self.assertNotIn("secret", json.dumps(conn))
        self.assertGreater(conn["inboundBytes"], 0)
        self.assertEqual(server.command("kick " + conn["id"]), {"error": ""})
        server.wait_log(f"[conn {conn['remoteAddr']}] closed: terminated")
        self.assertEqual(server.command("kick " + conn["id"]), {"error": "connection not found"})

    def test_misbehaving_peers(self):
        server = self.serve()
        port = server.ports["rtmp"]
        self.publish(server, "live/cam")
        self.publishing(server, "live/cam")
        players = []
        for i in range(2):
            out = self.path(f"player{i}.flv")
            players.append((out, self.start(["ffmpeg", "-nostdin", "-v", "error", "-i",
                                             f"rtmp://127.0.0.1:{port}/live/cam", "-t", "8", "-c", "copy", out])))
        server.wait_for(lambda: len([c for c in server.conns() if c["state"] == "read"]) == 2)

        def connect() -> socket.socket:
            s = socket.create_connection(("127.0.0.1", port))
            s.settimeout(30)
            return s

        def handshake(s: socket.socket) -> None:
            s.sendall(b"\x03" + bytes(1536))
            got = b""
            while len(got) < 1 + 1536 * 2:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                got += chunk
            s.sendall(got[1:1537])

        def wait_closed(s: socket.socket) -> None:
            try:
                while s.recv(65536):
                    pass
            except ConnectionResetError:
                pass
            s.close()

        # Handshake garbage.
        s = connect()
        s.sendall(b"\x77" + os.urandom(3000))
        wait_closed(s)
        # A malformed chunk stream: a chunk of stream 2 announcing a message
        # far larger than any allowed.
        s = connect()
        handshake(s)
        s.sendall(bytes([0x02, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 0, 0, 0, 0]) + os.urandom(4000))
        wait_closed(s)
        # An AMF0 bomb as "connect": objects nested far deeper than allowed.
        s = connect()
        handshake(s)
        body = b"\x02\x00\x07connect\x00\x3f\xf0" + bytes(6) + b"\x03\x00\x01a" * 2000
        header = bytes([0x03, 0, 0, 0]) + len(body).to_bytes(3, "big") + bytes([0x14, 0, 0, 0, 0])
        chunks = [body[i:i + 128] for i in range(0, len(body), 128)]
        s.sendall(header + b"\xc3".join(chunks))
        wait_closed(s)
        # A peer that stops after the handshake: cut by the read time-out.
        s = connect()
        handshake(s)
        wait_closed(s)

        server.wait_log("closed: i/o timeout")
        log = server.log_text()
        for error in ("invalid rtmp version (119)", "exceeds maximum", "nested deeper than 64 levels"):
            self.assertIn(error, log)

        for out, p in players:
            p.wait(timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr.read().decode(errors="replace"))
            for kind in ("v", "a"):
                dts = [int(line) for line in self.run_cmd(
                    ["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=dts", "-of",
                     "csv=p=0", out]).stdout.decode().split()]
                self.assertGreater(len(dts), 50)
                gaps = [b - a for a, b in zip(dts, dts[1:])]
                self.assertTrue(all(0 < g < 500 for g in gaps), (kind, gaps))
        # Only the silent peer timed out; the players ended by themselves.
        self.assertEqual(server.log_text().count("closed: i/o timeout"), 1)

    def test_server_binary(self):
        rtmp, rtmps = free_port(), free_port()
        conf = self.path("velmlive.yml")
        with open(conf, "w") as f:
            f.write(f"""
rtmpAddress: 127.0.0.1:{rtmp}
rtmpsAddress: 127.0.0.1:{rtmps}
rtmpEncryption: optional
rtmpServerCert: {self.path("server.crt")}
rtmpServerKey: {self.path("server.key")}
rtsp: no
hls: no
webrtc: no
srt: no
moq: no
dashboard: no
paths:
  all_others:
""")
        proc = self.start([program(), conf], cwd=self.tmp)
        deadline = time.monotonic() + 30
        while not (tcp_listening(rtmp) and tcp_listening(rtmps)):
            self.assertIsNone(proc.poll(), "the server ended")
            self.assertLess(time.monotonic(), deadline, "the server did not listen")
            time.sleep(0.1)
        self.start(["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", self.src, "-c", "copy",
                    "-f", "flv", f"rtmp://127.0.0.1:{rtmp}/live/cam"])
        deadline = time.monotonic() + 30
        while True:
            res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json",
                                f"rtmps://127.0.0.1:{rtmps}/live/cam"], timeout=60, check=False)
            if res.returncode == 0:
                break
            self.assertLess(time.monotonic(), deadline, res.stderr.decode(errors="replace"))
            time.sleep(0.5)
        self.assertEqual({s["codec_name"] for s in json.loads(res.stdout)["streams"]}, {"h264", "aac"})
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{rtmp}/live/cam"), {"h264", "aac"})

    def test_source_and_forward_destination(self):
        """The RTMP source pulls live/cam into a stream, the forward
        destination pushes that stream to live/copy."""
        server = self.serve()
        port = server.ports["rtmp"]
        self.publish(server, "live/cam")
        self.publishing(server, "live/cam")
        relay = self.start([tool("rtmp_relay"), f"rtmp://127.0.0.1:{port}/live/cam",
                            f"rtmp://127.0.0.1:{port}/live#copy"], stdin=subprocess.PIPE)
        self.assertEqual(json.loads(relay.stdout.readline()), {"ready": ["H264", "MPEG-4 Audio"]})
        self.publishing(server, "live/copy")
        self.assertEqual(self.probe(f"rtmp://127.0.0.1:{port}/live/copy"), {"h264", "aac"})
        out = self.path("copy.flv")
        self.ffmpeg("-i", f"rtmp://127.0.0.1:{port}/live/copy", "-t", "3", "-c", "copy", out)
        for kind in ("v", "a"):
            dts = [int(line) for line in self.run_cmd(
                ["ffprobe", "-v", "error", "-select_streams", kind, "-show_entries", "packet=dts", "-of",
                 "csv=p=0", out]).stdout.decode().split()]
            self.assertGreater(len(dts), 10)
            self.assertTrue(all(b > a for a, b in zip(dts, dts[1:])), (kind, dts))
