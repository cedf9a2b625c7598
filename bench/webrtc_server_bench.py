#!/usr/bin/env python3
"""CPU and memory per WHEP reader of the WebRTC server, next to RTSP
readers of the same feed in the same run.

The feed of ../shared/peers-bench (1280x720 30 fps H.264, about 4 Mbit/s,
a key frame every 2 s, no B-frames) with its AAC replaced by Opus (WebRTC
carries no AAC) is published over RTSP into one path (ffmpeg -re
-stream_loop -1 -c copy). For each N, N readers play it over WHEP (the
whep_readers tool: many readers on the stack's peer connection in one
process), then N light RTSP readers (peers-bench's rtspread, interleaved
over TCP); between them the server's CPU (user + system) and resident
memory are measured over a window after a warm-up, against the same
figures without readers. Everything runs in a network namespace of its own
that has nothing but its loopback interface (as root).

    cmake --preset release && cmake --build build/release -j3 --target velmlive
    cmake -S . -B build/reltools -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=ON
    cmake --build build/reltools -j3 --target e2e_tools                         # the readers
    ../shared/peers-bench/build.sh && ../shared/peers-bench/make_input.sh
    python3 bench/webrtc_server_bench.py [--n 1,50,200] [--window 20]

Prints one JSON line per protocol and N: "cpu_per_reader" in percent of a
core, "rss_per_reader_kib" (the growth while those readers read: memory
that an earlier phase freed may be reused, which favours the later
phase), and the slowest reader's packet rate ("pps" for
WHEP: about 470 a second for this feed; video frames a second for RTSP).
The target at N=200, every reader keeping up: CPU per WHEP reader at most
the RTSP reader's plus 1.3 times the cost of protecting and sending its
packets (webrtc_send_bench's floor), memory at most 256 KiB per reader.
"""

import argparse
import json
import os
import pathlib
import secrets
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import quiet_conf  # noqa: E402

HTTP, UDP, RTSP = 8889, 8189, 8554


def cpu_seconds(pid: int) -> float:
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def server_pid(ns: str) -> int:
    """The program's server process (the supervisor's child) in the namespace."""
    for _ in range(200):
        out = subprocess.run(["ip", "netns", "pids", ns], stdout=subprocess.PIPE, check=True).stdout.decode()
        for pid in out.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
                with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{ppid}/cmdline", "rb") as f:
                    parent = f.read().split(b"\0")
            except OSError:
                continue
            if cmd[0].endswith(b"velmlive") and parent[0].endswith(b"velmlive"):
                return int(pid)
        time.sleep(0.05)
    raise RuntimeError("the server process did not start")


def measure(pid: int, warmup: float, window: float) -> tuple[float, int]:
    """Percent of a core over the window, and the resident memory at its end."""
    time.sleep(warmup)
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(window)
    c1, t1 = cpu_seconds(pid), time.monotonic()
    return 100 * (c1 - c0) / (t1 - t0), rss_kib(pid)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--tools", default=str(ROOT / "build" / "reltools" / "tests" / "e2e" / "tools"),
                    help="the folder of the whep_readers tool: an optimised build with the tests (a debug "
                         "build's readers fall behind beyond a few)")
    ap.add_argument("--peers-bench-work", default=str(ROOT / "build" / "peers-bench"))
    ap.add_argument("--n", default="1,50,200")
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--window", type=float, default=20)
    args = ap.parse_args()
    work = pathlib.Path(args.peers_bench_work)
    ns = f"velm-webrtc-bench-{os.getpid()}-{secrets.token_hex(2)}"
    procs = []
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        in_ns = ["ip", "netns", "exec", ns]
        with tempfile.TemporaryDirectory(prefix="velm-webrtc-bench-") as tmp:
            feed = os.path.join(tmp, "feed.mkv")
            subprocess.run(["ffmpeg", "-v", "error", "-i", str(work / "input.mp4"), "-c:v", "copy", "-c:a", "libopus",
                            "-b:a", "128k", "-ac", "2", feed], check=True)
            conf = quiet_conf()
            conf.update({"logLevel": "warn", "rtsp": True, "rtspAddress": f"127.0.0.1:{RTSP}",
                         "rtspTransports": ["tcp"], "webrtc": True, "webrtcAddress": f"127.0.0.1:{HTTP}",
                         "webrtcLocalUDPAddress": f"127.0.0.1:{UDP}", "webrtcIPsFromInterfaces": False,
                         "webrtcAdditionalHosts": ["127.0.0.1"], "paths": {"s": {}}})
            conf_path = os.path.join(tmp, "bench.yml")
            with open(conf_path, "w", encoding="utf-8") as f:
                f.write(json.dumps(conf))
            env = dict(os.environ, XDG_RUNTIME_DIR=tmp)
            procs.append(subprocess.Popen(in_ns + [args.program, conf_path], env=env, stdout=subprocess.DEVNULL))
            pid = server_pid(ns)
            time.sleep(1)
            procs.append(subprocess.Popen(in_ns + [
                "ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", feed, "-c", "copy",
                "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{RTSP}/s"]))
            base_cpu, base_rss = measure(pid, args.warmup, args.window)
            print(json.dumps({"readers": 0, "cpu": round(base_cpu, 2), "rss_kib": base_rss}), flush=True)
            for n in (int(x) for x in args.n.split(",")):
                rss0 = rss_kib(pid)
                readers = subprocess.Popen(in_ns + [os.path.join(args.tools, "whep_readers"),
                                                    f"http://127.0.0.1:{HTTP}/s/whep", str(n)],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                procs.append(readers)
                ready = readers.stdout.readline().decode().strip()
                if ready != f"ready {n}":
                    print(json.dumps({"proto": "whep", "n": n, "error": ready}), flush=True)
                    readers.kill()
                    readers.wait()
                    continue
                # The tool prints its counts once a second: keep the last.
                last = {}
                threading.Thread(target=follow, args=(readers.stdout, last), daemon=True).start()
                time.sleep(args.warmup)
                c0, t0, p0 = cpu_seconds(pid), time.monotonic(), last.get("slowest", 0)
                time.sleep(args.window)
                c1, t1, p1 = cpu_seconds(pid), time.monotonic(), last.get("slowest", 0)
                rss = rss_kib(pid)
                readers.stdin.close()
                readers.wait(timeout=120)
                cpu = 100 * (c1 - c0) / (t1 - t0)
                print(json.dumps({"proto": "whep", "n": n, "cpu_per_reader": round((cpu - base_cpu) / n, 4),
                                  "rss_per_reader_kib": round((rss - rss0) / n, 1),
                                  "slowest_pps": round((p1 - p0) / (t1 - t0), 1)}), flush=True)
                time.sleep(2)
                stats = os.path.join(tmp, f"rtsp-{n}.txt")
                duration = int(args.warmup + args.window + 10)
                rss0 = rss_kib(pid)
                rtsp = subprocess.Popen(in_ns + [str(work / "rtspread"), f"rtsp://127.0.0.1:{RTSP}/s", str(n), stats,
                                                 str(duration)])
                procs.append(rtsp)
                time.sleep(args.warmup)
                c0, t0 = cpu_seconds(pid), time.monotonic()
                frames0 = read_frames(stats)
                time.sleep(args.window)
                c1, t1 = cpu_seconds(pid), time.monotonic()
                frames1 = read_frames(stats)
                rss = rss_kib(pid)
                rtsp.wait(timeout=duration + 30)
                slowest = min((frames1.get(i, 0) - frames0.get(i, 0) for i in frames1), default=0) / args.window
                cpu = 100 * (c1 - c0) / (t1 - t0)
                print(json.dumps({"proto": "rtsp", "n": n, "cpu_per_reader": round((cpu - base_cpu) / n, 4),
                                  "rss_per_reader_kib": round((rss - rss0) / n, 1),
                                  "slowest_fps": round(slowest, 1)}), flush=True)
                time.sleep(2)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        subprocess.run(["ip", "netns", "del", ns], check=False)
    return 0


def follow(out, last: dict) -> None:
    """Keeps the slowest reader's count of the tool's latest line."""
    for line in out:
        words = line.decode().split()
        if len(words) == 3 and words[0] == "packets":
            last["slowest"] = int(words[2])


def read_frames(path: str) -> dict[int, int]:
    """The video frames of every rtspread connection so far."""
    try:
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return {}
    return {int(w[0]): int(w[1]) for w in (line.split() for line in lines) if len(w) >= 2}


if __name__ == "__main__":
    sys.exit(main())
