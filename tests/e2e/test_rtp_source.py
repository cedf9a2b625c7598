"""Paths of the server program fed with plain RTP.

The server runs from a YAML file whose path takes the session description
that ffmpeg writes ("-sdp_file") as its "rtpSDP". ffmpeg sends the clip's
video as RTP to the path's UDP port ("udp+rtp://"); a small sender hands
the same packets to a Unix socket, one packet per write ("unix+rtp://").
The path is read back with ffprobe and ffmpeg. A datagram longer than 1500
bytes is counted as a decode error, never read as a shorter packet."""

import glob
import os
import socket
import threading
import time

from harness import E2ETestCase, free_port, require, udp_bound
import test_rtsp_media_server as media_server


class RTPSourceTest(E2ETestCase):
    base_conf = media_server.RTSPMediaServerTest.base_conf
    make_clip = media_server.RTSPMediaServerTest.make_clip

    def sdp(self) -> str:
        """The description ffmpeg gives the clip's video; the port in it
        does not matter to the source."""
        out = self.path("s.sdp")
        self.ffmpeg("-i", self.make_clip(1), "-an", "-c:v", "copy", "-f", "rtp", f"rtp://127.0.0.1:{free_port('udp')}",
                    "-sdp_file", out)
        with open(out, encoding="utf-8") as f:
            return f.read()

    def send_rtp(self, port: int) -> None:
        """ffmpeg sending the clip's video in real time, again and again."""
        self.start(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                    self.make_clip(), "-an", "-c:v", "copy", "-f", "rtp", f"rtp://127.0.0.1:{port}"])

    def wait_bound(self, port: int) -> None:
        deadline = time.monotonic() + 30
        while not udp_bound(port):
            self.assertLess(time.monotonic(), deadline, f"nothing listens on UDP port {port}")
            time.sleep(0.05)

    def read_back(self, srv, path: str) -> None:
        url = f"rtsp://127.0.0.1:{self.port}/{path}"
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", url], timeout=60, check=False)
        self.assertEqual(res.stdout.decode().split(), ["h264"], res.stderr.decode() + srv.text()[-4000:])
        media_server.RTSPMediaServerTest.decode(self, url, "tcp")

    def test_udp(self) -> None:
        require("ffmpeg", "ffprobe")
        port = free_port("udp")
        srv = media_server.MediaServer(self, self.base_conf(paths={
            "feed": {"source": f"udp+rtp://127.0.0.1:{port}", "rtpSDP": self.sdp()}}))
        self.wait_bound(port)
        self.send_rtp(port)
        srv.wait_log(r"\[path feed\] stream is available and online, 1 track \(H264\)")
        self.read_back(srv, "feed")

        # A datagram longer than a packet: counted, never parsed.
        big = bytes([0x80, 96]) + os.urandom(1998)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(big, ("127.0.0.1", port))
        srv.wait_log(r"WAR \[path feed\] \[RTP source\] (decode error: |\d+ decode errors, last was: )"
                     r"RTP packet is too big to be read with UDP \(2000 bytes, at most 1500\)")
        # ... and the pull goes on (an attempt before ffmpeg started may have
        # timed out).
        text = srv.text()
        after_ready = text[text.index("[path feed] stream is available"):]
        self.assertNotRegex(after_ready, r"ERR \[path feed\]")

    def test_packet_dumps(self) -> None:
        """With "dumpPackets", the path's UDP socket writes its datagrams to
        a capture ("rtp_source_packet_conn") that tshark reads as RTP, every
        checksum right, the 2000-byte datagram whole."""
        require("ffmpeg", "tshark")
        port = free_port("udp")
        srv = media_server.MediaServer(self, self.base_conf(dumpPackets=True, paths={
            "feed": {"source": f"udp+rtp://127.0.0.1:{port}", "rtpSDP": self.sdp()}}))
        self.wait_bound(port)
        self.send_rtp(port)
        srv.wait_log(r"\[path feed\] stream is available and online, 1 track \(H264\)")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(bytes([0x80, 96]) + os.urandom(1998), ("127.0.0.1", port))
        srv.wait_log(r"RTP packet is too big to be read with UDP \(2000 bytes, at most 1500\)")
        srv.stop()
        files = sorted(glob.glob(os.path.join(self.tmp, "rtp_source_packet_conn_*.pcapng")))
        self.assertTrue(files)

        def tshark(path: str, *args: str) -> list[str]:
            res = self.run_cmd(["tshark", "-n", "-r", path, "-o", "udp.check_checksum:TRUE", *args], timeout=60)
            return [line for line in res.stdout.decode().splitlines() if line]

        seqs, lengths = [], []
        for path in files:
            self.assertEqual(tshark(path, "-Y", "udp.checksum.status != 1"), [], path)
            seqs += tshark(path, "-d", f"udp.port=={port},rtp", "-Y", "rtp.p_type == 96", "-T", "fields",
                           "-e", "rtp.seq")
            lengths += tshark(path, "-T", "fields", "-e", "udp.length")
        self.assertGreater(len(seqs), 10)
        self.assertIn(str(8 + 2000), lengths)

    def test_unix(self) -> None:
        require("ffmpeg", "ffprobe")
        sock_path = self.path("feed.sock")
        srv = media_server.MediaServer(self, self.base_conf(paths={
            "feed": {"source": f"unix+rtp://{sock_path}", "rtpSDP": self.sdp()}}))
        # ffmpeg sends to a local UDP port; each datagram is written to the
        # Unix socket in one write.
        relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(relay.close)
        relay.bind(("127.0.0.1", 0))
        relay.settimeout(1)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def forward() -> None:
            # Connects (again) whenever the source listens on a fresh socket
            # file: a first read that holds two writes ends an attempt.
            conn = None
            while not stop.is_set():
                try:
                    pkt = relay.recv(2048)
                except OSError:
                    continue
                if conn is None:
                    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        conn.connect(sock_path)
                    except OSError:
                        conn.close()
                        conn = None
                        continue
                try:
                    conn.sendall(pkt)
                except OSError:
                    conn.close()
                    conn = None
                    continue
                # One read of the server per write: do not let writes pile up.
                time.sleep(0.002)
            if conn is not None:
                conn.close()

        forwarder = threading.Thread(target=forward, daemon=True)
        forwarder.start()
        self.send_rtp(relay.getsockname()[1])
        srv.wait_log(r"\[path feed\] stream is available and online, 1 track \(H264\)", timeout=90)
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", f"rtsp://127.0.0.1:{self.port}/feed"], timeout=60)
        self.assertEqual(res.stdout.decode().split(), ["h264"])
        res = self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp", "-i",
                            f"rtsp://127.0.0.1:{self.port}/feed", "-t", "3", "-map", "0:v", "-f", "framecrc", "-"],
                           timeout=60)
        frames = [l for l in res.stdout.decode().splitlines() if l and not l.startswith("#")]
        self.assertGreaterEqual(len(frames), 50)

        # The sender goes away: the attempt ends and the next one listens on
        # a fresh socket file.
        stop.set()
        forwarder.join(timeout=30)
        srv.wait_log(r"ERR \[path feed\] \[RTP source\] EOF")
        srv.wait_log(r"(?s)ERR \[path feed\] \[RTP source\] EOF.*\[path feed\] \[RTP source\] connecting", timeout=60)


if __name__ == "__main__":
    import unittest
    unittest.main()
