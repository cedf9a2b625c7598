#!/usr/bin/env python3
"""What the level meters cost: --paths feeds (a stereo 440 Hz sine in Opus,
published over RTSP by ffmpeg) on one server whose dashboard meters them,
with GET /api/levels asked every 2 s as the live paths page does. The
server's CPU time over --seconds is measured three times, the same
publishers and requests each time:

- without meters (ndiFFmpegPath naming no file: no meter starts);
- with stand-in meters: a script in ffmpeg's place that prints what a meter
  prints (a frame line and the peak and RMS lines of two channels, one write
  each, 10 frames a second) without reading the path: the difference to the
  first run is the server's own share (reading the meters' output, the
  store, the answers), given per path as a percentage of one core (target:
  at most 0.05 %);
- with the real meters: the difference also holds serving each meter its
  audio over RTSP; the meters' ffmpeg processes are measured beside it.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/levels_bench.py [--paths 16] [--seconds 30]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1.
"""

import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

from proc_tree import cmdline, cpu_seconds, descendants

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))


STAND_IN = """#!/usr/bin/env python3
import os, sys, time
out, i, t = sys.stdout.fileno(), 0, time.monotonic()
while True:
    os.write(out, f"frame:{i:<4} pts:{i * 4800:<7} pts_time:{i / 10}\\n".encode())
    for ch in (1, 2):
        os.write(out, f"lavfi.astats.{ch}.Peak_level=-18.000000\\n".encode())
        os.write(out, f"lavfi.astats.{ch}.RMS_level=-21.000000\\n".encode())
    i, t = i + 1, t + 0.1
    time.sleep(max(0, t - time.monotonic()))
"""


def conf(dashboard: int, rtsp: int, ffmpeg: str | None) -> str:
    lines = [
        "logLevel: warn", "rtsp: yes", f"rtspAddress: 127.0.0.1:{rtsp}", "rtspTransports: [tcp]", "rtmp: no",
        "hls: no", "webrtc: no", "srt: no", "moq: no", "api: no", "metrics: no", "pprof: no", "playback: no",
        "dashboardWindow: no", "dashboardOpenBrowser: no", "tunnel: no", "edge: no", "netlog: no",
        "updateCheck: no", "goLive: no", "ndi: no", "captions: no", "cluster: none", "dashboard: yes",
        f"dashboardAddress: 127.0.0.1:{dashboard}",
    ]
    if ffmpeg is not None:
        lines.append(f"ndiFFmpegPath: {ffmpeg}")
    lines += ["authInternalUsers:", "- user: any", "  permissions:", "  - action: publish", "  - action: read",
              "paths:", "  all_others:", ""]
    return "\n".join(lines)


def meters_of(server: int) -> list[int]:
    """The meters below the server (real or stand-in)."""
    return [p for p in descendants(server) if "VELM Live-meter" in cmdline(p)]


def run(a, mode: str) -> tuple[float, float, int]:
    """Server CPU seconds, meters' CPU seconds (per second) and the paths in
    the levels answer, over the measured window; mode "off", "stand-in" or
    "ffmpeg"."""
    meters = mode != "off"
    with tempfile.TemporaryDirectory() as tmp:
        dash, rtsp = free_port(), free_port()
        ffmpeg = {"off": "/nonexistent/ffmpeg", "ffmpeg": None}.get(mode)
        if mode == "stand-in":
            ffmpeg = os.path.join(tmp, "ffmpeg")
            with open(ffmpeg, "w", encoding="utf-8") as f:
                f.write(STAND_IN)
            os.chmod(ffmpeg, 0o700)
        with open(os.path.join(tmp, "velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf(dash, rtsp, ffmpeg))
        env = dict(os.environ, NORIX_CHILD="1")  # the server itself, without its supervisor
        srv = subprocess.Popen([SERVER, os.path.join(tmp, "velmlive.yml")], cwd=tmp, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
        pubs = []
        try:
            deadline = time.monotonic() + 30
            while True:
                try:
                    socket.create_connection(("127.0.0.1", dash), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            for i in range(a.paths):
                pubs.append(subprocess.Popen(
                    ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                     "sine=f=440:sample_rate=48000", "-af", "pan=stereo|c0=c0|c1=c0", "-c:a", "libopus", "-f",
                     "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/cam{i:02d}"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            conn = http.client.HTTPConnection("127.0.0.1", dash, timeout=30)

            def levels() -> dict:
                conn.request("GET", "/api/levels")
                r = conn.getresponse()
                body = r.read()
                if r.status != 200:
                    raise RuntimeError(f"status {r.status}: {body[:200]!r}")
                return json.loads(body)["levels"]

            # Settle: every path metered (or, without meters, the same time).
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if meters and len(levels()) == a.paths:
                    break
                if not meters and time.monotonic() > deadline - 50:
                    break
                time.sleep(0.5)
            if meters and len(levels()) != a.paths:
                raise RuntimeError(f"{len(levels())} of {a.paths} paths metered")
            time.sleep(2)

            mpids = meters_of(srv.pid)
            s0 = cpu_seconds(srv.pid)
            m0 = sum(cpu_seconds(p) for p in mpids)
            t0 = time.monotonic()
            seen = 0
            while time.monotonic() - t0 < a.seconds:
                seen = len(levels())
                time.sleep(2)
            s1 = cpu_seconds(srv.pid)
            m1 = sum(cpu_seconds(p) for p in mpids)
            wall = time.monotonic() - t0
            return (s1 - s0) / wall, (m1 - m0) / wall, seen
        finally:
            for p in pubs:
                p.kill()
                p.wait()
            srv.terminate()
            srv.wait(timeout=30)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--paths", type=int, default=16)
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    off, _, _ = run(a, "off")
    stand_in, _, seen = run(a, "stand-in")
    real, meters_cpu, seen_real = run(a, "ffmpeg")
    share = (stand_in - off) / a.paths * 100
    print(f"{a.paths} stereo Opus paths over {a.seconds:.0f} s; {seen} and {seen_real} paths in /api/levels")
    print(f"server without meters       {off * 100:.2f} % of one core")
    print(f"server with stand-in meters {stand_in * 100:.2f} % of one core")
    print(f"server with ffmpeg meters   {real * 100:.2f} % of one core")
    print(f"the server's own share      {share:.3f} % of one core per path (target: at most 0.05 %)")
    print(f"with RTSP to the meters     {(real - off) / a.paths * 100:.3f} % of one core per path")
    print(f"the meters' ffmpeg          {meters_cpu * 100 / a.paths:.2f} % of one core per path")
    return 0 if share <= 0.05 else 1


if __name__ == "__main__":
    sys.exit(main())
