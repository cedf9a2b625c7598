#!/usr/bin/env python3
"""What the mosaic costs: --sources publishers of the peers' input (a
1280x720 30 fps H.264 + AAC file, looped and copied) on one server, shown
in one mosaic of --size by libx264. Two windows of --seconds, the same
publishers and one reader of "multiview" each time:

- "mosaic": the dashboard runs the mosaic (its ffmpeg started and watched
  by the server through the progress pipe);
- "by hand": the mosaic is off and the same ffmpeg command line (read from
  the first run's process) runs beside the server, started by this script.

For each it gives the CPU of the server and of the mosaic's ffmpeg (per cent
of one core), and the frame rate the reader of "multiview" received. The
server's extra CPU in the first window is the supervision (progress pipe,
1 s loop; target: under 0.5 % of a core); the sums should be within 5 %
of each other, and the output at 30 fps.

  ../shared/peers-bench/make_input.sh            # build/peers-bench/input.mp4
  cmake --preset release && cmake --build build/release --target velmlive
  python3 bench/mosaic_bench.py [--sources 9] [--size 1080p] [--seconds 30]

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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import poll_until  # noqa: E402
from proc_tree import cmdline, cpu_seconds, descendants  # noqa: E402

SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
INPUT = os.path.join(ROOT, "build", "peers-bench", "input.mp4")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port: int, method: str, target: str, body: dict | None = None) -> dict:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"X-Requested-With": "velmo", "Content-Type": "application/json"}
    c.request(method, target, json.dumps(body) if body is not None else None, headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise RuntimeError(f"{method} {target}: {r.status} {data!r}")
    return json.loads(data)


def answers(port: int) -> dict | None:
    """GET /api/outputs, or None while the dashboard is not listening yet."""
    try:
        return request(port, "GET", "/api/outputs")
    except OSError:
        return None


def until(what: str, fn, timeout: float = 120):
    return poll_until(what, fn, timeout, 0.5)


def start_server(tmp: str, dash: int, rtsp: int, more: list[str]) -> subprocess.Popen:
    """The program with RTSP on `rtsp` and the dashboard on `dash`, every
    other service off, and the lines `more` at the end of its configuration."""
    conf = "\n".join([
        "logLevel: warn", "rtsp: yes", f"rtspAddress: 127.0.0.1:{rtsp}", "rtspTransports: [tcp]", "rtmp: no",
        "hls: no", "webrtc: no", "srt: no", "moq: no", "api: no", "metrics: no", "pprof: no", "playback: no",
        "dashboardWindow: no", "dashboardOpenBrowser: no", "tunnel: no", "edge: no", "netlog: no",
        "updateCheck: no", "goLive: no", "ndi: no", "captions: no", "cluster: none", "dashboard: yes",
        f"dashboardAddress: 127.0.0.1:{dash}", *more, ""])
    with open(os.path.join(tmp, "velmlive.yml"), "w", encoding="utf-8") as f:
        f.write(conf)
    # A runtime folder of its own: the program refuses to start beside
    # another instance of the same user's (another run on this machine).
    os.makedirs(os.path.join(tmp, "run"), mode=0o700)
    env = dict(os.environ, NORIX_CHILD="1", XDG_RUNTIME_DIR=os.path.join(tmp, "run"))
    return subprocess.Popen([SERVER, os.path.join(tmp, "velmlive.yml")], cwd=tmp, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)


def reader_fps(rtsp: int, seconds: float) -> subprocess.Popen:
    return subprocess.Popen(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                             "-i", f"rtsp://127.0.0.1:{rtsp}/multiview", "-t", str(seconds), "-an", "-f", "null",
                             "-progress", "pipe:1", "-"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def multiview_ready(rtsp: int) -> bool:
    probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-timeout", "5000000",
                            "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            f"rtsp://127.0.0.1:{rtsp}/multiview"], capture_output=True, timeout=30)
    return probe.returncode == 0 and b"h264" in probe.stdout


def frames_of(reader: subprocess.Popen) -> int:
    out, _ = reader.communicate(timeout=300)
    frames = [int(line.split("=", 1)[1]) for line in out.decode().splitlines() if line.startswith("frame=")]
    return frames[-1] if frames else 0


def window(seconds: float, pids: dict[str, int], rtsp: int) -> dict:
    reader = reader_fps(rtsp, seconds + 4)
    time.sleep(2)  # the reader's start, outside the window
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    t0 = time.monotonic()
    time.sleep(seconds)
    spent = time.monotonic() - t0
    after = {k: cpu_seconds(p) for k, p in pids.items()}
    got = {k: round(100 * (after[k] - before[k]) / spent, 2) for k in pids}
    got["fps"] = round(frames_of(reader) / (seconds + 4), 1)
    return got


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sources", type=int, default=9)
    ap.add_argument("--size", default="1080p")
    ap.add_argument("--seconds", type=float, default=30)
    a = ap.parse_args()
    if not os.path.exists(INPUT):
        print(f"{INPUT} is missing: run ../shared/peers-bench/make_input.sh", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        dash, rtsp = free_port(), free_port()
        names = [f"cam{i}" for i in range(a.sources)]
        srv = start_server(tmp, dash, rtsp, ["authInternalUsers:", "- user: any", "  permissions:",
                                             "  - action: publish", "  - action: read",
                                             "paths:", *[f"  {n}:" for n in names],
                                             # Configured, so that it stays for the hand-run ffmpeg.
                                             "  multiview:"])
        procs = []
        try:
            until("the dashboard", lambda: answers(dash), 60)
            for n in names:
                procs.append(subprocess.Popen(
                    ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                     INPUT, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{rtsp}/{n}"]))
            until("every source online", lambda: all(s["online"] for s in
                                                     request(dash, "GET", "/api/outputs")["sources"]))
            request(dash, "POST", "/api/outputs/mosaic", {"on": True, "sources": names, "size": a.size, "sound": ""})
            until("the mosaic running",
                  lambda: request(dash, "GET", "/api/outputs")["status"]["state"] == "running", 180)
            mosaic = until("the mosaic's ffmpeg", lambda: [p for p in descendants(srv.pid)
                                                            if "-filter_complex" in cmdline(p)])[0]
            args = cmdline(mosaic)
            results = {"mosaic": window(a.seconds, {"server": srv.pid, "ffmpeg": mosaic}, rtsp)}

            request(dash, "POST", "/api/outputs/mosaic", {"on": False, "sources": names, "size": a.size,
                                                          "sound": ""})
            until("the mosaic off", lambda: request(dash, "GET", "/api/outputs")["status"]["state"] == "off")
            hand_log = open(os.path.join(tmp, "hand.log"), "wb")
            hand = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=hand_log)
            procs.append(hand)
            # Its start, outside the window: with several sources its probe
            # of the inputs takes a while before "multiview" has a stream.
            until("the hand-run mosaic's stream", lambda: multiview_ready(rtsp), 120)
            time.sleep(2)
            results["by hand"] = window(a.seconds, {"server": srv.pid, "ffmpeg": hand.pid}, rtsp)
            if results["by hand"]["fps"] == 0:
                with open(hand_log.name, "rb") as f:
                    print(f"the hand-run ffmpeg ({' '.join(args)}):\n{f.read()[-3000:].decode(errors='replace')}",
                          file=sys.stderr)
            for k, r in results.items():
                r["total"] = round(r["server"] + r["ffmpeg"], 2)
            results["supervision (server, mosaic - by hand)"] = round(results["mosaic"]["server"] -
                                                                      results["by hand"]["server"], 2)
            results["total difference %"] = round(100 * (results["mosaic"]["total"] - results["by hand"]["total"]) /
                                                  results["by hand"]["total"], 2)
            print(json.dumps({"sources": a.sources, "size": a.size, "seconds": a.seconds, **results}, indent=1))
        finally:
            for p in procs:
                p.kill()
                p.wait()
            srv.terminate()
            srv.wait(timeout=60)
    return 0


if __name__ == "__main__":
    sys.exit(main())
