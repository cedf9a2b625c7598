#!/usr/bin/env python3
"""Time one RTSP relay hop of the server adds: publisher -> server -> reader.

The tool publishes over RTSP RECORD (interleaved on TCP) a video-like feed:
FPS bursts a second of PACKETS RTP packets of SIZE bytes each (by default
30 x 14 x 1200 B, about 4 Mbit/s), the last packet of a burst with the
marker bit. Every packet carries its send time (CLOCK_REALTIME, ns, taken
with time.time_ns() as the packet is handed to the socket) in its first 8
payload bytes after a 4-byte tag. The same process plays the path over RTSP
PLAY (interleaved on TCP) while N light readers (rtspread of
../shared/peers-bench) play the same path, and takes two times of every
packet it gets:

  kernel  the time the kernel stamped on the bytes that completed the packet
          (SO_TIMESTAMPNS on the timed reader's socket, read with recvmsg;
          for TCP Linux gives the stamp of the last segment a read took).
          On loopback a segment is stamped as it is delivered to the
          reader's socket, which is done by the server's send call itself
          (unless the kernel defers that work under load), before the reader
          is woken: kernel - send is the hop of the server (its read of the
          publisher, its fan-out, its waits for a CPU, its send), not the
          timed reader's wait to run. Every packet a read completes gets
          that read's stamp, also those whose bytes came with an earlier
          segment of the same read: a packet is never stamped before its
          last byte came, so the figure errs high, never low.
  user    the time the reader had the packet in hand (time.time_ns() once it
          was parsed, as earlier versions of the tool took it): the hop plus
          the timed process's own wake-up and wait for a CPU, which under a
          burst to hundreds of readers shares the cores with the server and
          the light readers.

The send time (taken in the publisher's process) and both receive times
are CLOCK_REALTIME, the clock of the kernel's socket stamps, so no offset is
needed; a step of the wall clock during a run would shift the packets in
flight (a step back can show as kernel_min_ms below zero), its slew (parts
per million) does not matter. It prints one JSON line per N and server: p50 / p99 / max
of both figures (kernel_* is the headline), the p50 / p99 of user - kernel
(the timed process's own lag), the load average; then a table of them on
stderr.

    python3 bench/rtsp_hop_latency_bench.py [--program build/release/app/velmlive] [--n 0,500] [--seconds 20]
    python3 bench/rtsp_hop_latency_bench.py --peer gst [--n 0,500]

With --peer gst, GStreamer's RTSP server (gst_relay.py of ../shared/peers-bench:
RECORD into /in, PLAY of /out) is measured in the same invocation, each N
on ours and then on it. Its relay depayloads and payloads again, so the feed
is then real H.264 + AAC (--feed h264, from the harness's input.mp4 through
ffmpeg): every access unit begins with a SEI NAL unit (user data) that
carries the send time (the same clock, in hex), which both servers pass on,
and the hop is timed on it. --feed h264 alone uses that feed with our
server only.

--position says where the timed reader is among the readers: first (it
plays before the light readers come: the first a packet is handed to) or
last (it plays once they all have video). GStreamer's relay refuses light
readers that come after the timed one, so with --peer it is last.

--dump DUMP writes 'sequence-number sent-ns user-ns kernel-ns' (all
CLOCK_REALTIME; kernel-ns is - if the read had no stamp) of every timed
packet to DUMP.<n> (DUMP.gst.<n> for GStreamer).

The server runs from a YAML file with RTSP alone on 127.0.0.1 (or, with
--url, one already running is used). Everything stays on loopback; every
process started is stopped at the end. The publisher runs in a process of
its own so that the reader's waits do not delay its sends.
"""

import argparse
import collections
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import QUIET_CONF, free_port, free_udp_pair  # noqa: E402

MAGIC = b"VHOP"
SEI_UUID = b"VELM-HOP-BENCH-T"  # 16 bytes, none zero: no emulation prevention needed
PER_READER_PROCESS = 125
MAX_READERS = 500
MAX_NAL_PAYLOAD = 1400
# Linux: receive times of the bytes a read takes, as a struct timespec
# (64-bit fields on the 64-bit ABIs this runs on).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
SCM_TIMESTAMPNS = SO_TIMESTAMPNS

# ../shared beside the checkout (or beside the folder of a work tree).
PEERS_BENCH = next((p / "shared" / "peers-bench" for p in (ROOT.parent, ROOT.parent.parent)
                    if (p / "shared" / "peers-bench" / "gst_relay.py").exists()),
                   ROOT.parent / "shared" / "peers-bench")
GST_PYTHON = "/usr/bin/python3"  # the interpreter python3-gi is installed for
AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350]


class H264Feed:
    """Access units of H.264 and frames of AAC taken from an MP4 file by ffmpeg."""

    def __init__(self, mp4: pathlib.Path, work: pathlib.Path):
        video, audio = work / "feed.h264", work / "feed.adts"
        for args, out in ((["-map", "0:v:0", "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264"], video),
                          (["-map", "0:a:0", "-c", "copy", "-f", "adts"], audio)):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(mp4), *args, str(out)], check=True)
        self.units = self._access_units(video.read_bytes())
        self.sps = next(n for u in self.units for n in u if n[0] & 0x1F == 7)
        self.pps = next(n for u in self.units for n in u if n[0] & 0x1F == 8)
        self.frames, self.rate, self.config = self._adts(audio.read_bytes())

    @staticmethod
    def _nal_units(data: bytes) -> list[bytes]:
        out, i, start = [], 0, -1
        while True:
            j = data.find(b"\x00\x00\x01", i)
            if j < 0:
                if start >= 0:
                    out.append(data[start:].rstrip(b"\x00"))
                return [n for n in out if n]
            if start >= 0:
                out.append(data[start:j].rstrip(b"\x00"))
            start = i = j + 3

    @classmethod
    def _access_units(cls, data: bytes) -> list[list[bytes]]:
        units: list[list[bytes]] = []
        cur: list[bytes] = []
        has_slice = False
        for n in cls._nal_units(data):
            t = n[0] & 0x1F
            # A new unit: a delimiter, parameter sets or SEI after a slice, or
            # a slice whose first macroblock is 0 (first bit of its header).
            starts = has_slice and (t in (6, 7, 8, 9) or (t in (1, 5) and len(n) > 1 and n[1] & 0x80))
            if starts:
                units.append(cur)
                cur, has_slice = [], False
            if t == 9:
                continue
            cur.append(n)
            has_slice = has_slice or t in (1, 5)
        if cur and has_slice:
            units.append(cur)
        return units

    @staticmethod
    def _adts(data: bytes) -> tuple[list[bytes], int, str]:
        frames, i, rate, config = [], 0, 48000, ""
        while i + 7 <= len(data):
            if data[i] != 0xFF or data[i + 1] & 0xF0 != 0xF0:
                raise SystemExit("the ADTS stream lost its sync")
            head = 7 if data[i + 1] & 1 else 9
            length = ((data[i + 3] & 3) << 11) | (data[i + 4] << 3) | (data[i + 5] >> 5)
            if not config:
                obj = (data[i + 2] >> 6) + 1
                sfi = (data[i + 2] >> 2) & 0xF
                ch = ((data[i + 2] & 1) << 2) | (data[i + 3] >> 6)
                rate = AAC_RATES[sfi]
                config = f"{(obj << 11) | (sfi << 7) | (ch << 3):04x}"
                channels = ch
            frames.append(data[i + head:i + length])
            i += length
        return frames, rate, config + f"/{channels}"

    def sdp(self) -> bytes:
        import base64
        sprop = base64.b64encode(self.sps).decode() + "," + base64.b64encode(self.pps).decode()
        config, channels = self.config.split("/")
        return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                f"a=fmtp:96 packetization-mode=1; profile-level-id={self.sps[1:4].hex()}; sprop-parameter-sets={sprop}\r\n"
                "a=control:trackID=0\r\n"
                f"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/{self.rate}/{channels}\r\n"
                "a=fmtp:97 profile-level-id=1; mode=AAC-hbr; sizelength=13; indexlength=3; indexdeltalength=3; "
                f"config={config}\r\na=control:trackID=1\r\n").encode()

    @staticmethod
    def sei(now_ns: int) -> bytes:
        """A SEI NAL unit of user data (payload type 5) with the send time in hex."""
        body = SEI_UUID + f"{now_ns:016x}".encode()
        return bytes([0x06, 5, len(body)]) + body + b"\x80"

    @staticmethod
    def packets(nal: bytes) -> list[bytes]:
        """RTP payloads of a NAL unit: itself, or FU-A fragments."""
        if len(nal) <= MAX_NAL_PAYLOAD:
            return [nal]
        out, body, step = [], nal[1:], MAX_NAL_PAYLOAD - 2
        for i in range(0, len(body), step):
            fu_header = (0x80 if i == 0 else 0) | (0x40 if i + step >= len(body) else 0) | (nal[0] & 0x1F)
            out.append(bytes([(nal[0] & 0xE0) | 28, fu_header]) + body[i:i + step])
        return out


def loopback_url(url: str) -> urllib.parse.SplitResult:
    u = urllib.parse.urlsplit(url)
    if u.scheme != "rtsp" or u.hostname not in ("127.0.0.1", "localhost"):
        raise SystemExit("only rtsp://127.0.0.1 URLs are used")
    return u


class RTSPConn:
    """A minimal RTSP/TCP client: requests, responses, interleaved frames.

    With stamps, the kernel's receive time of every read is kept, and
    frame_kernel_ns is that of the read that completed the last frame
    read_frame returned (None if the kernel gave that read no time)."""

    def __init__(self, url: str, timeout: float = 10.0, stamps: bool = False):
        u = loopback_url(url)
        self.url = url
        self.sock = socket.create_connection(("127.0.0.1", u.port or 554), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.stamps = stamps
        if stamps:
            # Before the server sends anything: every segment is stamped.
            self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.buf = bytearray()
        self.taken = 0  # bytes of the stream dropped from the front of buf
        # (stream offset after the read, its kernel time) of reads whose
        # bytes are still in buf.
        self.reads: collections.deque[tuple[int, int | None]] = collections.deque()
        self.frame_kernel_ns: int | None = None
        self.cseq = 0
        self.session = None

    def _fill(self) -> None:
        chunk, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16) if self.stamps else 0)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        kernel_ns = None
        for level, kind, data in anc:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS and len(data) >= 16:
                sec, nsec = struct.unpack("@qq", data[:16])
                kernel_ns = sec * 1_000_000_000 + nsec
        self.buf += chunk
        self.reads.append((self.taken + len(self.buf), kernel_ns))

    def _take(self, n: int) -> None:
        """Drops the first n bytes of buf, and the reads wholly before them."""
        del self.buf[:n]
        self.taken += n
        while self.reads and self.reads[0][0] <= self.taken:
            self.reads.popleft()

    def request(self, method: str, url: str, headers: dict | None = None, body: bytes = b"") -> tuple[int, dict, bytes]:
        self.cseq += 1
        lines = [f"{method} {url} RTSP/1.0", f"CSeq: {self.cseq}", "User-Agent: velm-hop-bench"]
        if self.session:
            lines.append(f"Session: {self.session}")
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        while True:
            while len(self.buf) < 4:
                self._fill()
            if self.buf[0] == 0x24:  # an interleaved frame before the answer
                self.read_frame()
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buf) > 65536:
                    raise ValueError("response header too long")
                self._fill()
                continue
            head = self.buf[:end].decode(errors="replace").split("\r\n")
            hdrs = {}
            for line in head[1:]:
                k, _, v = line.partition(":")
                hdrs[k.strip().lower()] = v.strip()
            n = int(hdrs.get("content-length", "0"))
            if n > 65536:
                raise ValueError("response body too long")
            while len(self.buf) < end + 4 + n:
                self._fill()
            body = bytes(self.buf[end + 4:end + 4 + n])
            self._take(end + 4 + n)
            status = int(head[0].split()[1])
            if "session" in hdrs:
                self.session = hdrs["session"].split(";")[0]
            return status, hdrs, body

    def read_frame(self) -> tuple[int, bytes]:
        while True:
            while len(self.buf) < 4:
                self._fill()
            if self.buf[0] != 0x24:
                # A request or response of the server between frames: skip it.
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    self._fill()
                    continue
                self._take(end + 4)
                continue
            ch = self.buf[1]
            n = (self.buf[2] << 8) | self.buf[3]
            while len(self.buf) < 4 + n:
                self._fill()
            data = bytes(self.buf[4:4 + n])
            # The first read that reaches the frame's end completed it.
            done = self.taken + 4 + n
            while self.reads and self.reads[0][0] < done:
                self.reads.popleft()
            self.frame_kernel_ns = self.reads[0][1] if self.reads else None
            self._take(4 + n)
            return ch, data


def rtp_payload(pkt: bytes) -> bytes:
    if len(pkt) < 12:
        return b""
    cc = pkt[0] & 0x0F
    off = 12 + 4 * cc
    if pkt[0] & 0x10 and len(pkt) >= off + 4:
        off += 4 + 4 * struct.unpack("!H", pkt[off + 2:off + 4])[0]
    return pkt[off:]


def rtp_frame(channel: int, pt: int, seq: int, ts: int, ssrc: int, marker: bool, payload: bytes) -> bytes:
    """An RTP packet framed for the interleaved channel `channel`."""
    body = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc) + payload
    return struct.pack("!BBH", 0x24, channel, len(body)) + body


def start_recording(url: str, sdp: bytes, tracks: int) -> RTSPConn | None:
    """ANNOUNCE, SETUP of tracks trackID=0.. on interleaved channels 0-1,
    2-3, ..., RECORD; None (with the refusal on stderr) if one fails."""
    c = RTSPConn(url)
    steps = [("ANNOUNCE", url, {"Content-Type": "application/sdp"}, sdp)]
    for t in range(tracks):
        steps.append(("SETUP", f"{url}/trackID={t}",
                      {"Transport": f"RTP/AVP/TCP;unicast;interleaved={2 * t}-{2 * t + 1};mode=record"}, b""))
    steps.append(("RECORD", url, {"Range": "npt=0.000-"}, b""))
    for method, target, headers, body in steps:
        st, _, _ = c.request(method, target, headers, body)
        if st != 200:
            print(f"publisher: {method} {st}", file=sys.stderr)
            c.sock.close()
            return None
    c.sock.settimeout(None)
    return c


def publish(url: str, fps: int, packets: int, size: int, seconds: float) -> int:
    """The publisher process: ANNOUNCE, SETUP, RECORD, then the feed."""
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 x-velm-hop/90000\r\na=control:trackID=0\r\n").encode()
    c = start_recording(url, sdp, 1)
    if c is None:
        return 1
    seq = 0
    ssrc = 0x1234ABCD
    pad = bytes(max(0, size - 12 - 12))
    period = 1.0 / fps
    start = time.monotonic()
    k = 0
    while time.monotonic() - start < seconds:
        ts = int(k * 90000 / fps) & 0xFFFFFFFF
        out = bytearray()
        for i in range(packets):
            payload = MAGIC + struct.pack("!Q", time.time_ns()) + pad
            out += rtp_frame(0, 96, seq, ts, ssrc, i == packets - 1, payload)
            seq += 1
            # Each packet leaves at its own time, as a camera's would.
            c.sock.sendall(out)
            out.clear()
        k += 1
        wait = start + k * period - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    c.sock.close()
    return 0


def publish_h264(url: str, feed_dir: str, fps: int, seconds: float) -> int:
    """The publisher process with the H.264 + AAC feed: each access unit and
    audio frame leaves at its own time, a SEI with the send time first."""
    import pickle
    with open(pathlib.Path(feed_dir) / "feed.pickle", "rb") as f:
        feed: H264Feed = pickle.load(f)
    c = start_recording(url, feed.sdp(), 2)
    if c is None:
        return 1

    vseq = aseq = 0
    start = time.monotonic()
    k = a = 0
    audio_period = 1024 / feed.rate
    while time.monotonic() - start < seconds:
        next_video = start + k / fps
        next_audio = start + a * audio_period
        wait = min(next_video, next_audio) - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if next_audio <= next_video:
            au = feed.frames[a % len(feed.frames)]
            payload = struct.pack("!HH", 16, len(au) << 3) + au
            c.sock.sendall(rtp_frame(2, 97, aseq, a * 1024, 0x5678DCBA, True, payload))
            aseq += 1
            a += 1
            continue
        unit = feed.units[k % len(feed.units)]
        ts = int(k * 90000 / fps)
        payloads = [p for n in unit for p in H264Feed.packets(n)]
        # The send time is taken as the unit's first packet leaves.
        c.sock.sendall(rtp_frame(0, 96, vseq, ts, 0x1234ABCD, False, H264Feed.sei(time.time_ns())))
        vseq += 1
        out = bytearray()
        for i, p in enumerate(payloads):
            out += rtp_frame(0, 96, vseq, ts, 0x1234ABCD, i == len(payloads) - 1, p)
            vseq += 1
        c.sock.sendall(out)
        k += 1
    c.sock.close()
    return 0


def start_group(cmd: list[str], **kw) -> subprocess.Popen:
    return subprocess.Popen(cmd, start_new_session=True, **kw)


def stop_all(procs: list[subprocess.Popen]) -> None:
    for p in procs:
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in procs:
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def wait_port(port: int, seconds: float) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on 127.0.0.1:{port}")


def readers_streaming(stats: list[pathlib.Path]) -> tuple[int, int]:
    """(readers with video, readers started) from rtspread's stats files."""
    up = total = 0
    for f in stats:
        try:
            lines = f.read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            parts = line.split()
            if len(parts) < 5:
                continue
            total += 1
            if parts[4] == "2" and int(parts[1]) > 0:
                up += 1
    return up, total


def probe(url: str, args, work: pathlib.Path) -> pathlib.Path:
    """One light reader for two seconds; its stats file."""
    f = work / "probe.stats"
    subprocess.run([str(args.rtspread), url, "1", str(f), "2", "0"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=30, check=False)
    return f


def percentile(xs: list[float], q: float) -> float:
    if not xs:
        return float("nan")
    i = min(len(xs) - 1, max(0, int(round(q * (len(xs) - 1)))))
    return xs[i]


def measure(pub_url: str, url: str, n: int, args, work: pathlib.Path) -> dict:
    procs: list[subprocess.Popen] = []
    h264 = args.feed == "h264"
    try:
        total = args.warm + args.seconds + 60 + n / 10
        cmd = [sys.executable, __file__, "--role", "publish", "--url", pub_url, "--fps", str(args.fps),
               "--packets", str(args.packets), "--size", str(args.size), "--seconds", str(total)]
        if h264:
            cmd += ["--feed", "h264", "--feed-dir", str(work)]
        procs.append(start_group(cmd))
        if args.peer_run or (args.position == "last" and n > 0):
            # As the harness does: one light reader gets video before any other
            # comes (the relay then has prepared its shared /out).
            end = time.monotonic() + 30
            while readers_streaming([probe(url, args, work)])[0] == 0:
                if time.monotonic() > end:
                    raise SystemExit("the relay's /out has no video")
        stats: list[pathlib.Path] = []
        ready_end = time.monotonic() + 30 + n / 10

        def start_readers() -> None:
            for i in range(0, n, PER_READER_PROCESS):
                k = min(PER_READER_PROCESS, n - i)
                f = work / f"readers{n}_{i}.stats"
                stats.append(f)
                procs.append(start_group([str(args.rtspread), url, str(k), str(f), str(total), str(i)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        if args.position == "last" and n > 0:
            # The timed reader plays after every light reader has video.
            start_readers()
            while time.monotonic() < ready_end and readers_streaming(stats)[0] < n:
                time.sleep(0.5)
        # The path exists once the publisher recorded.
        rd = None
        end = time.monotonic() + 20
        while rd is None:
            try:
                c = RTSPConn(url, stamps=True)
                st, _, sdp = c.request("DESCRIBE", url, {"Accept": "application/sdp"})
                if st == 200:
                    rd = c
                    break
                c.sock.close()
            except OSError:
                pass
            if time.monotonic() > end:
                raise SystemExit("the path did not come up")
            time.sleep(0.2)
        control = "trackID=0"
        for line in sdp.decode(errors="replace").splitlines():
            if line.startswith("a=control:") and line != "a=control:*":
                control = line[len("a=control:"):].strip()
                break
        setup_url = control if control.startswith("rtsp://") else url + "/" + control
        st, _, _ = rd.request("SETUP", setup_url, {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1"})
        if st != 200:
            raise SystemExit(f"reader: SETUP {st}")
        st, _, _ = rd.request("PLAY", url, {"Range": "npt=0.000-"})
        if st != 200:
            raise SystemExit(f"reader: PLAY {st}")
        if args.position == "first" and n > 0:
            # The light readers play after the timed one.
            start_readers()
        rd.sock.settimeout(10)
        hops: list[float] = []  # at the time the reader had the packet
        kernel_hops: list[float] = []  # at the kernel's receive time
        lags: list[float] = []  # the reader's own lag: user - kernel
        unstamped = 0
        dump = open(args.dump + (".gst" if args.peer_run else "") + f".{n}", "w") if args.dump else None
        warm_end = time.monotonic() + args.warm
        # Until every light reader has video (bounded), then the warm-up,
        # then the window.
        next_check = 0.0
        while n > 0 and time.monotonic() < ready_end:
            rd.read_frame()
            if time.monotonic() >= next_check:
                next_check = time.monotonic() + 0.5
                if readers_streaming(stats)[0] >= n:
                    break
        warm_end = max(warm_end, time.monotonic() + args.warm)
        while time.monotonic() < warm_end:
            rd.read_frame()
        load0 = os.getloadavg()[0]
        window_end = time.monotonic() + args.seconds
        while time.monotonic() < window_end:
            ch, data = rd.read_frame()
            now = time.time_ns()
            kernel = rd.frame_kernel_ns
            if ch != 0:
                continue
            p = rtp_payload(data)
            if h264:
                # The SEI that opens a unit (alone, or in an aggregate).
                i = p.find(SEI_UUID) if p and (p[0] & 0x1F) in (6, 24) else -1
                if i < 0 or len(p) < i + 32:
                    continue
                sent = int(p[i + 16:i + 32], 16)
            elif len(p) < 12 or p[:4] != MAGIC:
                continue
            else:
                sent = struct.unpack("!Q", p[4:12])[0]
            hops.append((now - sent) / 1e6)
            if kernel is None:
                unstamped += 1
            else:
                kernel_hops.append((kernel - sent) / 1e6)
                lags.append((now - kernel) / 1e6)
            if dump is not None:
                dump.write(f"{struct.unpack('!H', data[2:4])[0]} {sent} {now} {'-' if kernel is None else kernel}\n")
        up, started = readers_streaming(stats)
        rd.sock.close()
        if dump is not None:
            dump.close()
        hops.sort()
        kernel_hops.sort()
        lags.sort()

        def ms(xs: list[float], q: float) -> float | None:
            return round(percentile(xs, q), 3) if xs else None

        return {"server": "gst" if args.peer_run else "ours", "feed": args.feed, "position": args.position, "n": n,
                "packets": len(hops), "unstamped": unstamped,
                "kernel_p50_ms": ms(kernel_hops, 0.50), "kernel_p99_ms": ms(kernel_hops, 0.99),
                "kernel_max_ms": ms(kernel_hops, 1.0), "kernel_min_ms": ms(kernel_hops, 0.0),
                "user_p50_ms": ms(hops, 0.50), "user_p99_ms": ms(hops, 0.99), "user_max_ms": ms(hops, 1.0),
                "lag_p50_ms": ms(lags, 0.50), "lag_p99_ms": ms(lags, 0.99),
                "readers_streaming": up, "readers_started": started,
                "load_avg": round((load0 + os.getloadavg()[0]) / 2, 2)}
    finally:
        stop_all(procs)


def print_table(results: list[dict]) -> None:
    """The runs' figures, ms, on stderr: kernel (the server's hop) and user."""
    if not results:
        return
    print("server feed      position    n  kernel p50/p99/max      user p50/p99/max        lag p50/p99  streaming",
          file=sys.stderr)

    def cols(r: dict, figure: str, *stats: str) -> str:
        return "/".join("-" if r[f"{figure}_{s}_ms"] is None else f"{r[f'{figure}_{s}_ms']:.2f}" for s in stats)

    for r in results:
        print(f"{r['server']:<6} {r['feed']:<9} {r['position']:<8} {r['n']:>4}  "
              f"{cols(r, 'kernel', 'p50', 'p99', 'max'):<22}  {cols(r, 'user', 'p50', 'p99', 'max'):<22}  "
              f"{cols(r, 'lag', 'p50', 'p99'):<11}  {r['readers_streaming']}/{r['readers_started']}",
              file=sys.stderr)


def start_ours(args, work: pathlib.Path) -> tuple[subprocess.Popen, str]:
    port = free_port()
    rtp = free_udp_pair()
    conf = work / "bench.yml"
    conf.write_text(QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtsp: no", "rtsp: yes")
                    + f"rtspAddress: 127.0.0.1:{port}\nrtpAddress: 127.0.0.1:{rtp}\n"
                      f"rtcpAddress: 127.0.0.1:{rtp + 1}\nrtspTransports: [udp, tcp]\n"
                      "writeQueueSize: 1024\npaths:\n  all_others:\n")
    server = start_group([args.program, str(conf)], stdout=open(work / "server.log", "w"), stderr=subprocess.STDOUT)
    wait_port(port, 20)
    return server, f"rtsp://127.0.0.1:{port}/hop"


def start_gst(args, work: pathlib.Path) -> tuple[subprocess.Popen, str]:
    port = free_port()
    life = int(args.warm + args.seconds + 120 + MAX_READERS / 10)
    server = start_group([GST_PYTHON, str(pathlib.Path(args.peers_bench) / "gst_relay.py"), str(port), str(life)],
                         stdout=open(work / "gst.log", "w"), stderr=subprocess.STDOUT)
    wait_port(port, 20)
    return server, f"rtsp://127.0.0.1:{port}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--role", choices=["measure", "publish"], default="measure", help=argparse.SUPPRESS)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--url", help="a running server's path (rtsp://127.0.0.1:PORT/PATH) instead of --program")
    ap.add_argument("--peer", choices=["gst"], help="also measure GStreamer's RTSP server (implies --feed h264)")
    ap.add_argument("--feed", choices=["synthetic", "h264"], default="synthetic",
                    help="synthetic packets (default) or H.264 + AAC from --input")
    ap.add_argument("--input", default=str(ROOT / "build" / "peers-bench" / "input.mp4"),
                    help="the MP4 of the h264 feed (the harness's input.mp4)")
    ap.add_argument("--peers-bench", default=str(PEERS_BENCH))
    ap.add_argument("--feed-dir", help=argparse.SUPPRESS)
    ap.add_argument("--n", default="0,500", help="light reader counts (default 0,500; at most 500)")
    ap.add_argument("--seconds", type=float, default=20.0, help="measuring window (default 20 s)")
    ap.add_argument("--warm", type=float, default=5.0, help="warm-up before the window (default 5 s)")
    ap.add_argument("--position", choices=["first", "last"],
                    help="the timed reader plays before the light readers (first; default without --peer) or once "
                         "they all have video (last: the last reader a packet is handed to; default with --peer, "
                         "as GStreamer's relay refuses readers that come after it)")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--packets", type=int, default=14, help="packets per burst (default 14)")
    ap.add_argument("--size", type=int, default=1200, help="RTP packet size in bytes (default 1200)")
    ap.add_argument("--dump", help="write 'sequence-number sent-ns user-ns kernel-ns' of every timed packet to "
                                   "DUMP.<n> (all CLOCK_REALTIME)")
    ap.add_argument("--rtspread", default=str(ROOT / "build" / "peers-bench" / "rtspread"))
    args = ap.parse_args()
    args.peer_run = False
    if args.size < 24 or args.size > 1400:
        raise SystemExit("--size must be within 24..1400")
    if args.role == "publish":
        if args.feed == "h264":
            return publish_h264(args.url, args.feed_dir, args.fps, args.seconds)
        return publish(args.url, args.fps, args.packets, args.size, args.seconds)

    if args.position is None:
        args.position = "last" if args.peer else "first"
    if args.peer:
        args.feed = "h264"
        if args.url:
            raise SystemExit("--peer runs the servers itself: no --url")
        if not (pathlib.Path(args.peers_bench) / "gst_relay.py").exists():
            raise SystemExit(f"gst_relay.py is not in {args.peers_bench}")
    counts = [int(x) for x in args.n.split(",") if x.strip()]
    if any(c < 0 or c > MAX_READERS for c in counts):
        raise SystemExit(f"reader counts must be within 0..{MAX_READERS}")
    if any(c > 0 for c in counts) and not pathlib.Path(args.rtspread).exists():
        raise SystemExit(f"{args.rtspread} is missing: run ../shared/peers-bench/build.sh")

    with tempfile.TemporaryDirectory(prefix="velm-hop-bench-") as tmp:
        work = pathlib.Path(tmp)
        if args.feed == "h264":
            import pickle
            if not pathlib.Path(args.input).exists():
                raise SystemExit(f"{args.input} is missing: run ../shared/peers-bench/make_input.sh")
            with open(work / "feed.pickle", "wb") as f:
                pickle.dump(H264Feed(pathlib.Path(args.input), work), f)
        servers: list[subprocess.Popen] = []
        results: list[dict] = []
        try:
            runs = [False, True] if args.peer else [False]
            if args.url is None:
                server, url = start_ours(args, work)
                servers.append(server)
            else:
                url = args.url
            loopback_url(url)
            for i, n in enumerate(counts):
                for peer in runs:
                    args.peer_run = peer
                    if not peer:
                        # Each point on a path of its own: nothing left of the last.
                        pub = read = url if args.url else f"{url}{i}"
                        results.append(measure(pub, read, n, args, work))
                        print(json.dumps(results[-1]), flush=True)
                        continue
                    # The relay has one /in and one shared /out: a relay of its own for each point.
                    gst, gst_url = start_gst(args, work)
                    try:
                        results.append(measure(gst_url + "/in", gst_url + "/out", n, args, work))
                        print(json.dumps(results[-1]), flush=True)
                    finally:
                        stop_all([gst])
        finally:
            stop_all(servers)
            print_table(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
