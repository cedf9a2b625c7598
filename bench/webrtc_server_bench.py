#!/usr/bin/env python3
"""CPU and memory per WHEP reader of the WebRTC server, next to RTSP
readers of the same feed in the same run, for each SRTP profile.

The feed of ../shared/peers-bench (1280x720 30 fps H.264, about 4 Mbit/s,
a key frame every 2 s, no B-frames) with its AAC replaced by Opus (WebRTC
carries no AAC) is published over RTSP into one path (ffmpeg -re
-stream_loop -1 -c copy). For each N, N readers play it over WHEP (the
whep_readers tool: many readers on the stack's peer connection in one
process), once per SRTP profile (the readers offer only that one), then N
light RTSP readers (peers-bench's rtspread, interleaved over TCP). Each of
these points gets a server and a publisher of its own, as peers-bench's
runs do, so that no point reuses memory an earlier one freed: the server's
CPU (user + system) over a window after a warm-up, less the same figure
without readers, and its resident memory at the end of the window, less
the figure just before the readers came. Everything runs in a network
namespace of its own that has nothing but its loopback interface (as root).

    cmake --preset bench && cmake --build build/bench -j2 --target velmlive webrtc_send_bench whep_readers
    ../shared/peers-bench/build.sh && ../shared/peers-bench/make_input.sh
    python3 bench/webrtc_server_bench.py [--n 1,50,200] [--window 20] [--profiles ...]
        [--server-cores 2,3 --reader-cores 4-7]

The server and the publisher run on --server-cores, the readers (WHEP and
RTSP alike) on --reader-cores; without them, everything shares the cores
the bench itself runs on.

Prints one JSON line per point: "cpu_per_reader" in percent of a core,
"rss_per_reader_kib", and the slowest reader's video frames a second
("kept_up": at least 28.5 of the feed's 30, peers-bench's rule), for WHEP
also its packets a second (about 470 for this feed). Then, per profile and
N, the target: CPU per WHEP reader at most the RTSP reader's plus 1.3 times
the cost of protecting and sending the packets a WHEP reader got
(webrtc_send_bench's BM_ProtectAndSendmmsg with the send, the median of
its repetitions, per packet), memory at most 256 KiB per reader.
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


PROFILES = "AEAD_AES_128_GCM,AES_CM_128_HMAC_SHA1_80"
FLOOR_FACTOR = 1.3
MAX_RSS_KIB = 256
MIN_FPS = 28.5


def send_floor(bench: str, profiles: list[str]) -> dict[str, float]:
    """Nanoseconds of CPU per packet protected and sent with sendmmsg, per
    profile: the median of webrtc_send_bench's repetitions."""
    out = subprocess.run([bench, "--benchmark_filter=BM_ProtectAndSendmmsg/1/", "--benchmark_format=json",
                          "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
                         stdout=subprocess.PIPE, check=True).stdout
    floors = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median" or b.get("label") not in profiles:
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        floors[b["label"]] = b["cpu_time"] * scale / 14  # 14 packets a unit
    return floors


class Server:
    """The program and the publisher in the namespace."""

    def __init__(self, args, in_ns: list[str], ns: str, conf_path: str, feed: str, tmp: str):
        env = dict(os.environ, XDG_RUNTIME_DIR=tmp)
        self.procs = [subprocess.Popen(in_ns + pinned(args.server_cores) + [args.program, conf_path], env=env,
                                       stdout=subprocess.DEVNULL)]
        self.pid = server_pid(ns)
        time.sleep(1)
        self.procs.append(subprocess.Popen(in_ns + pinned(args.server_cores) + [
            "ffmpeg", "-v", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", feed, "-c", "copy",
            "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{RTSP}/s"]))

    def stop(self) -> None:
        stop_all(self.procs)
        self.procs.clear()


def pinned(cores: str) -> list[str]:
    """The prefix that runs a program on the given cores; none: the cores the bench runs on."""
    return ["taskset", "-c", cores] if cores else []


def stop_all(procs: list) -> None:
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def whep_phase(args, in_ns: list[str], srv: Server, n: int, profile: str, base_cpu: float) -> dict:
    time.sleep(args.warmup)
    rss0 = rss_kib(srv.pid)
    readers = subprocess.Popen(in_ns + pinned(args.reader_cores) + [args.readers, f"http://127.0.0.1:{HTTP}/s/whep",
                                        str(n), profile], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    srv.procs.append(readers)
    ready = readers.stdout.readline().decode().strip()
    if ready != f"ready {n}":
        return {"proto": "whep", "profile": profile, "n": n, "error": ready}
    # The tool prints its counts once a second: keep the last.
    last = {}
    threading.Thread(target=follow, args=(readers.stdout, last), daemon=True).start()
    time.sleep(args.warmup)
    c0, t0, p0, f0 = cpu_seconds(srv.pid), time.monotonic(), last.get("slowest", 0), last.get("frames", 0)
    r0 = cpu_seconds(readers.pid)
    time.sleep(args.window)
    c1, t1, p1, f1 = cpu_seconds(srv.pid), time.monotonic(), last.get("slowest", 0), last.get("frames", 0)
    r1 = cpu_seconds(readers.pid)
    rss = rss_kib(srv.pid)
    readers.stdin.close()
    readers.wait(timeout=120)
    cpu = 100 * (c1 - c0) / (t1 - t0)
    fps = (f1 - f0) / (t1 - t0)
    return {"proto": "whep", "profile": profile, "n": n, "server_cores": round(cpu / 100, 4),
            "cpu_per_reader": round((cpu - base_cpu) / n, 4), "rss_per_reader_kib": round((rss - rss0) / n, 1),
            "slowest_pps": round((p1 - p0) / (t1 - t0), 1), "slowest_fps": round(fps, 1), "kept_up": fps >= MIN_FPS,
            "reader_cores": round((r1 - r0) / (t1 - t0), 4)}


def rtsp_phase(args, in_ns: list[str], srv: Server, n: int, base_cpu: float, work: pathlib.Path, tmp: str) -> dict:
    time.sleep(args.warmup)
    stats = os.path.join(tmp, f"rtsp-{n}.txt")
    duration = int(2 * args.warmup + args.window + 10)
    rss0 = rss_kib(srv.pid)
    rtsp = subprocess.Popen(in_ns + pinned(args.reader_cores) + [str(work / "rtspread"), f"rtsp://127.0.0.1:{RTSP}/s", str(n), stats,
                                     str(duration)])
    srv.procs.append(rtsp)
    time.sleep(args.warmup)
    c0, t0 = cpu_seconds(srv.pid), time.monotonic()
    frames0 = read_frames(stats)
    time.sleep(args.window)
    c1, t1 = cpu_seconds(srv.pid), time.monotonic()
    frames1 = read_frames(stats)
    rss = rss_kib(srv.pid)
    rtsp.wait(timeout=duration + 30)
    streaming = len(frames1)
    slowest = min((frames1.get(i, 0) - frames0.get(i, 0) for i in frames1), default=0) / (t1 - t0)
    if streaming < n:
        slowest = 0.0
    cpu = 100 * (c1 - c0) / (t1 - t0)
    return {"proto": "rtsp", "n": n, "server_cores": round(cpu / 100, 4),
            "cpu_per_reader": round((cpu - base_cpu) / n, 4), "rss_per_reader_kib": round((rss - rss0) / n, 1),
            "slowest_fps": round(slowest, 1), "kept_up": slowest >= MIN_FPS}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "bench" / "app" / "velmlive"))
    ap.add_argument("--readers", default=str(ROOT / "build" / "bench" / "bench" / "whep_readers"),
                    help="the whep_readers tool, optimised (a debug build's readers fall behind beyond a few)")
    ap.add_argument("--send-bench", default=str(ROOT / "build" / "bench" / "bench" / "webrtc_send_bench"))
    ap.add_argument("--peers-bench-work", default=str(ROOT / "build" / "peers-bench"))
    ap.add_argument("--n", default="1,50,200")
    ap.add_argument("--profiles", default=PROFILES, help="SRTP profiles the WHEP readers offer, one per phase")
    ap.add_argument("--server-cores", default="", help="cores of the server and the publisher (taskset -c list)")
    ap.add_argument("--reader-cores", default="", help="cores of the readers (taskset -c list)")
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--window", type=float, default=20)
    args = ap.parse_args()
    work = pathlib.Path(args.peers_bench_work)
    profiles = args.profiles.split(",")
    floors = send_floor(args.send_bench, profiles)
    print(json.dumps({"send_floor_ns_per_packet": {k: round(v, 1) for k, v in floors.items()}}), flush=True)
    ns = f"velm-webrtc-bench-{os.getpid()}-{secrets.token_hex(2)}"
    results = []
    subprocess.run(["ip", "netns", "add", ns], check=True)
    srv = None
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
            srv = Server(args, in_ns, ns, conf_path, feed, tmp)
            base_cpu, base_rss = measure(srv.pid, args.warmup, args.window)
            srv.stop()
            print(json.dumps({"readers": 0, "server_cores": round(base_cpu / 100, 4), "rss_kib": base_rss}),
                  flush=True)
            for n in (int(x) for x in args.n.split(",")):
                for profile in profiles + ["rtsp"]:
                    srv = Server(args, in_ns, ns, conf_path, feed, tmp)
                    try:
                        if profile == "rtsp":
                            row = rtsp_phase(args, in_ns, srv, n, base_cpu, work, tmp)
                        else:
                            row = whep_phase(args, in_ns, srv, n, profile, base_cpu)
                    finally:
                        srv.stop()
                    results.append(row)
                    print(json.dumps(row), flush=True)
    finally:
        if srv is not None:
            srv.stop()
        subprocess.run(["ip", "netns", "del", ns], check=False)
    summarize(results, floors)
    return 0


def summarize(results: list[dict], floors: dict[str, float]) -> None:
    """The target of each WHEP point against the RTSP point of the same N."""
    rtsp = {r["n"]: r for r in results if r["proto"] == "rtsp" and "error" not in r}
    for r in results:
        if r["proto"] != "whep" or "error" in r or r["n"] not in rtsp or r["profile"] not in floors:
            continue
        # Percent of a core for the packets this reader got a second.
        send = floors[r["profile"]] * r["slowest_pps"] / 1e9 * 100
        cpu_limit = rtsp[r["n"]]["cpu_per_reader"] + FLOOR_FACTOR * send
        met = (r["kept_up"] and rtsp[r["n"]]["kept_up"] and r["cpu_per_reader"] <= cpu_limit
               and r["rss_per_reader_kib"] <= MAX_RSS_KIB)
        print(json.dumps({"target": r["profile"], "n": r["n"], "cpu_per_reader": r["cpu_per_reader"],
                          "rtsp_cpu_per_reader": rtsp[r["n"]]["cpu_per_reader"], "send_floor": round(send, 4),
                          "cpu_limit": round(cpu_limit, 4), "rss_per_reader_kib": r["rss_per_reader_kib"],
                          "rss_limit_kib": MAX_RSS_KIB, "kept_up": r["kept_up"] and rtsp[r["n"]]["kept_up"],
                          "met": met}), flush=True)


def follow(out, last: dict) -> None:
    """Keeps the slowest reader's count of the tool's latest line."""
    for line in out:
        words = line.decode().split()
        if len(words) == 4 and words[0] == "packets":
            last["slowest"] = int(words[2])
            last["frames"] = int(words[3])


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
