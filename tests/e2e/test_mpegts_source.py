"""The MPEG-TS source (tools/mpegts_source, which runs it with a path whose
stream is written out as MPEG-TS, what a reading SRT connection gets) fed by
ffmpeg over UDP on loopback, over a Unix socket, and to a multicast group
between two network namespaces joined by a veth pair."""

import glob
import json
import os
import secrets
import shutil
import socket
import subprocess
import sys
import threading
import time

from harness import E2ETestCase, NetnsPairTestCase, free_port, require, tool, udp_bound

SECONDS = "4"
SOURCE_ARGS = ["-f", "lavfi", "-i", f"testsrc=size=160x120:rate=25:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={SECONDS}",
               "-c:v", "libx264", "-bf", "2", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac"]
READY = "ready video H264;audio MPEG-4 Audio;"


class Output:
    """Lines of mpegts_source, read as they come."""

    def __init__(self, proc: subprocess.Popen):
        self.lines: list[str] = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc: subprocess.Popen) -> None:
        for raw in proc.stdout:
            with self.cond:
                self.lines.append(raw.decode().rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, prefix: str, count: int = 1, timeout: float = 30) -> bool:
        with self.cond:
            return self.cond.wait_for(lambda: self.count(prefix) >= count, timeout)

    def count(self, prefix: str) -> int:
        return sum(1 for line in self.lines if line.startswith(prefix))


class Feed:
    """ffmpeg's transport stream of the input (-re), started ahead and passed
    on by the test once the receiver is ready: a receiver's read timeout then
    runs from its own readiness, not from ffmpeg's start-up, which takes
    seconds on a busy machine. The bytes come in 1,316-byte datagrams (seven
    transport-stream packets) or as one stream."""

    def __init__(self, case: E2ETestCase, path: str):
        self.proc = case.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", path,
                                "-c", "copy", "-flush_packets", "1", "-f", "mpegts", "pipe:1"])
        self.chunks: list[bytes] = []
        self.cond = threading.Condition()
        self.ended = False
        threading.Thread(target=self._read, daemon=True).start()
        with self.cond:  # ffmpeg is running once its first packets are out
            case.assertTrue(self.cond.wait_for(lambda: self.chunks or self.ended, 60), "ffmpeg wrote nothing")
        case.assertTrue(self.chunks, "ffmpeg wrote nothing")

    def _read(self) -> None:
        while chunk := self.proc.stdout.read(1316):
            with self.cond:
                self.chunks.append(chunk)
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def _each(self):
        sent = 0
        while True:
            with self.cond:
                self.cond.wait_for(lambda: len(self.chunks) > sent or self.ended, 60)
                if len(self.chunks) == sent:
                    return
                chunk = self.chunks[sent]
            sent += 1
            yield chunk

    def to_udp(self, port: int) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for chunk in self._each():
                s.sendto(chunk, ("127.0.0.1", port))

    def to_pipe(self, pipe) -> None:
        """Writes the stream to `pipe` and closes it."""
        with pipe:
            for chunk in self._each():
                pipe.write(chunk)
                pipe.flush()

    def to_unix(self, path: str) -> None:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(path)
            for chunk in self._each():
                s.sendall(chunk)


# Sends its standard input as multicast datagrams of 1,316 bytes from a local
# address (arguments: group, port, local address), with a TTL of 4; prints
# "ready" once its socket is set up.
MULTICAST_SENDER = r"""
import socket, sys
group, port, local = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
s.bind((local, 0))
print("ready", flush=True)
while chunk := sys.stdin.buffer.read(1316):
    s.sendto(chunk, (group, port))
"""


class MPEGTSSourceTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe")
        self.input = self.path("in.mp4")
        self.ffmpeg(*SOURCE_ARGS, "-f", "mp4", self.input)

    def source(self, url: str, *args: str, prefix: list[str] = ()) -> tuple[subprocess.Popen, Output, str]:
        out = self.path(f"out-{secrets.token_hex(3)}.ts")
        p = self.start([*prefix, tool("mpegts_source"), *args, url, out])
        return p, Output(p), out

    def codecs(self, path: str) -> list[str]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "json", path])
        return sorted(s["codec_name"] for s in json.loads(res.stdout)["streams"])

    def send(self, url: str, prefix: list[str] = ()) -> None:
        self.run_cmd([*prefix, "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i", self.input,
                      "-c", "copy", "-f", "mpegts", url])

    def test_udp(self) -> None:
        port = free_port("udp")
        feed = Feed(self, self.input)
        p, out, ts = self.source(f"udp://127.0.0.1:{port}", "--read-timeout", "2000")
        self.wait_udp_bound(p, port, "mpegts_source")
        feed.to_udp(port)
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertIn(READY, out.lines)
        self.assertEqual(out.lines[-2:], ["not ready", "ended i/o timeout"])
        self.assertEqual(self.codecs(ts), ["aac", "h264"])
        self.assertEqual(self.run_cmd(["ffmpeg", "-nostdin", "-v", "error", "-i", ts, "-f", "null", "-"]).stderr, b"")

        # Datagrams of another sender are not taken: the path never becomes ready.
        port = free_port("udp")
        p, out, _ = self.source(f"udp+mpegts://127.0.0.1:{port}?source=127.0.0.9", "--read-timeout", "2000")
        self.wait_udp_bound(p, port, "mpegts_source")
        self.send(f"udp://127.0.0.1:{port}?pkt_size=1316")
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertEqual(out.count("ready"), 0)
        self.assertEqual(out.lines[-1], "ended i/o timeout")

    def test_corrupt_datagrams(self) -> None:
        ts_in = self.path("in.ts")
        self.ffmpeg("-i", self.input, "-c", "copy", "-f", "mpegts", ts_in)
        with open(ts_in, "rb") as f:
            data = f.read()
        port = free_port("udp")
        p, out, ts = self.source(f"udp://127.0.0.1:{port}", "--read-timeout", "2000")
        self.wait_udp_bound(p, port, "mpegts_source")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(0, len(data), 1316):
                s.sendto(data[i:i + 1316], ("127.0.0.1", port))
                if i // 1316 % 20 == 19:
                    s.sendto(b"\x47\x1f" + secrets.token_bytes(50), ("127.0.0.1", port))  # a cut packet
                    s.sendto(b"junk" * 47, ("127.0.0.1", port))
                time.sleep(0.002)
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertIn(READY, out.lines)
        errors = [line for line in out.lines if "decode error" in line]
        self.assertTrue(errors, out.lines)
        for line in errors:
            self.assertRegex(line, r"^log WAR \[MPEG-TS source\] (decode error: |\d+ decode errors, last was: )")
        self.assertEqual(out.lines[-1], "ended i/o timeout")
        self.assertEqual(self.codecs(ts), ["aac", "h264"])

    def test_unix(self) -> None:
        sock = self.path("feed.sock")
        p, out, ts = self.source(f"unix+mpegts://{sock}", "--retries", "1", "--read-timeout", "20000")
        self.assertTrue(out.wait_for("log DEB [MPEG-TS source] connecting"), out.lines)
        self.wait_socket(sock)
        self.send(f"unix:{sock}")
        # When ffmpeg ends, the run fails and the next one listens again on a fresh socket file.
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertIn(READY, out.lines)
        self.assertEqual(out.lines[out.lines.index("not ready") + 1], "ended EOF")
        self.assertTrue(out.wait_for("log DEB [MPEG-TS source] connecting", 2), out.lines)
        self.wait_socket(sock)
        self.assertEqual(self.codecs(ts), ["aac", "h264"])

        # A regular file at that place is left untouched, and the source reports the error.
        regular = self.path("regular")
        with open(regular, "w", encoding="utf-8") as f:
            f.write("keep me")
        p, out, _ = self.source(f"unix+mpegts://{regular}")
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertEqual(out.lines[-1], "ended path exists and is not a socket")
        with open(regular, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep me")

    def test_packet_dumps(self) -> None:
        """The server program with "dumpPackets": a path fed over UDP writes
        the datagrams of its socket ("mpegts_source_packet_conn"), one fed
        over a Unix socket the client's stream ("mpegts_source_unix_conn");
        tshark reads both, with right checksums, and finds the transport
        stream in them."""
        require("tshark")
        import test_rtsp_media_server as media_server
        port = free_port("udp")
        sock = self.path("feed.sock")
        conf = media_server.RTSPMediaServerTest.base_conf(self, dumpPackets=True, paths={
            "udp": {"source": f"udp://127.0.0.1:{port}"}, "unix": {"source": f"unix+mpegts://{sock}"}})
        feeds = Feed(self, self.input), Feed(self, self.input)
        srv = media_server.MediaServer(self, conf)
        ready = r"\[path {}\] stream is available and online, 2 tracks \(H264, MPEG-4 Audio\)"
        srv.wait_log(r"\[path udp\] \[MPEG-TS source\] connecting")
        deadline = time.monotonic() + 30
        while not udp_bound(port):
            self.assertLess(time.monotonic(), deadline, "the UDP source did not listen")
            time.sleep(0.02)
        self.wait_socket(sock)
        senders = [threading.Thread(target=feeds[0].to_udp, args=(port,)),
                   threading.Thread(target=feeds[1].to_unix, args=(sock,))]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        srv.wait_log(ready.format("udp"))
        srv.wait_log(ready.format("unix"))
        srv.stop()

        def tshark(path: str, *args: str) -> list[str]:
            res = self.run_cmd(["tshark", "-n", "-r", path, "-o", "tcp.check_checksum:TRUE", "-o",
                                "udp.check_checksum:TRUE", *args], timeout=60)
            return [line for line in res.stdout.decode().splitlines() if line]

        captures = {kind: sorted(glob.glob(os.path.join(self.tmp, f"mpegts_source_{kind}_conn_*.pcapng")))
                    for kind in ("packet", "unix")}
        for kind, files in captures.items():
            self.assertTrue(files, kind)
            for path in files:
                for proto in ("tcp", "udp"):
                    self.assertEqual(tshark(path, "-Y", f"{proto}.checksum.status != 1"), [], path)
        # The sender's datagrams, whole: up to seven transport-stream packets
        # each.
        lengths = [int(n) - 8 for n in tshark(captures["packet"][0], "-d", f"udp.port=={port},mp2t", "-Y", "mp2t",
                                              "-T", "fields", "-e", "udp.length")]
        self.assertGreater(len(lengths), 10)
        self.assertTrue(all(n % 188 == 0 and 0 < n <= 1316 for n in lengths), sorted(set(lengths)))
        self.assertIn(1316, lengths)
        # The Unix client's stream: the invented handshake, then its bytes,
        # beginning with a sync byte.
        payloads = tshark(captures["unix"][0], "-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.payload")
        self.assertTrue(payloads)
        self.assertTrue(payloads[0].startswith("47"), payloads[0][:16])
        self.assertEqual(len(tshark(captures["unix"][0], "-Y", "tcp.flags.syn == 1")), 2)

    def wait_socket(self, path: str) -> None:
        deadline = time.monotonic() + 30
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, f"{path} did not appear")
            time.sleep(0.02)

    def test_multicast_between_namespaces(self) -> None:
        if shutil.which("ip") is None:
            self.skipTest("the ip command (iproute2) is not installed")
        suffix = f"{os.getpid()}-{secrets.token_hex(3)}"
        ns_a, ns_b = f"velm-ts-a-{suffix}", f"velm-ts-b-{suffix}"
        self.ip("netns", "add", ns_a, skip_on_error=True)
        self.addCleanup(self.ip, "netns", "del", ns_a, check=False)
        self.ip("netns", "add", ns_b)
        self.addCleanup(self.ip, "netns", "del", ns_b, check=False)
        self.ip("-n", ns_a, "link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b", "netns", ns_b)
        for ns, dev, addr in ((ns_a, "veth-a", "10.231.8.1"), (ns_b, "veth-b", "10.231.8.2")):
            self.ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            self.ip("-n", ns, "link", "set", dev, "multicast", "on", "up")
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        for ns, dev in ((ns_a, "veth-a"), (ns_b, "veth-b")):
            deadline = time.monotonic() + 20
            while open_state(ns, dev) != "up":
                self.assertLess(time.monotonic(), deadline, f"{dev} in {ns} did not come up")
                time.sleep(0.05)

        group, port = "239.77.8.9", 5010
        # ffmpeg and the sender in the other namespace are running before the
        # source starts, so that its read timeout runs from its own start.
        feed = Feed(self, self.input)
        sender = self.start(["ip", "netns", "exec", ns_b, sys.executable, "-c", MULTICAST_SENDER, group, str(port),
                             "10.231.8.2"], stdin=subprocess.PIPE)
        self.assertEqual(sender.stdout.readline(), b"ready\n")
        p, out, ts = self.source(f"udp://{group}:{port}?interface=veth-a&source=10.231.8.2", "--read-timeout", "3000",
                                 prefix=["ip", "netns", "exec", ns_a])
        deadline = time.monotonic() + 30
        while f":{port:04X} " not in udp_table(ns_a):
            self.assertIsNone(p.poll(), out.lines)
            self.assertLess(time.monotonic(), deadline, "the source did not listen")
            time.sleep(0.05)
        feed.to_pipe(sender.stdin)
        self.assertTrue(out.wait_for("ended"), out.lines)
        self.assertIn(READY, out.lines)
        self.assertEqual(self.codecs(ts), ["aac", "h264"])

    ip = NetnsPairTestCase.ip


def open_state(ns: str, dev: str) -> str:
    res = subprocess.run(["ip", "netns", "exec", ns, "cat", f"/sys/class/net/{dev}/operstate"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return res.stdout.decode().strip()


def udp_table(ns: str) -> str:
    res = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/udp"], stdout=subprocess.PIPE, timeout=30)
    return res.stdout.decode()
