"""Paths of the server program pulled from RTSP servers.

The server runs from a YAML file. Its paths pull GStreamer's RTSP server
with each "rtspTransport" (automatic, udp, tcp) and are read back with
ffprobe and ffmpeg; a path asks for a Range and a Scale in PLAY; a camera
that stops ends the attempt, and the source tries again. A second instance
of the server serves RTSPS: a path pinned to its certificate's fingerprint
plays, one pinned to another fingerprint is refused."""

import glob
import hashlib
import json
import os
import re
import socket
import threading
import time
import urllib.request

from gst_rtsp_server import start_gst_rtsp_server
from harness import E2ETestCase, free_port, free_udp_pair, require
import test_rtsp_media_server as media_server

READY = r"\[path {}\] stream is available and online, 2 tracks \(H264, MPEG-4 Audio\)"

VIDEO = ("m=video 0 RTP/AVP 96\r\na=control:video\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0LAFdoFB+wFqDAwNSgAAAMACAAAAwGUeLF1,aM48gA==\r\n")
BACK_CHANNEL = "m=audio 0 RTP/AVP 0\r\na=control:back\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n"


class DescribingCamera:
    """A camera that answers OPTIONS, DESCRIBE (with the given medias),
    SETUP over TCP and PLAY, and keeps each connection open; it records the
    requests it read."""

    def __init__(self, medias: str) -> None:
        self.sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=cam\r\nt=0 0\r\n" + medias
        self.requests: list[str] = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self) -> None:
        self.listener.close()

    def wait_for(self, start: str, timeout: float = 30) -> None:
        """Waits until a request beginning with `start` was read."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if any(r.startswith(start) for r in self.requests):
                    return
            if time.monotonic() > deadline:
                raise AssertionError(f"no {start!r} request in {self.requests}")
            time.sleep(0.05)

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        data = b""
        with conn:
            while True:
                while b"\r\n\r\n" not in data:
                    try:
                        chunk = conn.recv(4096)
                    except OSError:
                        return
                    if not chunk:
                        return
                    data += chunk
                head, _, data = data.partition(b"\r\n\r\n")
                req = head.decode()
                with self.lock:
                    self.requests.append(req)
                method = req.split(" ", 1)[0]
                cseq = re.search(r"CSeq: (\d+)", req).group(1)
                extra, body = "", ""
                if method == "OPTIONS":
                    extra = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"
                elif method == "DESCRIBE":
                    body = self.sdp
                    extra = f"Content-Type: application/sdp\r\nContent-Base: rtsp://127.0.0.1:{self.port}/cam/\r\n"
                elif method == "SETUP":
                    interleaved = re.search(r"interleaved=(\d+-\d+)", req).group(1)
                    extra = f"Session: 12345678\r\nTransport: RTP/AVP/TCP;unicast;interleaved={interleaved}\r\n"
                elif method == "PLAY":
                    extra = "Session: 12345678\r\n"
                res = f"RTSP/1.0 200 OK\r\nCSeq: {cseq}\r\n{extra}Content-Length: {len(body)}\r\n\r\n{body}"
                try:
                    conn.sendall(res.encode())
                except OSError:
                    return


def requests_of(text: str, path: str) -> list[str]:
    """The requests the source of a path wrote, as its debug lines show them."""
    out = []
    for block in text.split(f"[path {path}] [RTSP source] [c->s] ")[1:]:
        out.append(block.split("\n\n", 1)[0].split("[path ", 1)[0])
    return out


class RTSPSourceTest(E2ETestCase):
    base_conf = media_server.RTSPMediaServerTest.base_conf
    make_clip = media_server.RTSPMediaServerTest.make_clip
    publish = media_server.RTSPMediaServerTest.publish
    make_certificate = media_server.RTSPMediaServerTest.make_certificate

    def probe(self, url: str, srv=None) -> list[str]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=codec_name",
                            "-of", "csv=p=0", url], timeout=60, check=False)
        if res.returncode != 0 and srv is not None:
            self.fail(res.stderr.decode(errors="replace") + srv.text()[-6000:])
        return sorted(res.stdout.decode().split())

    def start_rtsps_camera(self) -> tuple[int, str]:
        """A second instance serving RTSPS only, with a clip published to
        "secure"; returns its port and its certificate's SHA-256 fingerprint."""
        cert, key = self.make_certificate()
        der = self.run_cmd(["openssl", "x509", "-in", cert, "-outform", "DER"]).stdout
        srtp = free_udp_pair()
        tls_port = free_port()
        media_server.MediaServer(self, self.base_conf(
            rtspEncryption="strict", writeTimeout="10s", rtspsAddress=f"127.0.0.1:{tls_port}",
            srtpAddress=f"127.0.0.1:{srtp}", srtcpAddress=f"127.0.0.1:{srtp + 1}", rtspServerCert=cert,
            rtspServerKey=key), name="camera")
        self.publish(f"rtsps://127.0.0.1:{tls_port}/secure", "tcp")
        return tls_port, hashlib.sha256(der).hexdigest()

    def test_pull_with_each_transport(self) -> None:
        require("ffmpeg", "ffprobe", "gst-launch-1.0")
        # One camera per path: GStreamer's server may refuse (503) a client
        # that sets up its shared media while another one does.
        cams = {name: start_gst_rtsp_server(self) for name in ("auto", "udp", "tcp")}
        paths = {name: {"source": f"rtsp://127.0.0.1:{port}/live"} for name, (_, port) in cams.items()}
        paths["udp"]["rtspTransport"] = "udp"
        paths["tcp"]["rtspTransport"] = "tcp"
        api_port = free_port()
        srv = media_server.MediaServer(self, self.base_conf(paths=paths, api=True, apiAddress=f"127.0.0.1:{api_port}"))
        for name in paths:
            with self.subTest(transport=name):
                srv.wait_log(READY.format(name))
                self.assertEqual(self.probe(f"rtsp://127.0.0.1:{self.port}/{name}", srv), ["aac", "h264"])
        # The control API shows the running client.
        for name, label in (("udp", "UDP"), ("tcp", "TCP")):
            with urllib.request.urlopen(f"http://127.0.0.1:{api_port}/v3/paths/static-sources/get/{name}",
                                        timeout=30) as res:
                item = json.loads(res.read())
            ts = item["typeSpecific"]
            self.assertEqual(ts["remoteAddr"], f"127.0.0.1:{cams[name][1]}")
            self.assertEqual(ts["transport"], label)
            self.assertGreater(ts["inboundRTPPackets"], 0)
            self.assertGreater(ts["inboundBytes"], 0)
        # Every frame pulled over TCP decodes; the UDP pull may lose datagrams
        # on a loaded machine, so it only has to keep the frames coming.
        media_server.RTSPMediaServerTest.decode(self, f"rtsp://127.0.0.1:{self.port}/tcp", "tcp", srv=srv)
        media_server.RTSPMediaServerTest.decode(self, f"rtsp://127.0.0.1:{self.port}/udp", "tcp", lossy=True, srv=srv)
        text = srv.text()
        setups = {name: [r for r in requests_of(text, name) if r.startswith("SETUP ")] for name in paths}
        for name in paths:
            self.assertEqual(len(setups[name]), 2, setups[name])
        self.assertTrue(all("RTP/AVP/TCP" not in r for r in setups["udp"]), setups["udp"])
        self.assertTrue(all("RTP/AVP/TCP;unicast;interleaved=" in r for r in setups["tcp"]), setups["tcp"])
        self.assertNotIn("[RTSP source] decode error", text)

        # The camera goes away: every pull ends, is logged as an error, and
        # is tried again (then refused, as nobody listens any more).
        for cam, _ in cams.values():
            cam.terminate()
            cam.wait(timeout=30)
        for name, (_, cam_port) in cams.items():
            with self.subTest(transport=name, step="camera stopped"):
                srv.wait_log(rf"ERR \[path {name}\] \[RTSP source\] ")
                srv.wait_log(rf"(?s)ERR \[path {name}\] \[RTSP source\] .*"
                             rf"\[path {name}\] \[RTSP source\] connecting.*"
                             rf"ERR \[path {name}\] \[RTSP source\] dial tcp 127.0.0.1:{cam_port}: ", timeout=60)
        # The path no longer has a stream.
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.port}/auto"],
                           check=False, timeout=60)
        self.assertIn(b"404 Not Found", res.stderr)

    def test_range_and_scale_in_play(self) -> None:
        require("gst-launch-1.0")
        cam, cam_port = start_gst_rtsp_server(self, "--seekable")
        source = f"rtsp://127.0.0.1:{cam_port}/live"
        srv = media_server.MediaServer(self, self.base_conf(paths={
            "seek": {"source": source, "rtspTransport": "tcp", "rtspRangeType": "npt", "rtspRangeStart": "1m30s",
                     "rtspScale": "1.0"},
            "bad": {"source": source, "rtspRangeType": "npt", "rtspRangeStart": "later"},
        }))
        srv.wait_log(READY.format("seek"))
        srv.wait_log(r"\[path seek\] \[RTSP source\] \[c->s\] PLAY ")
        reqs = requests_of(srv.text(), "seek")
        methods = [r.split(" ", 1)[0] for r in reqs]
        self.assertEqual(methods[:5], ["OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"], reqs)
        play = reqs[4]
        self.assertIn("\nRange: npt=90-", play)
        self.assertIn("\nScale: 1.0", play)
        for r in reqs[:4]:
            self.assertNotIn("Scale:", r)
            self.assertNotIn("Range:", r)

        # A start that does not read: the path is made ready, the attempt
        # fails before PLAY and the path is not ready again.
        srv.wait_log(r"ERR \[path bad\] \[RTSP source\] time: invalid duration")
        self.assertNotIn("PLAY", "".join(requests_of(srv.text(), "bad")))

    def test_back_channel_is_not_set_up(self) -> None:
        """A video medium and a back channel: only the video medium is set
        up and reaches the path. (A description whose medias are all
        "sendonly" has no back channel: it is read as a plain stream.)"""
        cam = DescribingCamera(VIDEO + BACK_CHANNEL)
        self.addCleanup(cam.close)
        srv = media_server.MediaServer(self, self.base_conf(paths={
            "cam": {"source": f"rtsp://127.0.0.1:{cam.port}/cam", "rtspTransport": "tcp"}}))
        srv.wait_log(r"\[path cam\] stream is available and online, 1 track \(H264\)")
        cam.wait_for("PLAY ")
        with cam.lock:
            methods = [r.split(" ", 1)[0] for r in cam.requests]
            setups = [r for r in cam.requests if r.startswith("SETUP ")]
        self.assertEqual(methods[:4], ["OPTIONS", "DESCRIBE", "SETUP", "PLAY"], methods)
        self.assertEqual(len(setups), 1, setups)
        self.assertTrue(setups[0].startswith(f"SETUP rtsp://127.0.0.1:{cam.port}/cam/video "), setups[0])
        self.assertNotIn("Require:", setups[0])

    def test_rtsps_with_fingerprint(self) -> None:
        require("ffmpeg", "ffprobe", "openssl")
        tls_port, fingerprint = self.start_rtsps_camera()
        wrong = "00" * 32
        upstream = f"rtsps://127.0.0.1:{tls_port}/secure"
        srv = media_server.MediaServer(self, self.base_conf(paths={
            "pinned": {"source": upstream, "sourceFingerprint": fingerprint.upper()},
            "wrong": {"source": upstream, "sourceFingerprint": wrong},
        }), name="puller")
        srv.wait_log(READY.format("pinned"), timeout=60)
        self.assertEqual(self.probe(f"rtsp://127.0.0.1:{self.port}/pinned"), ["aac", "h264"])
        media_server.RTSPMediaServerTest.decode(self, f"rtsp://127.0.0.1:{self.port}/pinned", "tcp")
        line = srv.wait_log(r"ERR \[path wrong\] \[RTSP source\] source fingerprint does not match[^\n]*")
        self.assertTrue(line.endswith(f"source fingerprint does not match: expected {wrong}, got {fingerprint}"),
                        line)
        text = srv.text()
        self.assertNotIn("[path wrong] stream is available", text)
        self.assertIsNone(re.search(r"KeyMgmt: prot=mikey|a=key-mgmt:mikey", text))


    def tshark_fields(self, path: str, *args: str) -> list[str]:
        res = self.run_cmd(["tshark", "-n", "-r", path, "-o", "tcp.check_checksum:TRUE", "-o",
                            "udp.check_checksum:TRUE", *args], timeout=60)
        return [line for line in res.stdout.decode().splitlines() if line]

    def packet_fields(self, path: str, fields: list[str], *args: str) -> list[list[str]]:
        """The fields of every packet of a capture, read by one tshark run
        that checks the TCP and UDP checksums (an absent field is empty)."""
        lines = self.tshark_fields(path, *args, "-T", "fields", *[a for f in fields for a in ("-e", f)])
        return [line.split("\t") for line in lines]

    def test_packet_dumps(self) -> None:
        """With "dumpPackets", each pull writes a capture of its RTSP
        connection ("rtsp_source_conn") and of each UDP socket
        ("rtsp_source_packet_conn"); tshark reads the requests, the RTP and
        RTCP datagrams and finds every checksum right. An RTSPS pull's
        capture carries the session's secrets: tshark decrypts it."""
        require("ffmpeg", "gst-launch-1.0", "openssl", "tshark", "mergecap")
        cams = {name: start_gst_rtsp_server(self) for name in ("udp", "tcp")}
        paths = {name: {"source": f"rtsp://127.0.0.1:{port}/live", "rtspTransport": name}
                 for name, (_, port) in cams.items()}
        srv = media_server.MediaServer(self, self.base_conf(paths=paths, dumpPackets=True))
        for name in paths:
            srv.wait_log(READY.format(name))
        conns = glob.glob(os.path.join(self.tmp, "rtsp_source_conn_*.pcapng"))
        # RTP and RTCP of the two medias of the UDP pull.
        sockets = glob.glob(os.path.join(self.tmp, "rtsp_source_packet_conn_*.pcapng"))
        self.assertEqual(len(sockets), 4, sockets)
        srv.stop()
        self.assertEqual(len(conns), 2, conns)
        cam_ports = {port for _, port in cams.values()}
        # One tshark run reads every field the checks need from all the
        # captures, merged with an interface of their own each (in order).
        captures = conns + sockets
        merged = self.path("merged.pcapng")
        self.run_cmd(["mergecap", "-I", "none", "-w", merged, *captures])
        fields = ["frame.interface_id", "tcp.checksum.status", "udp.checksum.status", "tcp.srcport", "rtsp.method",
                  "rtsp.status", "rtp.seq"]
        args = [a for port in cam_ports for a in ("-d", f"tcp.port=={port},rtsp")] + ["-o", "rtp.heuristic_rtp:TRUE"]
        merged_rows = self.packet_fields(merged, fields, *args)
        packets = {path: [row[1:] for row in merged_rows if row[0] == str(i)] for i, path in enumerate(captures)}
        for path, rows in packets.items():
            # Only TCP in a connection's capture, only UDP in a socket's;
            # every checksum right.
            tcp = path in conns
            self.assertTrue(rows, path)
            self.assertEqual([row for row in rows if set(row[0 if tcp else 1].split(",")) != {"1"}], [], path)
            self.assertEqual([row for row in rows if row[1 if tcp else 0]], [], path)
        for path in conns:
            rows = packets[path]
            self.assertEqual(len({int(row[2]) for row in rows} & cam_ports), 1, path)
            methods = [row[3] for row in rows if row[3]]
            self.assertEqual(methods[:5], ["OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"], path)
            self.assertIn("200", [row[4] for row in rows if row[4]])
        rtp = sum(1 for path in sockets for row in packets[path] if row[5])
        self.assertGreater(rtp, 0)

        # RTSPS from a second instance: the capture decrypts.
        tls_port, fingerprint = self.start_rtsps_camera()
        puller = media_server.MediaServer(self, self.base_conf(dumpPackets=True, paths={
            "pinned": {"source": f"rtsps://127.0.0.1:{tls_port}/secure", "rtspTransport": "tcp",
                       "sourceFingerprint": fingerprint}}), name="puller")
        puller.wait_log(READY.format("pinned"), timeout=60)
        puller.stop()
        # An attempt that failed on a busy machine leaves a capture too; the
        # connection that played stayed open until the end, so its capture
        # was written last.
        captures = sorted(glob.glob(os.path.join(self.tmp, "rtsps_source_conn_*.pcapng")), key=os.path.getmtime)
        self.assertTrue(captures)
        path = captures[-1]
        # The decrypted stream holds the requests in their order.
        stream = "\n".join(self.tshark_fields(path, "-d", f"tcp.port=={tls_port},tls", "-q", "-z",
                                               "follow,tls,ascii,0"))
        requests = re.findall(r"^(OPTIONS|DESCRIBE|SETUP|PLAY) rtsps://", stream, re.M)
        self.assertEqual(requests[:5], ["OPTIONS", "DESCRIBE", "SETUP", "SETUP", "PLAY"], stream[:3000])
        for capture in captures:
            with open(capture, "rb") as f:
                self.assertNotIn(b"DESCRIBE", f.read(), capture)


if __name__ == "__main__":
    import unittest
    unittest.main()
