"""The library's RTSP client (tools/rtsp_client_read) reading from GStreamer's
RTSP server (gst_rtsp_server.py): H.264 and AAC over UDP and TCP, the switch
to TCP when the server refuses UDP, SRTP keyed by MIKEY over rtsps, Digest
authentication, PAUSE and PLAY again, a server that stops or falls
silent."""

import os
import signal
import subprocess
import unittest

from gst_rtsp_server import start_gst_rtsp_server
from harness import E2ETestCase, tool

PROTOCOLS = ("udp", "tcp")


class ClientRun:
    """A running rtsp_client_read whose lines are read as they come."""

    def __init__(self, case: E2ETestCase, url: str, *args: str):
        self.p = case.start([tool("rtsp_client_read"), *args, url])
        self.lines: list[str] = []

    def until(self, pred) -> str:
        """Reads lines until one satisfies pred; returns it."""
        while True:
            raw = self.p.stdout.readline()
            if not raw:
                raise AssertionError("client ended early:\n" + "\n".join(self.lines[-20:]) +
                                     self.p.stderr.read().decode(errors="replace")[-3000:])
            line = raw.decode().rstrip("\n")
            self.lines.append(line)
            if pred(line):
                return line

    def finish(self) -> list[str]:
        out, err = self.p.communicate(timeout=60)
        self.lines += out.decode().splitlines()
        if self.p.returncode != 0:
            raise AssertionError(f"client exited with {self.p.returncode}:\n{err.decode(errors='replace')[-3000:]}")
        return self.lines

    def end(self) -> str:
        return [line for line in self.lines if line.startswith("end ")][-1]


def rtp_lines(lines: list[str]) -> list[tuple[int, int, str, str]]:
    """(media, sequence number, pts, ntp) of every "rtp" line."""
    out = []
    for line in lines:
        if line.startswith("rtp "):
            _, media, seq, pts, ntp = line.split()
            out.append((int(media), int(seq), pts, ntp))
    return out


class RTSPClientReadTest(E2ETestCase):
    def check_flow(self, lines: list[str], media: int, lossy: bool = False) -> int:
        """Packets of one media arrive in order with advancing PTS, and with an
        absolute time once the first sender report of that media arrived.
        Over UDP (`lossy`) packets may be missing, as on any network (here
        when the client is starved of CPU and the socket's buffer overflows):
        they still come in order, and the packets missing are returned, to be
        matched with what the client reported lost. Over TCP none is."""
        pkts = [p for p in rtp_lines(lines) if p[0] == media]
        self.assertGreater(len(pkts), 20, media)
        missing = 0
        for a, b in zip(pkts, pkts[1:]):
            step = (b[1] - a[1]) % 65536
            if lossy:
                self.assertTrue(0 < step < 32768, f"media {media}: {a} then {b}")
                missing += step - 1
            else:
                self.assertEqual(step, 1, f"media {media}: {a} then {b}")
        pts = [int(p[2]) for p in pkts if p[2] != "-"]
        self.assertGreater(len(pts), 20)
        self.assertTrue(all(x <= y for x, y in zip(pts, pts[1:])), "PTS goes back")
        self.assertGreater(pts[-1], pts[0])
        first_report = lines.index(f"rtcp {media}")
        after = [p for p in rtp_lines(lines[first_report:]) if p[0] == media]
        self.assertTrue(after, "no packet after the first report")
        self.assertTrue(all(p[3] != "-" for p in after), "no absolute time after the sender report")
        return missing

    def check_flows(self, lines: list[str], lossy: bool) -> None:
        """Both medias flow, and every packet missing was reported lost (a
        report may come just before the client closed, without the packets
        that follow the gap)."""
        missing = self.check_flow(lines, 0, lossy) + self.check_flow(lines, 1, lossy)
        lost = sum(int(line.split()[1]) for line in lines if line.startswith("lost "))
        self.assertLessEqual(missing, lost)

    def test_read_udp_and_tcp(self):
        _, port = start_gst_rtsp_server(self)
        url = f"rtsp://127.0.0.1:{port}/live"
        for proto in PROTOCOLS:
            with self.subTest(proto=proto):
                c = ClientRun(self, url, "--proto", proto, "--after-rtcp", "20")
                lines = c.finish()
                self.assertEqual(c.end(), "end terminated|terminated")
                self.assertIn("describe 2 " + url + "/", lines)
                self.assertIn("media 0 video H264 90000", lines)
                self.assertIn("media 1 audio MPEG-4 Audio 48000", lines)
                want = proto.upper()
                self.assertIn(f"setup 0 {want}", lines)
                self.assertIn(f"setup 1 {want}", lines)
                self.assertIn("play", lines)
                self.check_flows(lines, proto == "udp")

    def test_server_refuses_udp(self):
        # Limited to TCP, the server answers the UDP SETUP with 461: the
        # client, free to choose, sets up again over TCP.
        _, port = start_gst_rtsp_server(self, "--protocols", "tcp")
        c = ClientRun(self, f"rtsp://127.0.0.1:{port}/live", "--packets", "50")
        lines = c.finish()
        self.assertIn("switch switching to TCP because server requested it", lines)
        self.assertIn("setup 0 TCP", lines)
        self.assertIn("setup 1 TCP", lines)
        self.assertGreaterEqual(len(rtp_lines(lines)), 50)
        # With UDP required, the 461 is the outcome.
        c = ClientRun(self, f"rtsp://127.0.0.1:{port}/live", "--proto", "udp")
        lines = c.finish()
        self.assertIn("error SETUP bad status code|bad status code: 461 (Unsupported transport)", lines)

    def test_srtp_over_rtsps(self):
        # Over rtsps GStreamer offers only RTP/SAVP, its keys in the SDP's
        # MIKEY data: the client sets up SRTP over UDP, sends its own key in
        # KeyMgmt, and unprotects what arrives.
        cert, key = self.path("cert.pem"), self.path("key.pem")
        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                      "/CN=127.0.0.1", "-keyout", key, "-out", cert])
        _, port = start_gst_rtsp_server(self, "--tls", cert, key, "--srtp")
        c = ClientRun(self, f"rtsps://127.0.0.1:{port}/live", "--tls-no-verify", "--after-rtcp", "20")
        lines = c.finish()
        self.assertEqual(c.end(), "end terminated|terminated")
        self.assertIn("setup 0 UDP SRTP", lines)
        self.assertIn("setup 1 UDP SRTP", lines)
        self.check_flows(lines, True)

    def test_digest(self):
        _, port = start_gst_rtsp_server(self, "--auth", "user:secret")
        cases = (
            ("secret", None),
            ("wrong", "error DESCRIBE bad status code|bad status code: 401 (Unauthorized)"),
        )
        for password, error in cases:
            with self.subTest(password=password):
                c = ClientRun(self, f"rtsp://user:{password}@127.0.0.1:{port}/live", "--packets", "50",
                              "--proto", "tcp")
                lines = c.finish()
                describes = [x for x in lines if x.startswith("request DESCRIBE")]
                # The first DESCRIBE is refused, the second carries credentials.
                self.assertEqual(describes[0].split()[-1], "-")
                self.assertEqual(describes[1].split()[-1], "auth")
                if error is None:
                    self.assertGreaterEqual(len(rtp_lines(lines)), 50)
                    self.assertEqual(c.end(), "end terminated|terminated")
                else:
                    self.assertIn(error, lines)
                    self.assertEqual(len(describes), 2)

    def test_pause_and_play_again(self):
        # PLAY always carries a range; GStreamer seeks only sources that
        # are not live.
        _, port = start_gst_rtsp_server(self, "--seekable")
        for proto in PROTOCOLS:
            with self.subTest(proto=proto):
                c = ClientRun(self, f"rtsp://127.0.0.1:{port}/live", "--proto", proto, "--pause-after", "100",
                              "--pause-for", "1", "--packets", "600")
                lines = c.finish()
                self.assertEqual(c.end(), "end terminated|terminated")
                paused = lines.index("paused")
                resumed = lines.index("resumed")
                self.assertLess(paused, resumed)
                self.assertIn("request PAUSE", " ".join(lines))
                after = rtp_lines(lines[resumed:])
                self.assertGreater(len(after), 100)
                self.assertTrue(any(p[0] == 0 for p in after) and any(p[0] == 1 for p in after))

    def test_server_stops(self):
        for proto in PROTOCOLS:
            with self.subTest(proto=proto):
                server, port = start_gst_rtsp_server(self)
                c = ClientRun(self, f"rtsp://127.0.0.1:{port}/live", "--proto", proto)
                c.until(lambda line: line.startswith("rtp "))
                os.killpg(server.pid, signal.SIGKILL)
                server.wait()
                c.finish()
                end = c.end()
                self.assertNotIn("terminated", end)
                self.assertTrue(end.startswith("end "), end)
                self.assertIn("EOF", end.upper())

    def test_silent_server(self):
        for proto, error in (("udp", "end UDP timeout|UDP timeout"), ("tcp", "end TCP timeout|TCP timeout")):
            with self.subTest(proto=proto):
                server, port = start_gst_rtsp_server(self)
                self.addCleanup(self.resume, server)
                c = ClientRun(self, f"rtsp://127.0.0.1:{port}/live", "--proto", proto, "--read-timeout", "2")
                c.until(lambda line: line.startswith("rtp "))
                os.killpg(server.pid, signal.SIGSTOP)
                c.finish()
                self.assertEqual(c.end(), error)
                self.resume(server)

    @staticmethod
    def resume(p: subprocess.Popen) -> None:
        try:
            os.killpg(p.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


if __name__ == "__main__":
    unittest.main()
