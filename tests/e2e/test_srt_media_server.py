"""The program started from a YAML file with its SRT server, SRT sources and
SRT forward destinations, against real peers on loopback: ffmpeg publishes,
ffprobe and srt-live-transmit read (both stream id syntaxes, passphrases,
credentials, malformed stream ids, read hooks, a publisher killed with -9);
paths pull from ffmpeg and srt-live-transmit listening, and recover when the
listener comes back; paths are forwarded to ffmpeg and srt-live-transmit
listening, whose files ffprobe and ffmpeg accept.

The connection list and kicks need the control API, which the program does
not serve yet: test_srt_server covers them through tools/srt_server."""

import json
import os
import signal
import subprocess
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require

SECONDS = 30
SOURCE_ARGS = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
               "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"]
READ_PASS = "readsecret123"
ONLINE = "stream is available and online, 2 tracks (H264, MPEG-4 Audio)"


def conf_text(settings: dict) -> str:
    """The quiet configuration with the SRT server on and `settings` on top
    (JSON is YAML)."""
    quiet = {}
    for line in QUIET_CONF.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        quiet[key] = {"no": False, "yes": True}.get(value, value)
    return json.dumps({**quiet, "srt": True, "logLevel": "debug", "readTimeout": "3s", **settings})


class SRTMediaServerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "srt-live-transmit")
        self.input = self.path("in.ts")
        self.ffmpeg(*SOURCE_ARGS, "-f", "mpegts", self.input)

    def serve(self, paths: dict, **settings) -> ServerProcess:
        self.port = free_port("udp")
        conf = self.path("conf.yml")
        users = [
            {"user": "any", "permissions": [{"action": "read"}, {"action": "publish", "path": "cam"},
                                            {"action": "publish", "path": "sec"},
                                            {"action": "publish", "path": "fwd"}]},
            {"user": "alice", "pass": "wonderland", "permissions": [{"action": "publish"}]},
        ]
        with open(conf, "w", encoding="utf-8") as f:
            f.write(conf_text({"srtAddress": f"127.0.0.1:{self.port}", "authInternalUsers": users,
                               "paths": paths, **settings}))
        srv = ServerProcess(self, [program(), conf])
        srv.wait_line(f"[SRT] started with listener on 127.0.0.1:{self.port} (UDP/SRT)")
        return srv

    def url(self, stream_id: str, extra: str = "") -> str:
        return f"srt://127.0.0.1:{self.port}?streamid={stream_id}{extra}"

    def publish(self, stream_id: str, *limit: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", self.input,
                           *limit, "-c", "copy", "-f", "mpegts", self.url(stream_id, "&pkt_size=1316")])

    def probe(self, url: str) -> subprocess.CompletedProcess:
        return self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", url],
                            timeout=30, check=False)

    def codecs(self, res: subprocess.CompletedProcess) -> list[str]:
        self.assertEqual(res.returncode, 0, res.stderr)
        return sorted(s["codec_name"] for s in json.loads(res.stdout)["streams"])

    @staticmethod
    def conn_of(line: str) -> str:
        """The remote address of a connection's log line."""
        return line.split("[conn ")[1].split("]")[0]

    def wait_size(self, path: str, size: int, proc: subprocess.Popen | None = None) -> None:
        deadline = time.monotonic() + 30
        while not (os.path.exists(path) and os.path.getsize(path) >= size):
            self.assertLess(time.monotonic(), deadline, f"{path} stayed below {size} bytes")
            if proc is not None:
                self.assertIsNone(proc.poll(), f"the writer of {path} ended")
            time.sleep(0.1)

    def wait_file(self, path: str) -> None:
        deadline = time.monotonic() + 15
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, f"{path} was not made")
            time.sleep(0.05)

    def assert_clean_file(self, path: str) -> None:
        """ffprobe finds H.264 and AAC and ffmpeg decodes it without a message."""
        self.assertEqual(self.codecs(self.probe(path)), ["aac", "h264"])
        res = self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"])
        self.assertEqual(res.stderr, b"")

    # --- the SRT server ---

    def test_publish_and_read(self) -> None:
        srv = self.serve({"cam": {"runOnUnread": f"touch {self.path('unread')}"}},
                         runOnDisconnect=f"touch {self.path('disconnected')}")
        self.publish("publish:cam")
        srv.wait_line("is publishing to path 'cam'")
        self.assertEqual(self.codecs(self.probe(self.url("read:cam"))), ["aac", "h264"])

        # A reader that leaves runs runOnUnread and runOnDisconnect.
        self.wait_file(self.path("unread"))
        self.wait_file(self.path("disconnected"))

        # The keyed syntax, through srt-live-transmit, gives a stream that decodes cleanly.
        ts = self.path("slt.ts")
        reader = self.start(["sh", "-c", 'exec srt-live-transmit -q -a:no "$0" file://con > "$1"',
                             self.url("#!::r=cam,m=request"), ts])
        srv.wait_line("is reading from path 'cam', 2 tracks (H264, MPEG-4 Audio)", 2)
        self.wait_size(ts, 300_000, reader)
        os.killpg(reader.pid, signal.SIGTERM)
        reader.wait(timeout=15)
        self.assert_clean_file(ts)

    def test_passphrase_and_credentials(self) -> None:
        srv = self.serve({"sec": {"srtReadPassphrase": READ_PASS}, "auth": {}})
        # A read passphrase and none for publishing: an unencrypted publisher is taken.
        self.publish("publish:sec")
        srv.wait_line("is publishing to path 'sec'")
        for passphrase, served in [(None, False), ("wrongsecret1", False), (READ_PASS, True)]:
            with self.subTest(passphrase=passphrase):
                res = self.probe(self.url("read:sec", f"&passphrase={passphrase}" if passphrase else ""))
                if served:
                    self.assertEqual(self.codecs(res), ["aac", "h264"])
                else:
                    self.assertNotEqual(res.returncode, 0)
                    self.assertNotIn(b"h264", res.stdout)

        # Wrong credentials publish nothing; the password is never logged.
        p = self.publish("publish:auth:alice:wrongpass")
        self.assertNotEqual(p.wait(timeout=30), 0)
        srv.wait_line("failed to authenticate")
        self.assertNotEqual(self.probe(self.url("read:auth")).returncode, 0)
        srv.wait_line("no stream is available on path 'auth'")
        self.publish("#!::r=auth,m=publish,u=alice,s=wonderland")
        srv.wait_line("is publishing to path 'auth'")
        self.assertEqual(self.codecs(self.probe(self.url("read:auth"))), ["aac", "h264"])
        self.assertNotIn("wrongpass", srv.text())
        self.assertNotIn("wonderland", srv.text())

    def test_malformed_stream_id(self) -> None:
        srv = self.serve({"cam": {}})
        self.publish("publish:cam")
        publisher = self.conn_of(srv.wait_line("is publishing to path 'cam'"))
        cases = [("bogus", "closed: invalid stream ID 'bogus'"),
                 ("read:cam:u:topsecret:q:x", "closed: invalid stream ID 'read:cam:u:<redacted>:q:x'"),
                 ("#!::r=cam,s=topsecret,m=play",
                  "closed: invalid stream ID '#!::r=cam,s=<redacted>,m=play': unsupported mode 'play'")]
        for stream_id, line in cases:
            with self.subTest(stream_id=stream_id):
                caller = self.start(["srt-live-transmit", "-q", "-a:no", self.url(stream_id), "file://con"])
                # The server's refusal is the event waited for. The caller
                # (libsrt 1.5.1, connecting without blocking) now and then
                # handles the rejection without waking its own wait for the
                # connection, and would sit there until killed: it is
                # stopped once the server has refused it, and must have
                # received nothing.
                srv.wait_line(line)
                if caller.poll() is None:
                    os.killpg(caller.pid, signal.SIGTERM)
                out, _ = caller.communicate(timeout=30)
                self.assertEqual(out, b"")
        self.assertNotIn("topsecret", srv.text())
        # The publisher goes on and is read.
        self.assertEqual(self.codecs(self.probe(self.url("read:cam"))), ["aac", "h264"])
        self.assertNotIn(f"[conn {publisher}] closed", srv.text())

    def test_publisher_killed(self) -> None:
        srv = self.serve({"cam": {}})
        p = self.publish("publish:cam")
        conn = self.conn_of(srv.wait_line("is publishing to path 'cam'"))
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        # The path is freed after the idle time-out (readTimeout, 3 s here).
        srv.wait_line(f"[conn {conn}] closed: ")
        self.publish("publish:cam")
        srv.wait_line("is publishing to path 'cam'", 2)
        self.assertEqual(self.codecs(self.probe(self.url("read:cam"))), ["aac", "h264"])

    # --- SRT sources ---

    def listener_sender(self, peer: str, port: int) -> subprocess.Popen:
        """A peer that listens on `port` and sends the input in real time
        to whoever calls."""
        if peer == "ffmpeg":
            proc = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", self.input,
                               "-c", "copy", "-f", "mpegts", f"srt://127.0.0.1:{port}?mode=listener"])
        else:
            proc = self.start(["sh", "-c", 'ffmpeg -hide_banner -nostdin -loglevel error -re -i "$0" -c copy '
                               '-f mpegts - | exec srt-live-transmit -q file://con "srt://127.0.0.1:$1?mode=listener"',
                               self.input, str(port)])
        self.wait_udp_bound(proc, port, peer)
        return proc

    def test_source_pulls_from_listeners(self) -> None:
        for peer in ["ffmpeg", "srt-live-transmit"]:
            with self.subTest(peer=peer):
                src_port = free_port("udp")
                sender = self.listener_sender(peer, src_port)
                srv = self.serve({"pulled": {
                    "source": f"srt://127.0.0.1:{src_port}?streamid=read:upstream&latency=500"}})
                srv.wait_line(f"[path pulled] {ONLINE}")
                self.assertEqual(self.codecs(self.probe(self.url("read:pulled"))), ["aac", "h264"])

                # The listener goes away: the source fails; it recovers once
                # the listener is back.
                failures = srv.text().count("ERR [path pulled] [SRT source]")
                os.killpg(sender.pid, signal.SIGTERM)
                sender.wait(timeout=15)
                self.wait_udp_free(src_port, peer)
                srv.wait_line("ERR [path pulled] [SRT source]", failures + 1)
                self.listener_sender(peer, src_port)
                srv.wait_line(f"[path pulled] {ONLINE}", 2)
                self.assertEqual(self.codecs(self.probe(self.url("read:pulled"))), ["aac", "h264"])
                self.assertEqual(srv.stop(), 0, srv.text())

    # --- SRT forward destinations ---

    def test_forward_to_listeners(self) -> None:
        require("tshark")
        # The URL's payload size is overridden by the one of udpMaxPayloadSize
        # (1472 - 16, floored to 188s: 1316); the keyed stream id reaches the listener.
        stream_id = "#!::r=fwd,m=publish"
        for peer in ["ffmpeg", "srt-live-transmit"]:
            with self.subTest(peer=peer):
                dest_port = free_port("udp")
                out = self.path(f"{peer}.ts")
                if peer == "ffmpeg":
                    listener = self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i",
                                           f"srt://127.0.0.1:{dest_port}?mode=listener", "-c", "copy", out])
                else:
                    listener = self.start(["sh", "-c", 'exec srt-live-transmit -q -a:no '
                                           '"srt://127.0.0.1:$0?mode=listener" file://con > "$1"',
                                           str(dest_port), out])
                self.wait_udp_bound(listener, dest_port, peer)
                capture, pcap = self.start_udp_capture(dest_port)
                dest = f"srt://127.0.0.1:{dest_port}?streamid=%23!::r=fwd,m=publish&payloadsize=1000"
                srv = self.serve({"fwd": {"forward": [{"dest": dest}]}})
                self.publish("publish:fwd", "-t", "8")
                srv.wait_line(f"[path fwd] {ONLINE}")
                srv.wait_line("[SRT dest 1 ")
                # The publisher ends, and the destination with it (the
                # default latency: no linger); the listener sees the end.
                listener.wait(timeout=60)
                srv.wait_line("] stopping")
                self.assert_clean_file(out)
                self.assertGreater(os.path.getsize(out), 100_000)

                # The stream id, which holds commas, comes last.
                fields = self.capture_fields(capture, pcap, [f"udp.port=={dest_port},srt"],
                                             f"udp.srcport!={dest_port} && udp.length > 24",
                                             ["udp.length", "srt.iscontrol", "srt.hs.sid"])
                sids = {",".join(f[2:]) for f in fields if "".join(f[2:])}
                self.assertEqual(sids, {stream_id})
                data = [int(f[0]) - 8 - 16 for f in fields if f[1] in ("0", "False")]
                self.assertGreater(len(data), 100)
                self.assertEqual(max(data), 1316)
                self.assertEqual([n for n in data if n % 188], [])
                self.assertEqual(srv.stop(), 0, srv.text())
