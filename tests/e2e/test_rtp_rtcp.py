"""The RTP receiver and sender against real peers.

ffmpeg streams RTP with RTCP sender reports to our receiver (tools/rtp_peer)
on loopback UDP, once directly and once through a small relay in this test
that drops and swaps packets by a fixed plan: the receiver must deliver the
packets in order, count exactly the packets that the relay dropped, and map
RTP timestamps to the wall clock through ffmpeg's sender reports. tshark,
capturing on loopback, must decode the receiver reports that we send back to
ffmpeg and the sender reports of our sender with the fields that we wrote."""

import json
import os
import socket
import subprocess
import threading
import time

from harness import E2ETestCase, free_udp_pair, require, tool

CLOCK_RATE = 90000


class Relay(threading.Thread):
    """Forwards the RTP datagrams that arrive on one loopback port to another.
    By the index of arrival: every 23rd packet from the 8th on is dropped, and
    every 10th from the 5th on is held back and sent after the next one."""

    def __init__(self, listen_port: int, to_port: int):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", listen_port))
        self.sock.settimeout(0.05)
        self.to = ("127.0.0.1", to_port)
        self.stop = threading.Event()
        self.dropped: set[int] = set()
        self.swapped = 0

    def run(self) -> None:
        held = None
        index = 0
        while not self.stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            seq = int.from_bytes(data[2:4], "big")
            if index % 23 == 7:
                self.dropped.add(seq)
            elif index % 10 == 4 and held is None:
                held = data
                self.swapped += 1
            else:
                self.sock.sendto(data, self.to)
                if held is not None:
                    self.sock.sendto(held, self.to)
                    held = None
            index += 1
        if held is not None:
            self.sock.sendto(held, self.to)
        self.sock.close()


class RTPRTCPTest(E2ETestCase):
    def stream_with_ffmpeg(self, rtp_port: int, rtcp_port: int) -> None:
        """Five seconds of MPEG-4 video at 50 frames per second (no B-frames:
        each packet's RTP time is its capture time), sent in real time with
        sender reports on rtcp_port. The video is made beforehand and copied,
        so that ffmpeg's time reference starts with the stream and no encoder
        start-up delays the packets behind it."""
        src = self.path("video.mp4")
        if not os.path.exists(src):
            self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=50", "-t", "5",
                        "-c:v", "mpeg4", "-g", "25", src)
        self.ffmpeg("-re", "-i", src, "-c", "copy", "-f", "rtp",
                    f"rtp://127.0.0.1:{rtp_port}?rtcpport={rtcp_port}", timeout=60)

    def receive(self, port: int) -> subprocess.Popen:
        return self.start([tool("rtp_peer"), "receive", str(port), str(CLOCK_RATE), "30"])

    def result(self, proc: subprocess.Popen) -> dict:
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace"))
        return json.loads(out)

    def capture(self, port: int) -> tuple[subprocess.Popen, str]:
        """tshark capturing the UDP datagrams to or from a loopback port."""
        require("tshark")
        path = self.path(f"capture-{port}.pcapng")
        # -P prints each packet while writing the file. "Capturing on" may come
        # before the filter is live, so a datagram is sent to the port until
        # tshark shows one: from then on nothing the test sends is missed.
        proc = self.start(["tshark", "-i", "lo", "-f", f"udp port {port}", "-a", "duration:60", "-P", "-l",
                           "-w", path])
        self.wait_captured(proc, port)
        return proc, path

    def decode(self, proc: subprocess.Popen, path: str, port: int, packet_type: int,
               fields: list[str]) -> list[list[int]]:
        """Stops a capture and returns the fields of every RTCP packet of a type."""
        self.stop_capture(proc, port)
        args = ["tshark", "-r", path, "-d", f"udp.port=={port},rtcp", "-Y", f"rtcp.pt=={packet_type}",
                "-T", "fields", "-E", "separator=,"]
        for f in fields:
            args += ["-e", f]
        out = self.run_cmd(args, timeout=60).stdout.decode()
        return [[int(v, 0) for v in line.split(",")] for line in out.splitlines() if line]

    def test_ffmpeg_stream_in_order_with_ntp_times(self):
        port = free_udp_pair()
        capture, path = self.capture(port + 1)
        receiver = self.receive(port)
        self.wait_udp_bound(receiver, port + 1, "rtp_peer")
        self.stream_with_ffmpeg(port, port + 1)
        res = self.result(receiver)

        seqs = res["seqs"]
        self.assertGreater(len(seqs), 200)
        self.assertEqual(seqs, list(range(seqs[0], seqs[0] + len(seqs))))
        self.assertEqual(res["lost"], 0)
        self.assertEqual(res["stats_lost"], 0)
        self.assertEqual(res["received"], len(seqs))
        self.assertEqual(res["decode_errors"], 0)
        self.assertGreaterEqual(res["sender_reports"], 1)

        # ffmpeg's first sender report comes with its first packet, so every
        # packet but the first few has an NTP time, and it is the wall clock
        # of the packet's capture: a wrong epoch, clock rate or fraction scale
        # would put it seconds to decades away from the arrival. How close it
        # comes is a timing figure: bench/rtp_ntp_bench.py measures it.
        errors = res["ntp_errors_ms"]
        self.assertGreaterEqual(len(errors), len(seqs) - 3)
        self.assertLess(max(abs(e) for e in errors), 5000, errors)

        # Our receiver reports, as tshark decodes them.
        reports = res["receiver_reports"]
        self.assertGreater(len(reports), 3)
        decoded = self.decode(capture, path, port + 1, 201, [
            "rtcp.senderssrc", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",
            "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr"])
        expected = [[r["ssrc"], r["source"], r["fraction"], r["lost"], r["ext_high"], r["jitter"], r["lsr"],
                     r["dlsr"]] for r in reports]
        self.assertEqual(decoded, expected)
        for r in reports:
            self.assertEqual(r["source"], res["remote_ssrc"])
            self.assertNotEqual(r["lsr"], 0)
            self.assertIn(r["ext_high"], set(seqs))

    def test_lossy_reordering_relay(self):
        port = free_udp_pair()
        relay_port = free_udp_pair()
        relay = Relay(relay_port, port)
        relay.start()
        self.addCleanup(relay.stop.set)
        receiver = self.receive(port)
        self.wait_udp_bound(receiver, port + 1, "rtp_peer")
        self.stream_with_ffmpeg(relay_port, port + 1)
        res = self.result(receiver)
        relay.stop.set()
        relay.join(timeout=5)

        seqs = res["seqs"]
        self.assertGreater(len(seqs), 200)
        self.assertGreater(relay.swapped, 10)
        self.assertEqual(seqs, sorted(set(seqs)), "delivered out of order or twice")
        first, last = seqs[0], seqs[-1]
        base = first - (first & 0xFFFF)
        dropped = {base + s if base + s >= first else base + 65536 + s for s in relay.dropped}
        span = set(range(first, last + 1))
        self.assertEqual(set(seqs), span - dropped)
        # Packets dropped within the delivered span were counted as lost, and
        # only those: the ones after the last delivered packet are still
        # awaited in the reorder buffer.
        self.assertGreater(len(span & dropped), 5)
        self.assertEqual(res["lost"], len(span & dropped))
        self.assertEqual(res["stats_lost"], res["lost"])

    def test_sender_reports_decode(self):
        port = free_udp_pair()
        sinks = []
        for p in (port, port + 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", p))
            sinks.append(s)
            self.addCleanup(s.close)
        capture, path = self.capture(port + 1)
        out = self.run_cmd([tool("rtp_peer"), "send", str(port), str(CLOCK_RATE), "60"], timeout=60).stdout
        reports = json.loads(out)["sender_reports"]
        self.assertGreaterEqual(len(reports), 4)
        decoded = self.decode(capture, path, port + 1, 200, [
            "rtcp.senderssrc", "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp",
            "rtcp.sender.packetcount", "rtcp.sender.octetcount"])
        expected = [[r["ssrc"], r["ntp"] >> 32, r["ntp"] & 0xFFFFFFFF, r["rtp"], r["packets"], r["octets"]]
                    for r in reports]
        self.assertEqual(decoded, expected)
        for r in reports:
            self.assertEqual(r["ssrc"], 0x0BADCAFE)
            self.assertEqual(r["octets"], 100 * r["packets"])
            # The NTP time is the wall clock of the report, near now.
            seconds = (r["ntp"] >> 32) - 2208988800
            self.assertLess(abs(seconds - time.time()), 120)
        # RTP and NTP times advance together, at the clock rate, across the
        # timestamp wrap (the packets' own times advance in step).
        a, b = reports[0], reports[-1]
        ntp_delta = ((b["ntp"] - a["ntp"]) / 2**32)
        rtp_delta = (b["rtp"] - a["rtp"]) % 2**32 / CLOCK_RATE
        self.assertAlmostEqual(ntp_delta, rtp_delta, delta=0.0001)
