"""The SRT server (tools/srt_server: the server with a path manager, the
authentication manager and the hook command pool, built from a YAML file)
against ffmpeg publishing, ffprobe and srt-live-transmit reading, on
loopback: both stream id syntaxes, passphrases, credentials, a malformed
stream id, a kick with its hooks, and a publisher killed with -9."""

import json
import os
import signal
import subprocess
import threading
import time

from harness import E2ETestCase, free_port, require, tool

SECONDS = "30"
SOURCE_ARGS = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
               "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"]
READ_PASS = "readsecret123"
CONF = """
logLevel: debug
readTimeout: 3s
srtAddress: 127.0.0.1:{port}
runOnDisconnect: touch {tmp}/disconnected
authInternalUsers:
- user: any
  permissions:
  - action: read
  - action: publish
    path: cam
  - action: publish
    path: sec
- user: alice
  pass: wonderland
  permissions:
  - action: publish
paths:
  cam:
    runOnUnread: touch {tmp}/unread
  sec:
    srtReadPassphrase: {read_pass}
  auth:
"""


class Server:
    """srt_server and its output lines, read as they come."""

    def __init__(self, test: E2ETestCase):
        self.port = free_port("udp")
        conf = test.path("conf.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(CONF.format(port=self.port, tmp=test.tmp, read_pass=READ_PASS))
        self.proc = test.start([tool("srt_server"), conf], stdin=subprocess.PIPE)
        test.addCleanup(self.proc.stdin.close)  # the server closes and ends at the end of its input
        self.lines: list[str] = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        test.assertTrue(self.wait_for("ready"), self.lines)

    def _read(self) -> None:
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()

    def count(self, text: str) -> int:
        return sum(1 for line in self.lines if text in line)

    def wait_for(self, text: str, count: int = 1, timeout: float = 30) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: self.count(text) >= count, timeout)

    def command(self, line: str, answer: str) -> str:
        n = self.count(answer)
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        assert self.wait_for(answer, n + 1), self.lines
        return [x for x in self.lines if x.startswith(answer)][n][len(answer):].strip()

    def conns(self) -> list[dict]:
        return json.loads(self.command("list", "list "))["items"]

    def url(self, stream_id: str, extra: str = "") -> str:
        return f"srt://127.0.0.1:{self.port}?streamid={stream_id}{extra}"


class SRTServerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "srt-live-transmit")
        self.input = self.path("in.ts")
        self.ffmpeg(*SOURCE_ARGS, "-f", "mpegts", self.input)
        self.server = Server(self)

    def publish(self, stream_id: str) -> subprocess.Popen:
        return self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", self.input,
                           "-c", "copy", "-f", "mpegts", self.server.url(stream_id, "&pkt_size=1316")])

    def probe(self, stream_id: str, extra: str = "") -> subprocess.CompletedProcess:
        return self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json",
                             self.server.url(stream_id, extra)], timeout=30, check=False)

    def codecs(self, res: subprocess.CompletedProcess) -> list[str]:
        self.assertEqual(res.returncode, 0, res.stderr)
        return sorted(s["codec_name"] for s in json.loads(res.stdout)["streams"])

    def slt_read(self, stream_id: str, out: str) -> subprocess.Popen:
        return self.start(["sh", "-c", 'exec srt-live-transmit -q -a:no "$0" file://con > "$1"',
                           self.server.url(stream_id), out])

    def wait_states(self, states: list[str]) -> None:
        """Waits until the API lists connections in these states (a reader
        that went away is noticed at its next write)."""
        deadline = time.monotonic() + 15
        while [c["state"] for c in self.server.conns()] != states:
            self.assertLess(time.monotonic(), deadline, self.server.conns())
            time.sleep(0.1)

    def test_publish_and_read(self) -> None:
        s = self.server
        self.publish("publish:cam")
        self.assertTrue(s.wait_for("[SRT] [conn 127.0.0.1:"), s.lines)
        self.assertTrue(s.wait_for("is publishing to path 'cam'"), s.lines)
        self.assertEqual(self.codecs(self.probe("read:cam")), ["aac", "h264"])

        # The keyed syntax, through srt-live-transmit, gives a stream that decodes cleanly.
        ts = self.path("slt.ts")
        reader = self.slt_read("#!::r=cam,m=request", ts)
        self.assertTrue(s.wait_for("is reading from path 'cam', 2 tracks", 2), s.lines)
        deadline = time.monotonic() + 30
        while os.path.getsize(ts) < 200_000 and time.monotonic() < deadline:
            time.sleep(0.1)

        # The API lists both connections, oldest first, with statistics.
        self.wait_states(["publish", "read"])
        conns = s.conns()
        self.assertEqual([c["path"] for c in conns], ["cam", "cam"])
        self.assertGreater(conns[0]["bytesReceived"], 0)
        self.assertGreater(conns[1]["bytesSent"], 0)
        self.assertEqual(len(conns[0]), 7 + 53 + 1)

        # A kicked reader ends with "terminated" and runs its hooks.
        self.assertEqual(s.command(f"kick {conns[1]['id']}", "kick "), "ok")
        self.assertTrue(s.wait_for("closed: terminated"), s.lines)
        self.assertTrue(s.wait_for("runOnUnread command launched"), s.lines)
        self.assertTrue(s.wait_for("runOnDisconnect command launched"), s.lines)
        self.assertEqual(s.command(f"kick {conns[1]['id']}", "kick "), "connection not found")
        deadline = time.monotonic() + 10
        while not (os.path.exists(self.path("unread")) and os.path.exists(self.path("disconnected"))):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        reader.wait(timeout=10)
        self.assertGreater(os.path.getsize(ts), 100_000)
        res = self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-f", "null", "-"])
        self.assertEqual(res.stderr, b"")
        self.wait_states(["publish"])

    def test_passphrase_and_credentials(self) -> None:
        s = self.server
        # A read passphrase and none for publishing: an unencrypted publisher is taken.
        self.publish("publish:sec")
        self.assertTrue(s.wait_for("is publishing to path 'sec'"), s.lines)
        self.assertNotEqual(self.probe("read:sec").returncode, 0)
        self.assertNotEqual(self.probe("read:sec", "&passphrase=wrongsecret1").returncode, 0)
        self.assertEqual(self.codecs(self.probe("read:sec", f"&passphrase={READ_PASS}")), ["aac", "h264"])

        # Wrong credentials publish nothing; the password is never logged.
        p = self.publish("publish:auth:alice:wrongpass")
        self.assertNotEqual(p.wait(timeout=30), 0)
        self.assertTrue(s.wait_for("failed to authenticate"), s.lines)
        self.assertNotEqual(self.probe("read:auth").returncode, 0)
        self.assertTrue(s.wait_for("no stream is available on path 'auth'"), s.lines)
        self.publish("#!::r=auth,m=publish,u=alice,s=wonderland")
        self.assertTrue(s.wait_for("is publishing to path 'auth'"), s.lines)
        self.assertEqual(self.codecs(self.probe("read:auth")), ["aac", "h264"])
        self.assertFalse([x for x in s.lines if "wrongpass" in x or "wonderland" in x])

    def test_malformed_stream_id(self) -> None:
        s = self.server
        self.publish("publish:cam")
        self.assertTrue(s.wait_for("is publishing to path 'cam'"), s.lines)
        # ffprobe, not srt-live-transmit: on a loaded machine
        # srt-live-transmit may miss a refusal that comes right after its
        # request (its socket joins its poll set only after connecting) and
        # then waits for ever.
        for sid in ["bogus", "read:cam:u:topsecret:q:x", "#!::r=cam,s=topsecret,m=play"]:
            self.assertNotEqual(self.probe(sid).returncode, 0, sid)
        self.assertTrue(s.wait_for("closed: invalid stream ID 'bogus'"), s.lines)
        self.assertTrue(s.wait_for("closed: invalid stream ID 'read:cam:u:<redacted>:q:x'"), s.lines)
        self.assertTrue(s.wait_for("closed: invalid stream ID '#!::r=cam,s=<redacted>,m=play': "
                                   "unsupported mode 'play'"), s.lines)
        self.assertFalse([x for x in s.lines if "topsecret" in x])
        # The other connections go on.
        self.assertEqual(self.codecs(self.probe("read:cam")), ["aac", "h264"])
        self.wait_states(["publish"])

    def test_publisher_killed(self) -> None:
        s = self.server
        p = self.publish("publish:cam")
        self.assertTrue(s.wait_for("is publishing to path 'cam'"), s.lines)
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        # The path is freed after the idle time-out (3 s here).
        self.assertTrue(s.wait_for("closed: "), s.lines)
        self.assertEqual(s.conns(), [])
        self.publish("publish:cam")
        self.assertTrue(s.wait_for("is publishing to path 'cam'", 2), s.lines)
        self.assertEqual(self.codecs(self.probe("read:cam")), ["aac", "h264"])
