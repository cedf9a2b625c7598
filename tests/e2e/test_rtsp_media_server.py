"""The media server's RTSP and RTSPS servers against real peers.

The server program runs from a YAML file with RTSP on and every other
server off; tools/rtsp_media_server, which assembles the same parts (the
authentication manager, the path manager, the RTSP and RTSPS servers),
stands in where a test drives the RTSP server's control API through its
standard input. ffmpeg publishes a clip over TCP and UDP;
ffprobe, ffmpeg and GStreamer read it back over TCP and UDP without
decoding errors; protected paths pass Basic and Digest and challenge a
client without credentials on the same connection; RTSPS serves its
certificate and carries a publisher and a reader; a publisher that dies
frees its path for the next one."""

import glob
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import time

from harness import E2ETestCase, free_port, free_udp_pair, program, quiet_conf, require, tool

# What ffmpeg's muxer says of a packet presented before it is decoded.
COPY_TIMESTAMP_COMPLAINT = re.compile(r"pts \(-?\d+\) < dts \(-?\d+\) in stream")
# A reader of a feed whose packets pass unchanged joins at the next packet,
# which may be a fragment of a picture whose first fragment went before it:
# the copy's probe then finds that picture without its start, once.
JOIN_COMPLAINTS = ("missing picture in access unit", "No start code is found",
                   "Error splitting the input into NAL units")

class MediaServer:
    """The server program (or, with `api`, the stand-in tool) on a
    configuration; its log goes to a file of the test folder."""

    def __init__(self, test: E2ETestCase, conf: dict, name: str = "server", api: bool = False) -> None:
        self.conf_path = test.path(f"{name}.yml")
        with open(self.conf_path, "w", encoding="utf-8") as f:
            json.dump({**quiet_conf(), **conf, "rtsp": True}, f)  # JSON is YAML
        args = [tool("rtsp_media_server") if api else program(), self.conf_path]
        self.log_path = test.path(f"{name}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE if api else self.log,
                                     stderr=self.log, cwd=test.tmp, start_new_session=True,
                                     env=test.own_runtime_folder(None))
        test.addCleanup(self.stop)
        if api:
            line = self.proc.stdout.readline().decode().strip()
            test.assertEqual(line, "ready", self.text())
        else:
            self.wait_log(r"\[RTSPS?\] started with listeners on ")

    def text(self) -> str:
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, pattern: str, timeout: float = 30) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.search(pattern, self.text())
            if m:
                return m.group(0)
            time.sleep(0.1)
        raise AssertionError(f"no line matching {pattern!r} in:\n{self.text()[-4000:]}")

    def command(self, line: str) -> dict:
        """One command to the stand-in tool and its answer; its log (and a
        sanitizer's report) when it ended instead of answering."""
        self.proc.stdin.write(f"{line}\n".encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise AssertionError(f"the tool ended on {line!r} (exit {self.proc.wait(timeout=10)}):\n"
                                 f"{self.text()[-8000:]}")
        return json.loads(answer)

    def api(self) -> dict:
        return self.command("api")

    def kick(self, session_id: str) -> bool:
        return self.command(f"kick {session_id}")["kicked"]

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self.log.close()


def request(sock, text: str) -> bytes:
    """Sends one request and reads one response (headers and body)."""
    sock.sendall(text.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    need = int(m.group(1)) if m else 0
    while len(body) < need:
        chunk = sock.recv(4096)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


class RTSPMediaServerTest(E2ETestCase):
    def base_conf(self, **extra) -> dict:
        rtp = free_udp_pair()
        # The encrypted UDP transport's ports too (taken with rtspEncryption
        # on): their defaults are fixed, and another server may hold them.
        srtp = free_udp_pair()
        self.port = free_port()
        conf = {
            "logLevel": "debug",
            "rtspAddress": f"127.0.0.1:{self.port}",
            "rtpAddress": f"127.0.0.1:{rtp}",
            "rtcpAddress": f"127.0.0.1:{rtp + 1}",
            "srtpAddress": f"127.0.0.1:{srtp}",
            "srtcpAddress": f"127.0.0.1:{srtp + 1}",
            "rtspTransports": ["udp", "tcp"],
            "readTimeout": "3s",
            "writeTimeout": "3s",
            "paths": {"all_others": {}},
        }
        conf.update(extra)
        return conf

    def make_clip(self, seconds: int = 4) -> str:
        """H.264 (every frame a keyframe, so that a reader joining at any
        packet decodes from its first frame) at 25 frames a second, and AAC."""
        clip = self.path(f"clip{seconds}.mp4")
        if not os.path.exists(clip):
            self.ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-pix_fmt",
                        "yuv420p", "-g", "1", "-bf", "0", "-c:a", "aac", "-b:a", "64k", clip)
        return clip

    def publish(self, url: str, transport: str, *extra: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1",
                           "-i", self.make_clip(), "-c", "copy", "-f", "rtsp", "-rtsp_transport", transport,
                           *extra, url])

    def decode(self, url: str, transport: str, lossy: bool = False, srv: "MediaServer | None" = None) -> None:
        """Plays four seconds of video and checks that every frame from the
        first key frame on decodes (the muxer's complaints about timestamps
        aside). A reader joins a live stream anywhere, and the
        frames before its first key frame refer to pictures it never got:
        ffmpeg's decoder may complain about them (one whose frame number
        wrapped to 0 finds no reference picture). So the stream is copied
        first (a copy starts at the first key frame, each access unit with
        the parameter sets; ffmpeg decodes the first frames of its input to
        probe it and would complain there too, so that probe decodes key
        frames only), then decoded. A lossy feed (one that reached
        the server over UDP) only has to keep coming: a loaded machine may
        drop datagrams on loopback. A failure shows the end of the log of
        `srv` (the server read), when given."""
        ffmpeg = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"]
        res = self.run_cmd([*ffmpeg, "-rtsp_transport", transport, "-skip_frame", "nokey", "-i", url, "-t", "4", "-map",
                            "0:v", "-c", "copy", "-bsf:v", "dump_extra=freq=all", "-f", "h264", "-"], timeout=60)
        dec = self.run_cmd([*ffmpeg, "-f", "h264", "-i", "-", "-f", "framecrc", "-"], input=res.stdout, timeout=60)
        frames = [l for l in dec.stdout.decode().splitlines() if l and not l.startswith("#")]
        log = srv.text()[-6000:] if srv is not None else None
        self.assertGreaterEqual(len(frames), 50, log)
        if lossy:
            return
        # The copy's raw H.264 carries no timestamps, so its muxer's complaints
        # about them say nothing of the frames: ffmpeg numbers a track's first
        # packets from the first one it got, and moves to the sender reports'
        # clock when the first report of that track arrives (the video's
        # follows the first key frame after the join), so its timestamps jump
        # once, by however far the tracks' first packets were apart.
        errors = [l for l in res.stderr.decode(errors="replace").splitlines()
                  if "non monotonically" not in l and not COPY_TIMESTAMP_COMPLAINT.search(l)]
        for complaint in JOIN_COMPLAINTS:
            first = next((i for i, l in enumerate(errors) if complaint in l), None)
            if first is not None:
                del errors[first]
        errors += [l for l in dec.stderr.decode(errors="replace").splitlines() if "non monotonically" not in l]
        self.assertEqual(errors, [], log)

    def test_publish_and_read_over_udp_and_tcp(self) -> None:
        require("ffmpeg", "ffprobe", "gst-launch-1.0")
        # GStreamer stops reading before its TEARDOWN: on a loaded machine
        # that can take longer than the short write time-out of the others.
        srv = MediaServer(self, self.base_conf(writeTimeout="10s"))
        for pub_transport in ["tcp", "udp"]:
            path = f"cam_{pub_transport}"
            url = f"rtsp://127.0.0.1:{self.port}/{path}"
            pub = self.publish(url, pub_transport)
            srv.wait_log(rf"\[path {path}\] stream is available and online, 2 tracks \(H264, MPEG-4 Audio\)")
            for transport in ["udp", "tcp"]:
                with self.subTest(publisher=pub_transport, reader="ffprobe", transport=transport):
                    res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", transport, "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", url], timeout=60)
                    self.assertEqual(sorted(res.stdout.decode().split()), ["aac", "h264"])
                with self.subTest(publisher=pub_transport, reader="ffmpeg", transport=transport):
                    self.decode(url, transport)
                with self.subTest(publisher=pub_transport, reader="gstreamer", transport=transport):
                    self.gst_play(url, f"protocols={transport}")
            pub.terminate()
            pub.wait(timeout=30)
        text = srv.text()
        self.assertIn("is reading from path 'cam_tcp', with UDP, 2 tracks (H264, MPEG-4 Audio)", text)
        self.assertIn("is reading from path 'cam_udp', with TCP, 2 tracks (H264, MPEG-4 Audio)", text)
        self.assertNotIn("decode error", text)
        # Requests and responses reach the debug log.
        self.assertIn("[c->s] ANNOUNCE rtsp://", text)
        self.assertIn("[s->c] RTSP/1.0 200 OK", text)

    def test_credentials(self) -> None:
        require("ffmpeg", "ffprobe", "gst-launch-1.0")
        users = [{"user": "u", "pass": "p", "permissions": [{"action": "publish"}, {"action": "read"}]}]
        for method in ["basic", "digest"]:
            with self.subTest(method=method):
                srv = MediaServer(self, self.base_conf(rtspAuthMethods=[method], authInternalUsers=users,
                                                 writeTimeout="10s"),
                                  f"server_{method}")
                url = f"rtsp://u:p@127.0.0.1:{self.port}/secret"
                pub = self.publish(url, "tcp")
                srv.wait_log(r"is publishing to path 'secret'")
                self.decode(url, "tcp")
                self.gst_play(f"rtsp://127.0.0.1:{self.port}/secret", "user-id=u", "user-pw=p", "protocols=tcp",
                              buffers=30)

                # No credentials: a challenge, and the retry on the same
                # connection passes.
                target = f"rtsp://127.0.0.1:{self.port}/secret"
                with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
                    first = request(s, f"DESCRIBE {target} RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                    self.assertTrue(first.startswith(b"RTSP/1.0 401 Unauthorized\r\n"), first)
                    self.assertIn(b'realm="ipcam"', first)
                    if method == "basic":
                        auth = "Basic dTpw"
                    else:
                        nonce = re.search(rb'nonce="([^"]+)"', first).group(1).decode()
                        import hashlib
                        ha1 = hashlib.md5(b"u:ipcam:p").hexdigest()
                        ha2 = hashlib.md5(f"DESCRIBE:{target}".encode()).hexdigest()
                        resp = hashlib.md5(f"{ha1}:{nonce}:{ha2}".encode()).hexdigest()
                        auth = (f'Digest username="u", realm="ipcam", nonce="{nonce}", uri="{target}", '
                                f'response="{resp}"')
                    second = request(s, f"DESCRIBE {target} RTSP/1.0\r\nCSeq: 2\r\nAuthorization: {auth}\r\n\r\n")
                    self.assertTrue(second.startswith(b"RTSP/1.0 200 OK\r\n"), second)
                    self.assertIn(b"m=video", second)

                # A wrong password: 401, and the connection is closed.
                res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                    f"rtsp://u:wrong@127.0.0.1:{self.port}/secret"], timeout=60, check=False)
                self.assertNotEqual(res.returncode, 0)
                self.assertIn("401", res.stderr.decode(errors="replace"))
                srv.wait_log(r"\[conn [^\]]+\] closed: failed to authenticate")
                text = srv.text()
                # The debug log never shows credentials.
                self.assertIn("Authorization: <redacted>", text)
                self.assertNotIn("dTpw", text)
                self.assertNotIn("dTp3cm9uZw", text)
                pub.terminate()
                pub.wait(timeout=30)
                srv.stop()

    def make_certificate(self) -> tuple[str, str]:
        require("openssl")
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                      "-subj", "/CN=velm-rtsps-test", "-keyout", key, "-out", cert])
        return cert, key

    def test_rtsps(self) -> None:
        require("ffmpeg", "openssl")
        cert, key = self.make_certificate()
        srtp = free_udp_pair()
        tls_port = free_port()
        srv = MediaServer(self, self.base_conf(rtspEncryption="strict", writeTimeout="10s", rtspsAddress=f"127.0.0.1:{tls_port}",
                                               srtpAddress=f"127.0.0.1:{srtp}",
                                               srtcpAddress=f"127.0.0.1:{srtp + 1}",
                                               rtspServerCert=cert, rtspServerKey=key))
        self.assertIn(f"[RTSPS] started with listeners on 127.0.0.1:{tls_port} (TCP/RTSPS), "
                      f"127.0.0.1:{srtp} (UDP/SRTP), 127.0.0.1:{srtp + 1} (UDP/SRTCP)", srv.text())
        self.assertNotIn("[RTSP] started", srv.text())
        res = self.run_cmd(["openssl", "s_client", "-connect", f"127.0.0.1:{tls_port}", "-showcerts"],
                           input=b"", timeout=30, check=False)
        self.assertIn(b"CN = velm-rtsps-test", res.stdout)
        url = f"rtsps://127.0.0.1:{tls_port}/secure"
        pub = self.publish(url, "tcp")
        srv.wait_log(r"\[RTSPS\] \[session [0-9a-f]{8}\] is publishing to path 'secure'")
        self.decode(url, "tcp")
        srv.wait_log(r"\[RTSPS\] \[session [0-9a-f]{8}\] is reading from path 'secure', with TCP")
        if shutil.which("gst-launch-1.0"):
            # SRTP over UDP, keyed by MIKEY.
            self.gst_play(url, "tls-validation-flags=0", "protocols=udp")
            text = srv.text()
            self.assertIn("is reading from path 'secure', with UDP", text)
            # The keys never reach the log.
            self.assertIn("KeyMgmt: <redacted>", text)
            self.assertIn("a=key-mgmt:<redacted>", text)
            self.assertIsNone(re.search(r"KeyMgmt: prot=mikey|a=key-mgmt:mikey", text))
        pub.terminate()
        pub.wait(timeout=30)

    def test_publisher_killed_frees_the_path(self) -> None:
        require("ffmpeg")
        srv = MediaServer(self, self.base_conf())
        url = f"rtsp://127.0.0.1:{self.port}/live"
        for transport in ["tcp", "udp"]:
            with self.subTest(transport=transport):
                pub = self.publish(url, transport)
                srv.wait_log(r"is publishing to path 'live'")
                reader = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                     "-i", url, "-f", "null", "-"])
                srv.wait_log(r"is reading from path 'live'")
                before = srv.text().count("destroyed:")
                pub.send_signal(signal.SIGKILL)
                pub.wait(timeout=30)
                # Over UDP the session ends after readTimeout (3 s).
                deadline = time.monotonic() + 30
                while srv.text().count("destroyed:") < before + 2:
                    self.assertLess(time.monotonic(), deadline, srv.text()[-4000:])
                    time.sleep(0.2)
                reader.wait(timeout=30)
                # A new publisher takes over.
                pub2 = self.publish(url, transport)
                deadline = time.monotonic() + 30
                while srv.text().count("is publishing to path 'live'") < 2:
                    self.assertLess(time.monotonic(), deadline, srv.text()[-4000:])
                    time.sleep(0.2)
                self.decode(url, "tcp")
                pub2.terminate()
                pub2.wait(timeout=30)
                srv.stop()
                srv = MediaServer(self, self.base_conf(), "server_udp")
                url = f"rtsp://127.0.0.1:{self.port}/live"

    def test_requests_and_api(self) -> None:
        require("ffmpeg")
        paths = {"moved": {"source": "redirect", "sourceRedirect": "/cam"},
                 "away": {"source": "redirect", "sourceRedirect": "rtsp://192.0.2.1:554/x"},
                 "all_others": {}}
        srv = MediaServer(self, self.base_conf(rtspTransports=["udp"], paths=paths), api=True)
        self.assertEqual(srv.api()["sessions"], {"itemCount": 0, "pageCount": 0, "items": []})
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            # No stream on the path yet: 404.
            res = request(s, f"DESCRIBE rtsp://127.0.0.1:{self.port}/none RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 404 Not Found\r\n"), res)
            # That error ends the connection.
            self.assertEqual(s.recv(10), b"")
        # Redirects: a target beginning with "/" on the request's host, any
        # other unchanged.
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            res = request(s, f"DESCRIBE rtsp://127.0.0.1:{self.port}/moved RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 302 Found\r\n"), res)
            self.assertIn(f"Location: rtsp://127.0.0.1:{self.port}/cam\r\n".encode(), res)
            res = request(s, f"DESCRIBE rtsp://127.0.0.1:{self.port}/away RTSP/1.0\r\nCSeq: 2\r\n\r\n")
            self.assertIn(b"Location: rtsp://192.0.2.1:554/x\r\n", res)
        url = f"rtsp://127.0.0.1:{self.port}/cam"
        pub = self.publish(url, "udp")
        srv.wait_log(r"is publishing to path 'cam'")
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            # SETUP over TCP when "rtspTransports" lacks it: 461, and the
            # connection stays.
            res = request(s, f"SETUP {url}/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
                             "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 461 Unsupported Transport\r\n"), res)
            res = request(s, f"OPTIONS {url} RTSP/1.0\r\nCSeq: 2\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 200 OK\r\n"), res)
        # The refused SETUP's session ends with its connection, which the
        # server learns of on its own time: wait until only the publisher's
        # is listed, and until its first packets have come (ffmpeg may still
        # be starting to send them).
        deadline = time.monotonic() + 10
        while True:
            api = srv.api()
            sessions = api["sessions"]["items"]
            if (len(sessions) == 1 and sessions[0]["inboundRTPPackets"] > 0) or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(len(sessions), 1)
        pubs = sessions[0]
        self.assertEqual((pubs["state"], pubs["path"], pubs["transport"], pubs["profile"]),
                         ("publish", "cam", "UDP", "AVP"))
        self.assertGreater(pubs["inboundRTPPackets"], 0)
        self.assertEqual(len(pubs["conns"]), 1)
        self.assertIn(pubs["conns"][0], [c["id"] for c in api["conns"]["items"]])
        # Kicking the publisher ends its session once.
        self.assertTrue(srv.kick(pubs["id"]))
        srv.wait_log(rf"\[session {pubs['id'][:8]}\] destroyed: terminated")
        self.assertEqual(srv.api()["sessions"]["items"], [])
        self.assertFalse(srv.kick(pubs["id"]))
        pub.wait(timeout=30)
        self.assertEqual(srv.text().count(f"[session {pubs['id'][:8]}] destroyed:"), 1)
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            # A path that does not begin with "/": 400 and the end of the
            # connection.
            res = request(s, "DESCRIBE rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 400 Bad Request\r\n"), res)
            self.assertEqual(s.recv(10), b"")
        srv.wait_log(r"closed: invalid path")

    def test_stalled_reader_is_dropped_and_the_others_go_on(self) -> None:
        require("ffmpeg")
        srv = MediaServer(self, self.base_conf(writeQueueSize=64))
        url = f"rtsp://127.0.0.1:{self.port}/cam"
        pub = self.publish(url, "tcp")
        srv.wait_log(r"is publishing to path 'cam'")
        # A reader over TCP that never reads what it asked for, with a small
        # receive buffer so that the server's writes block soon.
        stalled = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.settimeout(20)
        stalled.connect(("127.0.0.1", self.port))
        self.addCleanup(stalled.close)
        res = request(stalled, f"SETUP {url}/trackID=0 RTSP/1.0\r\nCSeq: 1\r\n"
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
        self.assertTrue(res.startswith(b"RTSP/1.0 200 OK\r\n"), res)
        session = re.search(rb"Session: ([0-9a-f]+)", res).group(1).decode()
        stalled.sendall(f"PLAY {url} RTSP/1.0\r\nCSeq: 2\r\nSession: {session}\r\n\r\n".encode())
        # Meanwhile another reader decodes every frame.
        self.decode(url, "tcp")
        line = srv.wait_log(r"\[session ([0-9a-f]{8})\] reader is too slow, discarding \d+ frames?")
        sid = re.search(r"\[session ([0-9a-f]{8})\]", line).group(1)
        # Closed once a write waited for "writeTimeout": the session ends by
        # its writer's error, or by the end of its only connection, which
        # the writer closed (whichever the library hears of first).
        srv.wait_log(rf"\[session {sid}\] destroyed: (i/o timeout|not in use)")
        pub.terminate()
        pub.wait(timeout=30)

    def test_packet_dumps_and_trusted_proxies(self) -> None:
        require("ffmpeg")
        conf = self.base_conf(dumpPackets=True, rtspTrustedProxies=["127.0.0.1/32"])
        srv = MediaServer(self, conf)
        url = f"rtsp://127.0.0.1:{self.port}/cam"
        # A publisher and a reader over UDP: the RTP listener's capture holds
        # what it received and what it sent.
        pub = self.publish(url, "udp")
        srv.wait_log(r"\[path cam\] stream is available and online")
        self.decode(url, "udp", lossy=True)
        pub.terminate()
        pub.wait(timeout=30)
        # A trusted proxy's header names the client.
        with socket.create_connection(("127.0.0.1", self.port), timeout=20) as s:
            s.sendall(f"PROXY TCP4 192.0.2.7 127.0.0.1 40123 {self.port}\r\n".encode())
            res = request(s, f"OPTIONS {url} RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            self.assertTrue(res.startswith(b"RTSP/1.0 200 OK\r\n"), res)
        srv.wait_log(r"\[conn 192\.0\.2\.7:40123\] opened")
        srv.stop()
        conns = glob.glob(self.path("rtsp_server_conn_*.pcapng"))
        packets = glob.glob(self.path("rtsp_server_packet_conn_*.pcapng"))
        self.assertEqual(len(conns), 3)  # publisher, reader, proxied client
        self.assertEqual(len(packets), 2)  # the RTP and RTCP listeners
        for f in conns + packets:
            self.assertGreater(os.path.getsize(f), 0)
        if shutil.which("tshark"):
            starts = sorted(self.run_cmd(["tshark", "-r", f, "-d", f"tcp.port=={self.port},rtsp", "-Y", "rtsp.request",
                                          "-T", "fields", "-e", "rtsp.method"]).stdout.decode().split()[:3]
                            for f in conns)
            self.assertEqual(starts, [["OPTIONS"], ["OPTIONS", "ANNOUNCE", "SETUP"], ["OPTIONS", "DESCRIBE", "SETUP"]])
            rtp_port = int(conf["rtpAddress"].rsplit(":", 1)[1])
            rtp = self.run_cmd(["tshark", "-r", max(packets, key=os.path.getsize), "-T", "fields",
                                "-e", "udp.dstport"]).stdout.decode().split()
            self.assertGreater(rtp.count(str(rtp_port)), 10)  # from the publisher
            self.assertGreater(len(rtp) - rtp.count(str(rtp_port)), 10)  # to the reader
