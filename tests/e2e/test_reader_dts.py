"""Decode times as every kind of reader of a stream writes them.

A publisher of our own sends over RTSP (interleaved on TCP) an interlaced
H.264 stream with B-frames, and then an H.265 stream with B-frames and open
GOPs, each to two paths at once, with no decode times: the server works them
out. Before the first access unit is sent, every reader is attached: the
RTMP player (tools/rtmp_client, which prints each frame's times as they
arrive), the SRT reader (srt-live-transmit into a file), the HLS muxer
(hlsAlwaysRemux, segments in hlsDirectory) and the recorder (fMP4 on one
path, MPEG-TS on the other). So every reader starts at the same access
unit, and what each one writes is fixed by the stream alone.

The times of every packet of every output (ffprobe's, or the RTMP
client's), taken relative to the first packet's presentation time, are
compared packet by packet with the table in reader_dts.json. Set
VELM_RECORD_READER_DTS to a file name to write the table instead.
"""

import glob
import json
import os
import re
import socket
import struct
import subprocess
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, program, require, tool

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "reader_dts.json")
RECORD = os.environ.get("VELM_RECORD_READER_DTS")

FPS = 25
SECONDS = 3
MAX_PAYLOAD = 1400
RTP_BASE = 0x12345678
PATHS = ["a", "b"]  # "a" is recorded as fMP4, "b" as MPEG-TS

CLIPS = {
    # Interlaced (MBAFF, top field first), two B-frames, a key frame every 12.
    "h264": (["-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-pix_fmt", "yuv420p",
              "-flags", "+ildct+ilme",
              "-x264-params", "interlaced=1:tff=1:bframes=2:keyint=12:min-keyint=12:scenecut=0:aud=1"],
             "h264_mp4toannexb", "H264"),
    # Three B-frames, open GOPs (CRA pictures with leading pictures).
    "h265": (["-c:v", "libx265", "-preset", "veryfast", "-pix_fmt", "yuv420p",
              "-x265-params", "bframes=3:keyint=12:min-keyint=12:scenecut=0:aud=1:pools=1:frame-threads=1:"
                              "log-level=error"],
             "hevc_mp4toannexb", "H265"),
}


def nal_units(data: bytes) -> list[bytes]:
    """The NAL units of an Annex B byte stream."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    out = []
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        out.append(data[s:end].rstrip(b"\x00"))
    return out


def nal_type(codec: str, nalu: bytes) -> int:
    return nalu[0] & 0x1F if codec == "h264" else (nalu[0] >> 1) & 0x3F


def is_aud(codec: str, nalu: bytes) -> bool:
    return nal_type(codec, nalu) == (9 if codec == "h264" else 35)


def is_picture(codec: str, nalu: bytes) -> bool:
    return 1 <= nal_type(codec, nalu) <= 5 if codec == "h264" else nal_type(codec, nalu) <= 31


def rtp_payloads(codec: str, nalu: bytes) -> list[bytes]:
    """One NAL unit as RTP payloads: itself, or fragmentation units (RFC
    6184 5.8 for H.264, RFC 7798 4.4.3 for H.265)."""
    if len(nalu) <= MAX_PAYLOAD:
        return [nalu]
    if codec == "h264":
        head, body = bytes([(nalu[0] & 0xE0) | 28]), nalu[1:]
        ntype = nalu[0] & 0x1F
    else:
        head, body = bytes([(nalu[0] & 0x81) | (49 << 1), nalu[1]]), nalu[2:]
        ntype = (nalu[0] >> 1) & 0x3F
    chunk = MAX_PAYLOAD - len(head) - 1
    parts = [body[i:i + chunk] for i in range(0, len(body), chunk)]
    return [head + bytes([(0x80 if i == 0 else 0) | (0x40 if i == len(parts) - 1 else 0) | ntype]) + p
            for i, p in enumerate(parts)]


class Publisher:
    """RTSP RECORD of one video track, RTP interleaved on the connection."""

    def __init__(self, url: str, encoding: str):
        u = re.match(r"rtsp://([^:/]+):(\d+)/", url)
        self.url = url
        self.sock = socket.create_connection((u.group(1), int(u.group(2))), timeout=30)
        self.cseq = 0
        self.session = ""
        self.seq = 0
        sdp = (f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=dts\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
               f"m=video 0 RTP/AVP 96\r\na=rtpmap:96 {encoding}/90000\r\n"
               + ("a=fmtp:96 packetization-mode=1\r\n" if encoding == "H264" else "")
               + "a=control:trackID=0\r\n").encode()
        self.request("ANNOUNCE", url, {"Content-Type": "application/sdp"}, sdp)
        headers = self.request("SETUP", url + "/trackID=0",
                               {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"})
        self.session = headers["session"].split(";")[0]
        self.request("RECORD", url, {"Range": "npt=0.000-"})

    def request(self, method: str, url: str, headers: dict, body: bytes = b"") -> dict:
        self.send_request(method, url, headers, body)
        return self.response(method)

    def send_request(self, method: str, url: str, headers: dict, body: bytes = b"") -> None:
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}"]
        if self.session:
            lines.append(f"Session: {self.session}")
        lines += [f"{k}: {v}" for k, v in headers.items()]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def response(self, method: str) -> dict:
        raw = b""
        while True:
            # Interleaved frames the server sends meanwhile (its RTCP
            # receiver reports) are passed over.
            while raw.startswith(b"$") and len(raw) >= 4 and len(raw) >= 4 + struct.unpack(">H", raw[2:4])[0]:
                raw = raw[4 + struct.unpack(">H", raw[2:4])[0]:]
            if raw and not raw.startswith(b"$") and b"\r\n\r\n" in raw:
                break
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"{method}: connection closed")
            raw += chunk
        head = raw.split(b"\r\n\r\n", 1)[0].decode()
        status = head.split("\r\n")[0]
        if " 200 " not in status:
            raise AssertionError(f"{method}: {status}")
        out = {}
        for line in head.split("\r\n")[1:]:
            k, _, v = line.partition(":")
            out[k.strip().lower()] = v.strip()
        return out

    def send(self, codec: str, au: list[bytes], pts: int) -> None:
        payloads = [p for n in au for p in rtp_payloads(codec, n)]
        frames = b""
        for i, p in enumerate(payloads):
            marker = 0x80 if i == len(payloads) - 1 else 0
            rtp = struct.pack(">BBHII", 0x80, marker | 96, self.seq & 0xFFFF, (RTP_BASE + pts) & 0xFFFFFFFF,
                              0x0BADCAFE) + p
            self.seq += 1
            frames += struct.pack(">cBH", b"$", 0, len(rtp)) + rtp
        self.sock.sendall(frames)

    def keep_alive(self) -> None:
        """What a publisher that sends nothing for a while sends so that the
        server does not end its session for silence (RFC 2326, 10.8)."""
        self.request("GET_PARAMETER", self.url, {})


def close_all(pubs: list) -> None:
    """Ends the publishers at once: one that waited, silent, for another's
    end (on a busy machine, with its readers, seconds) could outlast the
    server's read time-out."""
    for pub in pubs:
        pub.send_request("TEARDOWN", pub.url, {})
    for pub in pubs:
        pub.response("TEARDOWN")
        pub.sock.close()


def packets_of(ffprobe_csv: str) -> list[list]:
    """[pts, dts, key] of each packet of ffprobe's CSV lines "pts,dts,flags"."""
    out = []
    for line in ffprobe_csv.splitlines():
        if not line:
            continue  # the side data of the packet before (MPEG-TS)
        pts, dts, flags = line.split(",")[:3]
        out.append([int(pts), int(dts), "K" in flags])
    return out


def relative(packets: list[list]) -> list[list]:
    """Times relative to the first packet's presentation time."""
    origin = packets[0][0]
    return [[p - origin, d - origin, k] for p, d, k in packets]


class ReaderDTSTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("ffmpeg", "ffprobe", "srt-live-transmit")

    def clip(self, codec: str) -> list[tuple[list[bytes], int]]:
        """The access units of the clip (without their delimiters) with their
        presentation times at 90 kHz, in decode order."""
        args, bsf, _ = CLIPS[codec]
        mp4, es = self.path(f"{codec}.mp4"), self.path(f"{codec}.es")
        self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={FPS}", "-t", str(SECONDS), *args,
                    "-video_track_timescale", "90000", mp4)
        self.ffmpeg("-i", mp4, "-c", "copy", "-bsf:v", bsf, "-f", codec.replace("h265", "hevc"), es)
        pts = [p for p, _, _ in packets_of(self.run_cmd(
            ["ffprobe", "-v", "error", "-show_entries", "packet=pts,dts,flags", "-of", "csv=p=0", mp4]).stdout.decode())]
        aus: list[list[bytes]] = []
        with open(es, "rb") as f:
            # A delimiter begins each access unit but the first (which the
            # parameter sets precede).
            for n in nal_units(f.read()):
                if not aus or (is_aud(codec, n) and any(is_picture(codec, m) for m in aus[-1])):
                    aus.append([])
                if not is_aud(codec, n):
                    aus[-1].append(n)
        self.assertEqual(len(aus), len(pts))
        return list(zip(aus, pts))

    def serve(self, codec: str) -> tuple[ServerProcess, dict]:
        ports = {"rtsp": free_port(), "rtmp": free_port(), "srt": free_port("udp"), "hls": free_port()}
        self.hls_dir, self.rec_dir = self.path(f"hls_{codec}"), self.path(f"rec_{codec}")
        os.makedirs(self.hls_dir)
        # HLS: MPEG-TS segments for H.264 (the variant's own path for it),
        # fMP4 for H.265 (which MPEG-TS segments do not carry).
        variant = "mpegts" if codec == "h264" else "fmp4"
        paths = "".join(f"""\
  {p}:
    record: yes
    recordPath: {self.rec_dir}/%path/%Y-%m-%d_%H-%M-%S-%f
    recordFormat: {"fmp4" if p == "a" else "mpegts"}
    recordSegmentDuration: 1h
""" for p in PATHS)
        conf = (QUIET_CONF
                .replace("rtsp: no", f"rtsp: yes\nrtspAddress: 127.0.0.1:{ports['rtsp']}\nrtspTransports: [tcp]")
                .replace("rtmp: no", f"rtmp: yes\nrtmpAddress: 127.0.0.1:{ports['rtmp']}")
                .replace("srt: no", f"srt: yes\nsrtAddress: 127.0.0.1:{ports['srt']}")
                .replace("hls: no", f"hls: yes\nhlsAddress: 127.0.0.1:{ports['hls']}\nhlsAlwaysRemux: yes\n"
                                    f"hlsVariant: {variant}\nhlsSegmentDuration: 200ms\nhlsSegmentCount: 20\n"
                                    f"hlsDirectory: {self.hls_dir}")
                + "paths:\n" + paths)
        conf_path = self.path(f"{codec}.yml")
        with open(conf_path, "w", encoding="utf-8") as f:
            f.write(conf)
        srv = ServerProcess(self, [program(), conf_path])
        srv.wait_line("[RTSP] started with listener")
        srv.wait_line("[SRT] started with listener")
        return srv, ports

    def hls_packets(self, last_pts: int, pubs: list) -> list[list]:
        """The packets of the HLS segments of path "a" once they reach the
        last presentation time (the muxer's last segment ends at the next
        key frame, which the publisher sends after the clip). The
        publishers, silent meanwhile, keep their sessions alive: on a busy
        machine this can last longer than the server's read time-out."""
        folder = os.path.join(self.hls_dir, "a")
        deadline = time.monotonic() + 60
        while True:
            for pub in pubs:
                pub.keep_alive()
            media = [p for p in glob.glob(os.path.join(folder, "*.m3u8")) if "#EXTINF" in open(p).read()]
            if media:
                text = open(media[0]).read()
                uris = [line for line in text.splitlines() if line and not line.startswith("#")]
                init = re.search(r'#EXT-X-MAP:URI="([^"]+)"', text)
                data = b"".join(open(os.path.join(folder, u), "rb").read()
                                for u in ([init.group(1)] if init else []) + uris)
                whole = self.path("hls_whole")
                with open(whole, "wb") as f:
                    f.write(data)
                pkts = packets_of(self.run_cmd(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                                "packet=pts,dts,flags", "-of", "csv=p=0", whole]).stdout.decode())
                if pkts and max(p for p, _, _ in pkts) - pkts[0][0] >= last_pts:
                    return pkts
            self.assertLess(time.monotonic(), deadline, "the HLS segments did not reach the end of the clip")
            time.sleep(0.1)

    def run_codec(self, codec: str) -> dict:
        aus = self.clip(codec)
        srv, ports = self.serve(codec)
        pubs = [Publisher(f"rtsp://127.0.0.1:{ports['rtsp']}/{p}", CLIPS[codec][2]) for p in PATHS]
        for p in PATHS:
            srv.wait_line(f"[path {p}] [recorder] recording 1 track")
        srv.wait_line("[HLS] [muxer a] is converting into HLS")
        rtmp = self.start([tool("rtmp_client"), "play", f"rtmp://127.0.0.1:{ports['rtmp']}/a", "20000"])
        self.assertEqual(json.loads(rtmp.stdout.readline()), {"connected": True})
        srt_out = self.path(f"{codec}.srt.ts")
        srt = self.start(["sh", "-c", 'exec srt-live-transmit -q -a:no "$0" file://con > "$1"',
                          f"srt://127.0.0.1:{ports['srt']}?streamid=read:a", srt_out])
        srv.wait_line("[RTMP] [conn")
        srv.wait_line("is reading from path 'a'", count=2)

        # The server's times count from the first packet it gets: a picture
        # that no reader starts with, a second before the clip, so that no
        # decode time is below zero (RTMP carries them unsigned).
        for pub in pubs:
            pub.send(codec, aus[1][0], 0)
        first = aus[0][1]
        start = time.monotonic()
        for i, (au, pts) in enumerate(aus):
            # Paced as the clip plays, at most one frame ahead.
            ahead = (min(pts for _, pts in aus[i:]) - first) / 90000 - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
            for pub in pubs:
                pub.send(codec, au, pts - first + 90000)
        # The first access unit once more, a second later: the last HLS
        # segment is long enough to end there.
        last = max(pts for _, pts in aus) - first
        for pub in pubs:
            pub.send(codec, aus[0][0], last + 2 * 90000)
        hls = self.hls_packets(last, pubs)
        close_all(pubs)
        srv.wait_line("recording stopped", count=2)

        out = {}
        rtmp_out, _ = rtmp.communicate(timeout=60)
        lines = [json.loads(line) for line in rtmp_out.decode().splitlines()[1:]]
        # RTMP times are 32-bit milliseconds: a first DTS below zero comes
        # as one just below 2^32.
        def ms(t: float) -> int:
            return round(t) - (1 << 32 if t >= 1 << 31 else 0)

        out["rtmp"] = relative([[ms(f["pts"]), ms(f["dts"]), False] for f in lines if "track" in f])
        srt.wait(timeout=60)

        def probe(path: str) -> list[list]:
            return relative(packets_of(self.run_cmd(
                ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,flags",
                 "-of", "csv=p=0", path]).stdout.decode()))

        out["srt"] = probe(srt_out)
        out["hls"] = relative(hls)
        for p, name in (("a", "recorded fmp4"), ("b", "recorded mpegts")):
            files = sorted(glob.glob(os.path.join(self.rec_dir, p, "*")))
            self.assertEqual(len(files), 1, files)
            out[name] = probe(files[0])
        return out

    def test_decode_times_of_every_reader(self) -> None:
        got = {codec: self.run_codec(codec) for codec in CLIPS}
        if RECORD:
            with open(RECORD, "w", encoding="utf-8") as f:
                f.write("{\n" + ",\n".join(
                    f'  "{codec}": {{\n' + ",\n".join(f'    "{name}": {json.dumps(p, separators=(",", ":"))}'
                                                      for name, p in outputs.items()) + "\n  }"
                    for codec, outputs in got.items()) + "\n}\n")
            return
        with open(TABLE, encoding="utf-8") as f:
            want = json.load(f)
        for codec, outputs in want.items():
            for name, packets in outputs.items():
                with self.subTest(codec=codec, output=name):
                    have = got[codec][name]
                    for i, (w, h) in enumerate(zip(packets, have)):
                        self.assertEqual(h, w, f"packet {i} of {len(packets)}")
                    self.assertEqual(len(have), len(packets))
