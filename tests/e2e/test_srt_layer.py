"""The SRT layer (tools/srt_peer) against srt-live-transmit, on loopback.

- srt-live-transmit as caller hands keyed ("#!::...") and colon stream ids
  unchanged to our listener's connection-request hook, with the caller's
  address.
- With a passphrase set by the hook, the caller's right "passphrase=" connects
  and a wrong one, or none, is refused.
- Bytes flow both ways (caller publishing to us, caller reading from us), arrive
  whole, and both ends' byte counters agree (the peer's statistics, printed
  after every packet, against ours).
- Our caller sends a file to `srt-live-transmit "srt://:PORT?mode=listener"
  file://con` that arrives whole; dialing a port where nobody listens gives
  the time-out message.

Data goes in packets of 1316 bytes (srt-live-transmit reads its standard input
in chunks of that size), 1 ms apart as a live source would send. It reads
through a stdio buffer, and only when the pipe has more to read, so the last
packets of a burst can wait in that buffer until the next: as a live source
would, the test goes on sending (zero-filled packets) until all of the data
has arrived."""

import json
import os
import select
import subprocess
import time

from harness import E2ETestCase, free_port, require, tool

PACKET = 1316
PACKETS = 150
PASSPHRASE = "velm-e2e-passphrase"
# Generous receive latency: on a busy machine the default 120 ms lets SRT drop
# packets it deems too late, and the byte-exact checks would fail.
LATENCY = 2000


def read_line(proc: subprocess.Popen, timeout: float = 30, stream: str = "stdout") -> str:
    """The next line of a child's standard output, or error output ("" when
    it ended)."""
    deadline = time.monotonic() + timeout
    fd = getattr(proc, stream).fileno()
    buf = b""
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no line from {proc.args[0]} in {timeout} s (got {buf!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        c = os.read(fd, 1)
        if not c:
            return buf.decode()
        buf += c
    return buf.decode().rstrip("\n")


def read_output(proc: subprocess.Popen, n: int, timeout: float = 30) -> bytes:
    """What srt-live-transmit writes to file://con: it buffers its output,
    so once all but the last 4 KiB arrived it is stopped, which flushes the
    rest."""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    out = b""
    while True:
        if len(out) >= n - 4096 and proc.poll() is None:
            proc.terminate()
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"{len(out)} of {n} bytes from {proc.args[0]} in {timeout} s")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return out
            out += chunk


def last_stats(path: str) -> dict:
    """The last statistics line that srt-live-transmit wrote (-pf:json)."""
    with open(path, encoding="utf-8") as f:
        lines = [line for line in f if line.startswith("{")]
    if not lines:
        raise AssertionError("srt-live-transmit wrote no statistics")
    return json.loads(lines[-1])


class SRTLayerTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("srt-live-transmit")
        self.data = os.urandom(PACKET * PACKETS)
        self.input = self.path("input.bin")
        with open(self.input, "wb") as f:
            f.write(self.data)

    def listener(self, mode: str, file: str, passphrase: str | None = None) -> tuple[subprocess.Popen, int]:
        port = free_port("udp")
        args = [tool("srt_peer"), "listen", str(port), mode, file]
        if passphrase:
            args.append(passphrase)
        p = self.start(args)
        self.assertEqual(read_line(p), "ready")
        return p, port

    def slt(self, *args: str, stdin=None) -> subprocess.Popen:
        return self.start(["srt-live-transmit", "-a:no", "-chunk:1316", *args], stdin=stdin)

    def publish(self, proc: subprocess.Popen, received: str, timeout: float = 30) -> None:
        """Writes the data to a child's standard input, then zero-filled
        packets until the file `received` holds all of the data."""
        deadline = time.monotonic() + timeout
        for off in range(0, len(self.data), PACKET):
            proc.stdin.write(self.data[off:off + PACKET])
            proc.stdin.flush()
            time.sleep(0.001)
        while (have := os.path.getsize(received) if os.path.exists(received) else 0) < len(self.data):
            self.assertLess(time.monotonic(), deadline, f"{received} has {have} bytes, not {len(self.data)}")
            proc.stdin.write(bytes(PACKET))
            proc.stdin.flush()
            time.sleep(0.02)

    def test_caller_publishes_with_keyed_stream_id_and_passphrase(self) -> None:
        out = self.path("received.bin")
        peer, port = self.listener("recv", out, PASSPHRASE)
        stream_id = "#!::r=live/cam,m=publish,u=me,s=pa=ss"
        stats = self.path("slt-stats.json")
        slt = self.slt("-s:1", "-pf:json", "-f", f"-statsout:{stats}", "file://con",
                       f"srt://127.0.0.1:{port}?streamid={stream_id}&passphrase={PASSPHRASE}&latency={LATENCY}",
                       stdin=subprocess.PIPE)
        request = json.loads(read_line(peer))
        self.assertEqual(request["event"], "request")
        self.assertEqual(request["streamid"], stream_id)
        self.assertTrue(request["remoteAddr"].startswith("127.0.0.1:"), request)
        accepted = json.loads(read_line(peer))
        self.assertEqual(accepted["event"], "accepted")
        self.assertEqual(accepted["streamid"], stream_id)
        self.assertEqual(accepted["remoteAddr"], request["remoteAddr"])

        # What srt-live-transmit reads before its own side of the handshake
        # is done is lost, and ours is done first.
        while "SRT target connected" not in (line := read_line(slt, stream="stderr")):
            self.assertTrue(line, "srt-live-transmit ended before it connected")
        self.publish(slt, out)
        slt.stdin.close()
        slt.terminate()  # closes its connection: our read ends with EOF
        slt.wait(timeout=10)
        done = json.loads(read_line(peer))
        self.assertEqual(done["event"], "done", done)
        with open(out, "rb") as f:
            received = f.read()
        sent = [self.data[i:i + PACKET] for i in range(0, len(self.data), PACKET)]
        got = [received[i:i + PACKET] for i in range(0, len(received), PACKET)]
        missing = [i for i, p in enumerate(sent) if p not in got]
        self.assertEqual(received[:len(self.data)], self.data, f"packets missing: {missing}")
        filler = received[len(self.data):]
        self.assertEqual(filler, bytes(len(filler)))
        self.assertEqual(len(filler) % PACKET, 0)

        # Both sides go on counting filler after their last line, so their
        # counts differ; ours count every packet that arrived, also those
        # still held for their latency when the connection closed, and both
        # count bytes the same way (payload and headers).
        theirs = last_stats(stats)["send"]
        ours = done["stats"]
        self.assertEqual(len(ours), 53)
        self.assertGreaterEqual(ours["packetsReceivedUnique"], len(received) // PACKET)
        self.assertGreater(theirs["packetsUnique"], 0)
        self.assertEqual(ours["bytesReceivedUnique"] * theirs["packetsUnique"],
                         theirs["bytesUnique"] * ours["packetsReceivedUnique"])
        self.assertGreaterEqual(ours["bytesReceived"], ours["bytesReceivedUnique"])

    def test_caller_reads_with_colon_stream_id(self) -> None:
        peer, port = self.listener("send", self.input)
        stream_id = "read:live/cam:me:secret:lang=en"
        stats = self.path("slt-stats.json")
        slt = self.slt("-s:1", "-pf:json", "-f", f"-statsout:{stats}",
                       f"srt://127.0.0.1:{port}?streamid={stream_id}&latency={LATENCY}", "file://con")
        request = json.loads(read_line(peer))
        self.assertEqual(request["streamid"], stream_id)
        self.assertEqual(json.loads(read_line(peer))["event"], "accepted")
        self.assertEqual(read_output(slt, len(self.data)), self.data)
        slt.wait(timeout=10)
        done = json.loads(read_line(peer))
        self.assertEqual(done["event"], "done", done)

        # The receiver's statistics are printed after every packet.
        theirs = last_stats(stats)["recv"]
        ours = done["stats"]
        self.assertEqual(ours["packetsSentUnique"], PACKETS)
        self.assertEqual(theirs["packetsUnique"], ours["packetsSentUnique"])
        self.assertEqual(theirs["bytesUnique"], ours["bytesSentUnique"])
        self.assertEqual(theirs["bytes"], ours["bytesSent"])

    def test_passphrase_refusals(self) -> None:
        cases = [("wrong passphrase", "&passphrase=not-the-right-one", "Incorrect passphrase"),
                 ("no passphrase", "", "Password required or unexpected")]
        for name, query, reason in cases:
            with self.subTest(name):
                peer, port = self.listener("recv", self.path("never.bin"), PASSPHRASE)
                slt = self.slt("file://con", f"srt://127.0.0.1:{port}?streamid=publish:cam{query}",
                               stdin=subprocess.PIPE)
                request = json.loads(read_line(peer))
                self.assertEqual(request["streamid"], "publish:cam")
                # The handshake is refused with libsrt's reason, and our
                # listener accepted nothing.
                while "REJECT" not in (line := read_line(slt, stream="stderr")):
                    self.assertTrue(line, "srt-live-transmit ended without a rejection")
                self.assertIn(reason, line)
                # The rejection is the event waited for. srt-live-transmit
                # (libsrt 1.5.1, connecting without blocking) now and then
                # handles it without waking its own wait for the connection
                # and would sit there until killed: it is stopped here.
                slt.stdin.close()
                if slt.poll() is None:
                    slt.terminate()
                slt.wait(timeout=30)
                peer.terminate()
                rest = peer.communicate(timeout=10)[0].decode()
                self.assertNotIn("accepted", rest)

    def test_our_caller_sends_a_file(self) -> None:
        port = free_port("udp")
        stats = self.path("slt-stats.json")
        slt = self.start(["srt-live-transmit", "-q", "-s:1", "-pf:json", "-f", f"-statsout:{stats}",
                          f"srt://:{port}?mode=listener&latency={LATENCY}", "file://con"])
        self.wait_udp_bound(slt, port, "srt-live-transmit")
        peer = self.start([tool("srt_peer"), "dial", f"srt://127.0.0.1:{port}?streamid=publish:cam", self.input])
        done = json.loads(read_line(peer))
        self.assertEqual(done["event"], "done", done)
        self.assertEqual(done["stats"]["packetsSentUnique"], PACKETS)
        self.assertEqual(read_output(slt, len(self.data)), self.data)
        self.assertEqual(peer.wait(timeout=30), 0)  # it saw the listener close
        theirs = last_stats(stats)["recv"]
        self.assertEqual(theirs["packetsUnique"], PACKETS)
        self.assertEqual(theirs["bytesUnique"], done["stats"]["bytesSentUnique"])

    def test_dial_where_nobody_listens(self) -> None:
        port = free_port("udp")
        res = self.run_cmd([tool("srt_peer"), "dial", f"srt://127.0.0.1:{port}?conntimeo=500", self.input])
        self.assertEqual(json.loads(res.stdout), {"error": "connection timeout. server didn't respond"})
