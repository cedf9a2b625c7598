"""MPEG-TS carried in RTSP, against real peers, with the program started
from a YAML file: GStreamer publishes H.264 in MPEG-TS with rtspclientsink;
with "rtspDemuxMpegts" on the path offers the H.264 track (ffprobe and the
DESCRIBE answer show it), with it off the path carries the MPEG-TS track
as it came. A scripted publisher in demux mode gets its PAUSE refused, its
payloads that are not whole TS packets counted as decode errors while the
stream goes on, and a transport stream without a track that a path can
carry ends its session with "demux error: ...". Paths pull GStreamer's RTSP
server serving MPEG-TS over RTP: with the setting on they become ready
with the H.264 track once the demuxer has found it."""

import json
import re
import socket
import struct
import subprocess

from gst_rtsp_server import start_gst_rtsp_server
from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, free_udp_pair, program, require


def conf_text(settings: dict) -> str:
    """The quiet configuration with RTSP on and `settings` on top (JSON is
    YAML)."""
    quiet = {}
    for line in QUIET_CONF.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        quiet[key] = {"no": False, "yes": True}.get(value, value)
    return json.dumps({**quiet, "rtsp": True, "logLevel": "debug", **settings})


class ScriptedPublisher:
    """An RTSP publisher of one MPEG-TS track over interleaved TCP, written
    request by request."""

    SDP = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ts\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 33\r\na=rtpmap:33 MP2T/90000\r\na=control:trackID=0\r\n")

    def __init__(self, test: E2ETestCase, port: int, path: str) -> None:
        self.test = test
        self.url = f"rtsp://127.0.0.1:{port}/{path}"
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        test.addCleanup(self.sock.close)
        self.buf = b""
        self.cseq = 0
        self.seq = 0
        self.session = ""

    def request(self, method: str, url: str, headers: str = "", body: str = "") -> tuple[int, str]:
        """Sends a request; returns the status and the head of the answer,
        skipping the interleaved frames (RTCP reports) that come before."""
        self.cseq += 1
        if self.session:
            headers += f"Session: {self.session}\r\n"
        if body:
            headers += f"Content-Type: application/sdp\r\nContent-Length: {len(body)}\r\n"
        self.sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {self.cseq}\r\n{headers}\r\n{body}".encode())
        while True:
            while len(self.buf) < 4:
                self.read()
            if self.buf[:1] == b"$":
                size = struct.unpack(">H", self.buf[2:4])[0]
                while len(self.buf) < 4 + size:
                    self.read()
                self.buf = self.buf[4 + size:]
                continue
            while b"\r\n\r\n" not in self.buf:
                self.read()
            head, _, self.buf = self.buf.partition(b"\r\n\r\n")
            text = head.decode(errors="replace")
            m = re.search(r"Content-Length: (\d+)", text)
            if m:
                while len(self.buf) < int(m.group(1)):
                    self.read()
                self.buf = self.buf[int(m.group(1)):]
            return int(text.split(" ")[1]), text

    def read(self) -> None:
        data = self.sock.recv(65536)
        self.test.assertTrue(data, "the server closed the connection")
        self.buf += data

    def record(self) -> None:
        status, _ = self.request("ANNOUNCE", self.url, body=self.SDP)
        self.test.assertEqual(status, 200)
        status, head = self.request("SETUP", f"{self.url}/trackID=0",
                                    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n")
        self.test.assertEqual(status, 200, head)
        self.session = re.search(r"Session: ([^;\r\n]+)", head).group(1)
        status, head = self.request("RECORD", self.url, "Range: npt=0.000-\r\n")
        self.test.assertEqual(status, 200, head)

    def send(self, payload: bytes) -> None:
        """One RTP packet of payload type 33 on the interleaved channel 0."""
        rtp = struct.pack(">BBHII", 0x80, 33, self.seq & 0xFFFF, self.seq * 3000, 0x1234ABCD) + payload
        self.seq += 1
        self.sock.sendall(b"$\x00" + struct.pack(">H", len(rtp)) + rtp)

    def send_ts(self, ts: bytes) -> None:
        """The transport stream in RTP packets of seven TS packets."""
        for off in range(0, len(ts), 7 * 188):
            self.send(ts[off:off + 7 * 188])


# GStreamer's RTSP server with H.264 in MPEG-TS over RTP (RFC 2250).
TS_LAUNCH = ("( videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 "
             "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! h264parse ! mpegtsmux "
             "! rtpmp2tpay name=pay0 pt=33 )")


class RTSPDemuxMPEGTSTest(E2ETestCase):
    def serve(self, paths: dict | None = None) -> ServerProcess:
        self.port = free_port()
        rtp = free_udp_pair()
        conf = self.path("conf.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(conf_text({
                "rtspAddress": f"127.0.0.1:{self.port}",
                "rtpAddress": f"127.0.0.1:{rtp}",
                "rtcpAddress": f"127.0.0.1:{rtp + 1}",
                "rtspTransports": ["udp", "tcp"],
                "readTimeout": "10s",
                "writeTimeout": "10s",
                "paths": paths or {"ts": {"rtspDemuxMpegts": True}, "raw": {"rtspDemuxMpegts": False}},
            }))
        srv = ServerProcess(self, [program(), conf])
        srv.wait_line("[RTSP] started with listeners on ")
        return srv

    def describe(self, path: str) -> str:
        """The SDP of the path's DESCRIBE answer."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(f"DESCRIBE rtsp://127.0.0.1:{self.port}/{path} RTSP/1.0\r\nCSeq: 1\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            need = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            while len(body) < need:
                chunk = s.recv(65536)
                self.assertTrue(chunk)
                body += chunk
            return body.decode()

    def probe(self, path: str) -> list[str]:
        res = self.run_cmd(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                            "stream=codec_name", "-of", "json", f"rtsp://127.0.0.1:{self.port}/{path}"], timeout=60)
        return sorted(s["codec_name"] for s in json.loads(res.stdout)["streams"])

    def test_gstreamer_publisher(self) -> None:
        require("gst-launch-1.0", "ffprobe")
        res = self.run_cmd(["gst-inspect-1.0", "rtspclientsink"], check=False)
        if res.returncode != 0:
            self.skipTest("rtspclientsink (gstreamer1.0-rtsp) is not installed")
        srv = self.serve()
        cases = [
            # path, the path's tracks, ffprobe's codecs, the rtpmap of the DESCRIBE answer
            ("ts", "1 track (H264)", ["h264"], "H264/90000"),
            ("raw", "1 track (MPEG-TS)", None, "MP2T/90000"),
        ]
        for path, tracks, codecs, rtpmap in cases:
            with self.subTest(path=path):
                pub = self.start([
                    "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                    "video/x-raw,width=320,height=240,framerate=25/1", "!", "x264enc", "tune=zerolatency",
                    "speed-preset=ultrafast", "key-int-max=25", "!", "h264parse", "!", "mpegtsmux", "!",
                    "rtspclientsink", f"location=rtsp://127.0.0.1:{self.port}/{path}", "protocols=tcp"])
                srv.wait_line(f"[path {path}] stream is available and online, {tracks}")
                sdp = self.describe(path)
                self.assertIn(rtpmap, sdp)
                if codecs is not None:
                    self.assertNotIn("MP2T", sdp)
                    self.assertEqual(self.probe(path), codecs)
                pub.terminate()
                pub.wait(timeout=30)
        text = srv.text()
        self.assertEqual(text.count("MPEG-TS demux mode enabled, starting demuxer..."), 1)
        self.assertNotIn("demux error", text)

    def test_scripted_publisher(self) -> None:
        require("ffmpeg")
        # A stream with a track that paths carry (H.264), and one with only a
        # track they do not (E-AC-3).
        good = self.path("good.ts")
        self.ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-g", "25", "-f", "mpegts", good)
        bad = self.path("bad.ts")
        self.ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-c:a", "eac3",
                    "-f", "mpegts", bad)
        srv = self.serve()

        pub = ScriptedPublisher(self, self.port, "ts")
        pub.record()
        srv.wait_line("MPEG-TS demux mode enabled, starting demuxer...")
        with open(good, "rb") as f:
            ts = f.read()
        half = len(ts) // 188 // 2 * 188
        pub.send_ts(ts[:half])
        pub.send(bytes([0x47]) + bytes(199))
        pub.send_ts(ts[half:])
        srv.wait_line("[path ts] stream is available and online, 1 track (H264)")
        srv.wait_line("decode error: payload length 200 is not a multiple of 188")
        status, head = pub.request("PAUSE", pub.url)
        self.assertEqual(status, 400, head)
        srv.wait_line("] destroyed: ")

        pub = ScriptedPublisher(self, self.port, "ts")
        pub.record()
        with open(bad, "rb") as f:
            pub.send_ts(f.read())
        line = srv.wait_line("] demux error: ")
        self.assertIn("failed to map MPEG-TS to stream: the stream doesn't contain any supported codec", line)
        srv.wait_line("] destroyed: ", count=2)
        self.assertNotIn("[path ts] stream is available and online", srv.text().split("demux error")[-1])

    def test_pulled_source(self) -> None:
        require("gst-launch-1.0", "ffprobe")
        # One camera per path: GStreamer's server may refuse a client that
        # sets up its shared media while another one does.
        cams = {name: start_gst_rtsp_server(self, "--launch", TS_LAUNCH) for name in ("demuxed", "plain")}
        srv = self.serve({
            "demuxed": {"source": f"rtsp://127.0.0.1:{cams['demuxed'][1]}/live", "rtspDemuxMpegts": True,
                        "rtspTransport": "tcp"},
            "plain": {"source": f"rtsp://127.0.0.1:{cams['plain'][1]}/live", "rtspTransport": "tcp"},
        })
        srv.wait_line("[path demuxed] stream is available and online, 1 track (H264)")
        srv.wait_line("[path plain] stream is available and online, 1 track (MPEG-TS)")
        sdp = self.describe("demuxed")
        self.assertIn("H264/90000", sdp)
        self.assertNotIn("MP2T", sdp)
        self.assertEqual(self.probe("demuxed"), ["h264"])
        self.assertIn("MP2T/90000", self.describe("plain"))
        text = srv.text()
        # Ready only once the demuxer found the tracks: after PLAY, and never
        # with the MPEG-TS track.
        enabled = text.index("[path demuxed] [RTSP source] MPEG-TS demux mode enabled")
        play = text.index("[path demuxed] [RTSP source] [c->s] PLAY ")
        ready = text.index("[path demuxed] stream is available and online")
        self.assertLess(enabled, play)
        self.assertLess(play, ready)
        self.assertNotIn("[path demuxed] stream is available and online, 1 track (MPEG-TS)", text)
        self.assertNotIn("[path plain] [RTSP source] MPEG-TS demux mode enabled", text)
        self.assertNotIn("demuxer error", text)
        # A camera that goes away ends the attempt (the demuxer, left
        # without input, is closed with the client) and the source tries
        # again.
        cams["demuxed"][0].terminate()
        cams["demuxed"][0].wait(timeout=30)
        srv.wait_line("ERR [path demuxed] [RTSP source] ")
        srv.wait_line("[path demuxed] [RTSP source] connecting", count=2)
