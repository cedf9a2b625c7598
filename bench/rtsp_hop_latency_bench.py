#!/usr/bin/env python3
"""Time one RTSP relay hop of the server adds: publisher -> server -> reader.

The tool publishes over RTSP RECORD (interleaved on TCP) a video-like feed:
FPS bursts a second of PACKETS RTP packets of SIZE bytes each (by default
30 x 14 x 1200 B, about 4 Mbit/s), the last packet of a burst with the
marker bit. Every packet carries its send time (CLOCK_MONOTONIC, ns) in its
first 8 payload bytes. The same process plays the path over RTSP PLAY
(interleaved on TCP) and takes (arrival - send) of every packet on the same
clock, while N light readers (rtspread of ../shared/peers-bench) play the
same path. It prints p50 / p99 / max of the hop, one line per N, and the
load average.

    python3 bench/rtsp_hop_latency_bench.py [--program build/release/app/velmlive] [--n 0,500] [--seconds 20]

The server runs from a YAML file with RTSP alone on 127.0.0.1 (or, with
--url, one already running is used). Everything stays on loopback; every
process started is stopped at the end. The publisher runs in a process of
its own so that the reader's waits do not delay its sends.
"""

import argparse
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
PER_READER_PROCESS = 125
MAX_READERS = 500


def loopback_url(url: str) -> urllib.parse.SplitResult:
    u = urllib.parse.urlsplit(url)
    if u.scheme != "rtsp" or u.hostname not in ("127.0.0.1", "localhost"):
        raise SystemExit("only rtsp://127.0.0.1 URLs are used")
    return u


class RTSPConn:
    """A minimal RTSP/TCP client: requests, responses, interleaved frames."""

    def __init__(self, url: str, timeout: float = 10.0):
        u = loopback_url(url)
        self.url = url
        self.sock = socket.create_connection(("127.0.0.1", u.port or 554), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.cseq = 0
        self.session = None

    def _fill(self) -> None:
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed by the server")
        self.buf += chunk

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
            del self.buf[:end + 4 + n]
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
                del self.buf[:end + 4]
                continue
            ch = self.buf[1]
            n = (self.buf[2] << 8) | self.buf[3]
            while len(self.buf) < 4 + n:
                self._fill()
            data = bytes(self.buf[4:4 + n])
            del self.buf[:4 + n]
            return ch, data


def rtp_payload(pkt: bytes) -> bytes:
    if len(pkt) < 12:
        return b""
    cc = pkt[0] & 0x0F
    off = 12 + 4 * cc
    if pkt[0] & 0x10 and len(pkt) >= off + 4:
        off += 4 + 4 * struct.unpack("!H", pkt[off + 2:off + 4])[0]
    return pkt[off:]


def publish(url: str, fps: int, packets: int, size: int, seconds: float) -> int:
    """The publisher process: ANNOUNCE, SETUP, RECORD, then the feed."""
    c = RTSPConn(url)
    sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=hop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 x-velm-hop/90000\r\na=control:trackID=0\r\n").encode()
    st, _, _ = c.request("ANNOUNCE", url, {"Content-Type": "application/sdp"}, sdp)
    if st != 200:
        print(f"publisher: ANNOUNCE {st}", file=sys.stderr)
        return 1
    st, _, _ = c.request("SETUP", url + "/trackID=0", {"Transport": "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"})
    if st != 200:
        print(f"publisher: SETUP {st}", file=sys.stderr)
        return 1
    st, _, _ = c.request("RECORD", url, {"Range": "npt=0.000-"})
    if st != 200:
        print(f"publisher: RECORD {st}", file=sys.stderr)
        return 1
    c.sock.settimeout(None)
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
            marker = 0x80 if i == packets - 1 else 0
            hdr = struct.pack("!BBHII", 0x80, marker | 96, seq & 0xFFFF, ts, ssrc)
            seq += 1
            body = hdr + MAGIC + struct.pack("!Q", time.monotonic_ns()) + pad
            out += struct.pack("!BBH", 0x24, 0, len(body)) + body
            # Each packet leaves at its own time, as a camera's would.
            c.sock.sendall(out)
            out.clear()
        k += 1
        wait = start + k * period - time.monotonic()
        if wait > 0:
            time.sleep(wait)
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


def percentile(xs: list[float], q: float) -> float:
    if not xs:
        return float("nan")
    i = min(len(xs) - 1, max(0, int(round(q * (len(xs) - 1)))))
    return xs[i]


def measure(url: str, n: int, args, work: pathlib.Path) -> dict:
    procs: list[subprocess.Popen] = []
    try:
        total = args.warm + args.seconds + 60 + n / 10
        procs.append(start_group([sys.executable, __file__, "--role", "publish", "--url", url, "--fps", str(args.fps),
                                  "--packets", str(args.packets), "--size", str(args.size),
                                  "--seconds", str(total)]))
        # The path exists once the publisher recorded.
        rd = None
        end = time.monotonic() + 20
        while rd is None:
            try:
                c = RTSPConn(url)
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
        stats = []
        if n > 0:
            for i in range(0, n, PER_READER_PROCESS):
                k = min(PER_READER_PROCESS, n - i)
                f = work / f"readers{n}_{i}.stats"
                stats.append(f)
                procs.append(start_group([str(args.rtspread), url, str(k), str(f), str(total), str(i)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        st, _, _ = rd.request("PLAY", url, {"Range": "npt=0.000-"})
        if st != 200:
            raise SystemExit(f"reader: PLAY {st}")
        rd.sock.settimeout(10)
        hops: list[float] = []
        warm_end = time.monotonic() + args.warm
        ready_end = time.monotonic() + 30 + n / 10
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
            now = time.monotonic_ns()
            if ch != 0:
                continue
            p = rtp_payload(data)
            if len(p) < 12 or p[:4] != MAGIC:
                continue
            sent = struct.unpack("!Q", p[4:12])[0]
            hops.append((now - sent) / 1e6)
        up, started = readers_streaming(stats)
        rd.sock.close()
        hops.sort()
        return {"n": n, "packets": len(hops), "p50_ms": round(percentile(hops, 0.50), 3),
                "p99_ms": round(percentile(hops, 0.99), 3), "max_ms": round(hops[-1], 3) if hops else None,
                "readers_streaming": up, "readers_started": started,
                "load_avg": round((load0 + os.getloadavg()[0]) / 2, 2)}
    finally:
        stop_all(procs)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--role", choices=["measure", "publish"], default="measure", help=argparse.SUPPRESS)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--url", help="a running server's path (rtsp://127.0.0.1:PORT/PATH) instead of --program")
    ap.add_argument("--n", default="0,500", help="light reader counts (default 0,500; at most 500)")
    ap.add_argument("--seconds", type=float, default=20.0, help="measuring window (default 20 s)")
    ap.add_argument("--warm", type=float, default=5.0, help="warm-up before the window (default 5 s)")
    ap.add_argument("--fps", type=int, default=30)
    ap.add_argument("--packets", type=int, default=14, help="packets per burst (default 14)")
    ap.add_argument("--size", type=int, default=1200, help="RTP packet size in bytes (default 1200)")
    ap.add_argument("--rtspread", default=str(ROOT / "build" / "peers-bench" / "rtspread"))
    args = ap.parse_args()
    if args.size < 24 or args.size > 1400:
        raise SystemExit("--size must be within 24..1400")
    if args.role == "publish":
        return publish(args.url, args.fps, args.packets, args.size, args.seconds)

    counts = [int(x) for x in args.n.split(",") if x.strip()]
    if any(c < 0 or c > MAX_READERS for c in counts):
        raise SystemExit(f"reader counts must be within 0..{MAX_READERS}")
    if any(c > 0 for c in counts) and not pathlib.Path(args.rtspread).exists():
        raise SystemExit(f"{args.rtspread} is missing: run ../shared/peers-bench/build.sh")

    with tempfile.TemporaryDirectory(prefix="velm-hop-bench-") as tmp:
        work = pathlib.Path(tmp)
        server = None
        url = args.url
        try:
            if url is None:
                port = free_port()
                rtp = free_udp_pair()
                conf = work / "bench.yml"
                conf.write_text(QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtsp: no", "rtsp: yes")
                                + f"rtspAddress: 127.0.0.1:{port}\nrtpAddress: 127.0.0.1:{rtp}\n"
                                  f"rtcpAddress: 127.0.0.1:{rtp + 1}\nrtspTransports: [udp, tcp]\n"
                                  "writeQueueSize: 1024\npaths:\n  all_others:\n")
                server = start_group([args.program, str(conf)], stdout=open(work / "server.log", "w"),
                                     stderr=subprocess.STDOUT)
                wait_port(port, 20)
                url = f"rtsp://127.0.0.1:{port}/hop"
            loopback_url(url)
            for i, n in enumerate(counts):
                # Each point on a path of its own: nothing left of the last.
                point_url = url if args.url else f"{url}{i}"
                r = measure(point_url, n, args, work)
                print(r, flush=True)
        finally:
            if server is not None:
                stop_all([server])
    return 0


if __name__ == "__main__":
    sys.exit(main())
