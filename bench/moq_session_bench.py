#!/usr/bin/env python3
"""What a paced 4 Mbit/s feed costs the server when our Media over QUIC
client publishes it, against ffmpeg publishing the same feed over RTSP, in
one run of the program (its Media over QUIC and RTSP servers). The target:
at most twice the RTSP cost.

  cmake --preset release && cmake --build build/release -j3 --target velmlive e2e_tools
  python3 bench/moq_session_bench.py [--seconds 20] [--program build/release/app/velmlive]
                                     [--tools build/release/tests/e2e/tools]

Prints the server's CPU time per second of feed for each publisher and
their ratio; exits with 1 when the ratio is above 2. --during-moq runs a
command (its "{pid}" replaced by the server's process id) alongside the
Media over QUIC window, for a profiler: `--during-moq "perf stat -p {pid}
-- sleep 8"`; --during-rtsp does the same for the RTSP window. A debug build's program
and tools (VELM_BIN, VELM_TOOLS) check the run, not the figures.
"""

import argparse
import hashlib
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import QUIET_CONF, free_port, free_tcp_udp_port, free_udp_pair, server_child  # noqa: E402
from test_moq_server import CATALOG, hexdump_bytes, split_annexb  # noqa: E402


def cpu_seconds(pid: int) -> float:
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_feed(tmp: str, seconds: int) -> tuple[str, str]:
    """A 4 Mbit/s H.264 (720p, 30 frames a second, a key frame a second)
    and Opus clip, and the frames file of the publishing tool."""
    clip = os.path.join(tmp, "feed.ts")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M", "-maxrate", "4M", "-bufsize", "4M",
                    "-g", "30", "-bf", "0", "-pix_fmt", "yuv420p", "-c:a", "libopus", "-ac", "2",
                    "-f", "mpegts", clip], check=True)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_packets", "-show_data", "-show_streams",
                            "-of", "json", clip], check=True, stdout=subprocess.PIPE).stdout
    info = json.loads(probe)
    kinds = {s["index"]: s["codec_name"] for s in info["streams"]}
    records = []
    for p in info["packets"]:
        data = hexdump_bytes(p["data"])
        if kinds[p["stream_index"]] == "h264":
            nalus = [n for n in split_annexb(data) if n[0] & 0x1F != 9]
            records.append((0, "K" in p["flags"], int(p["pts"]),
                            b"".join(len(n).to_bytes(4, "big") + n for n in nalus)))
        else:
            records.append((1, True, int(p["pts"]) * 48000 // 90000, data))
    records.sort(key=lambda r: r[2] if r[0] == 0 else r[2] * 90000 // 48000)
    frames = os.path.join(tmp, "frames.bin")
    with open(frames, "wb") as f:
        for track, key, pts, payload in records:
            f.write(bytes([track, 1 if key else 0]) + pts.to_bytes(8, "big", signed=True)
                    + len(payload).to_bytes(4, "big") + payload)
    return clip, frames


def measure(pid: int, warmup: float, seconds: float) -> float:
    """The server's CPU seconds per second over a window after a warm-up."""
    time.sleep(warmup)
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--tools", default=os.environ.get("VELM_TOOLS",
                                                      os.path.join(ROOT, "build", "release", "tests", "e2e", "tools")))
    ap.add_argument("--program", default=os.environ.get("VELM_BIN",
                                                        os.path.join(ROOT, "build", "release", "app", "velmlive")))
    ap.add_argument("--during-moq", default="", help="command run during the Media over QUIC window")
    ap.add_argument("--during-rtsp", default="", help="command run during the RTSP window")
    args = ap.parse_args()
    args.program = os.path.abspath(args.program)
    client_tool = os.path.join(args.tools, "moq_client")
    for needed in (args.program, client_tool):
        if not os.path.exists(needed):
            print(f"{needed} is missing: build velmlive and e2e_tools", file=sys.stderr)
            return 2

    with tempfile.TemporaryDirectory(prefix="moq-bench-") as tmp:
        clip, frames = make_feed(tmp, 10)
        catalog = os.path.join(tmp, "catalog.json")
        with open(catalog, "w", encoding="utf-8") as f:
            json.dump(CATALOG, f)
        rtsp_port, rtp, moq_port, http_port = free_port(), free_udp_pair(), free_port("udp"), free_tcp_udp_port()
        conf = {line.split(":")[0]: {"no": False, "yes": True}.get(line.split(":")[1].strip(),
                                                                     line.split(":")[1].strip())
                for line in QUIET_CONF.splitlines()}
        conf.update({"logLevel": "info", "rtsp": True, "rtspAddress": f"127.0.0.1:{rtsp_port}",
                     "rtpAddress": f"127.0.0.1:{rtp}", "rtcpAddress": f"127.0.0.1:{rtp + 1}",
                     "rtspTransports": ["tcp"], "moq": True, "moqQUICAddress": f"127.0.0.1:{moq_port}",
                     "moqHTTP2Address": f"127.0.0.1:{http_port}", "moqHTTP3Address": f"127.0.0.1:{http_port}",
                     "paths": {"all_others": {}}})
        conf_path = os.path.join(tmp, "server.yml")
        with open(conf_path, "w", encoding="utf-8") as f:
            json.dump(conf, f)
        # The server makes its certificate in its working folder.
        # The program runs once per temporary folder (its lock lives there):
        # a folder of its own, so that another instance on the machine does not
        # make it exit at once.
        server = subprocess.Popen([args.program, conf_path], cwd=tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  env=dict(os.environ, TMPDIR=tmp))
        try:
            for line in server.stdout:
                if b"[MoQ] started with listeners" in line:
                    break
            else:  # its output ended first (a port taken between the pick and the bind, say)
                print(f"the server did not start (exit status {server.wait()})", file=sys.stderr)
                return 1
            threading.Thread(target=server.stdout.read, daemon=True).start()
            # The program supervises the server as its child.
            server_pid = server_child(server)
            with open(os.path.join(tmp, "auto.crt"), encoding="ascii") as f:
                fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
            warmup = 3.0

            moq = subprocess.Popen([client_tool, "publish", f"moqt://127.0.0.1:{moq_port}/moq", fingerprint,
                                    "moqt-19", catalog, frames], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
            probe = None
            if args.during_moq:
                probe = threading.Timer(warmup + 1, lambda: subprocess.run(
                    args.during_moq.replace("{pid}", str(server_pid)), shell=True, check=False))
                probe.start()
            moq_cost = measure(server_pid, warmup, args.seconds)
            if probe is not None:
                probe.join()
                probe = None
            moq.stdin.close()
            moq.wait(timeout=30)

            rtsp = subprocess.Popen(["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i", clip, "-c", "copy",
                                     "-f", "rtsp", "-rtsp_transport", "tcp",
                                     f"rtsp://127.0.0.1:{rtsp_port}/rtsp"], stdin=subprocess.DEVNULL)
            if args.during_rtsp:
                probe = threading.Timer(warmup + 1, lambda: subprocess.run(
                    args.during_rtsp.replace("{pid}", str(server_pid)), shell=True, check=False))
                probe.start()
            rtsp_cost = measure(server_pid, warmup, args.seconds)
            if probe is not None:
                probe.join()
            rtsp.terminate()
            rtsp.wait(timeout=30)
        finally:
            server.terminate()
            server.wait(timeout=30)

    ratio = moq_cost / rtsp_cost if rtsp_cost > 0 else float("inf")
    print(f"server CPU per second of a 4 Mbit/s feed: Media over QUIC {moq_cost * 1000:.1f} ms, "
          f"RTSP {rtsp_cost * 1000:.1f} ms, ratio {ratio:.2f} (target: at most 2)")
    return 0 if ratio <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
