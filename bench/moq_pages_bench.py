#!/usr/bin/env python3
"""Time to the first drawn frame: the Media over QUIC read page against the
HLS player page, on the same path, in the same run, in the system's headless
Chromium (bench/moq_first_frame.js; every load a fresh browser context).

The server is started from a YAML file with RTSP, HLS (its muxer kept
running, so that no load waits for it to start) and Media over QUIC; ffmpeg
publishes a 1280x720 30 fps H.264 picture with a key frame every second and
AAC sound over RTSP in real time. The pages take turns, --loads (10) each;
the time is the page's own, from the start of its navigation to its first
drawn picture. Target: the median of the read page at most half that of the
HLS page.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/moq_pages_bench.py [--loads 10]

VELM_BIN names another build's program. Everything listens on 127.0.0.1.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
NODE_MODULES = os.path.join(ROOT, "tests", "e2e", "browser", "node_modules")


def wait_for(what: str, check, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            sys.exit(f"{what} did not happen in {timeout} s")
        time.sleep(0.1)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loads", type=int, default=10)
    args = ap.parse_args()
    if not os.path.exists(SERVER):
        sys.exit(f"{SERVER} is missing: build the release preset first")

    with tempfile.TemporaryDirectory(prefix="velm-moq-pages-bench-") as tmp:
        rtsp, hls = free_port(), free_port()
        # One port for the page server over TCP (HTTP/2) and UDP (HTTP/3).
        while True:
            web = free_port()
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", web))
                break
            except OSError:
                continue
        quic = free_port("udp")
        conf = os.path.join(tmp, "velmlive.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write("\n".join([
                "logLevel: info", "rtmp: no", "webrtc: no", "srt: no", "api: no", "metrics: no", "pprof: no",
                "playback: no", "dashboard: no",
                "rtsp: yes", f"rtspAddress: 127.0.0.1:{rtsp}", "rtspTransports: [tcp]",
                "hls: yes", f"hlsAddress: 127.0.0.1:{hls}", "hlsAlwaysRemux: yes",
                "moq: yes", f"moqHTTP2Address: 127.0.0.1:{web}", f"moqHTTP3Address: 127.0.0.1:{web}",
                f"moqQUICAddress: 127.0.0.1:{quic}",
                "paths:", "  all_others:", ""]))
        log = open(os.path.join(tmp, "server.log"), "wb")  # pylint: disable=consider-using-with
        server = subprocess.Popen([SERVER, conf], cwd=tmp, stdout=log, stderr=subprocess.STDOUT)
        procs = [server]
        try:
            def logged(needle: bytes) -> bool:
                with open(log.name, "rb") as f:
                    return needle in f.read()

            wait_for("the Media over QUIC server's start", lambda: logged(b"[MoQ] started with listeners"))
            crt = os.path.join(tmp, "auto.crt")
            pubkey = subprocess.run(["openssl", "x509", "-in", crt, "-pubkey", "-noout"], capture_output=True,
                                    check=True).stdout
            der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pubkey,
                                 capture_output=True, check=True).stdout
            spki = base64.b64encode(hashlib.sha256(der).digest()).decode()

            procs.append(subprocess.Popen(
                ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-c:v", "libx264", "-preset",
                 "ultrafast", "-tune", "zerolatency", "-g", "30", "-keyint_min", "30", "-bf", "0", "-b:v", "2M",
                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-f", "rtsp", "-rtsp_transport", "tcp",
                 f"rtsp://127.0.0.1:{rtsp}/bench"]))

            def hls_ready() -> bool:
                try:
                    out = subprocess.run(["curl", "-sfL", "-b", "", f"http://127.0.0.1:{hls}/bench/index.m3u8"],
                                         capture_output=True, check=False, timeout=10)
                except subprocess.TimeoutExpired:
                    return False
                return out.returncode == 0 and b"#EXT-X-STREAM-INF" in out.stdout

            wait_for("the HLS playlist", hls_ready)
            out = subprocess.run(["node", os.path.join(ROOT, "bench", "moq_first_frame.js"), str(args.loads), spki,
                                  f"moq=https://127.0.0.1:{web}/bench/", f"hls=http://127.0.0.1:{hls}/bench/"],
                                 capture_output=True, text=True, check=False,
                                 env=dict(os.environ, NODE_PATH=NODE_MODULES), timeout=60 * (5 + args.loads))
            if out.returncode != 0:
                print(f"moq_first_frame.js failed:\n{out.stderr[-3000:]}", file=sys.stderr)
                return 1
            times = json.loads(out.stdout)
        finally:
            for p in reversed(procs):
                p.terminate()
                p.wait(timeout=60)
            log.close()

    moq, hls_ms = statistics.median(times["moq"]), statistics.median(times["hls"])
    print(json.dumps({"loads": args.loads, "moq_ms": times["moq"], "hls_ms": times["hls"], "moq_median_ms": moq,
                      "hls_median_ms": hls_ms, "moq_over_hls": moq / hls_ms}, indent=1))
    print(f"{'ok  ' if moq <= hls_ms / 2 else 'MISS'} read page's median first frame <= half the HLS page's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
