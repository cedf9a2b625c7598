#!/usr/bin/env python3
"""CPU of one path that three kinds of reader share, and the stream's own
part of it.

One publisher (the harness's 1280x720 30 fps H.264 + AAC input, about
4 Mbit/s, ffmpeg -re -stream_loop -1 -c copy over RTMP) feeds a path that
one RTMP player (a light reader of ../shared/peers-bench), one HLS muxer
(hlsAlwaysRemux) and one recorder (fMP4 segments) read. After a warm-up the
server's CPU is taken from /proc over a window; then, with --perf, perf
samples the server (-g) over a second window and the self time of the
stream's own symbols (velm::stream::) is summed, as a share of all the
server's samples and as cores.

    python3 bench/stream_share_bench.py [--program build/bench/app/velmlive] [--reps 2] [--perf]

--drop KEY,... leaves keys of the tests' quiet configuration out, for an
older program that does not know them. One JSON line per run. Everything
stays on loopback; every process started is stopped at the end.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import QUIET_CONF, free_port  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def tree(pid: int) -> list[int]:
    """The process and its descendants (the program runs its server in a
    child process of its own)."""
    parents = {}
    for d in pathlib.Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                parents[int(d.name)] = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += [c for c, pp in parents.items() if pp == p]
    return out


def cpu_ticks(pid: int) -> int:
    total = 0
    for p in tree(pid):
        try:
            fields = pathlib.Path(f"/proc/{p}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total


def rss_kib(pid: int) -> int:
    total = 0
    for p in tree(pid):
        try:
            for line in pathlib.Path(f"/proc/{p}/status").read_text().splitlines():
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def wait_port(port: int, proc: subprocess.Popen, limit: float = 20.0) -> None:
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise SystemExit(f"the server ended with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"port {port} never accepted")


def stop(proc: subprocess.Popen) -> None:
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def stream_share(perf_data: pathlib.Path) -> tuple[float, list[tuple[float, str]]]:
    """The summed self share (%) of the stream's symbols, and its largest ones."""
    out = subprocess.run(["perf", "report", "-i", str(perf_data), "--no-children", "--sort", "sym", "--stdio",
                          "-g", "none", "--percent-limit", "0"], capture_output=True, text=True, check=False).stdout
    total = 0.0
    top = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9.]+)%\s+\[[.k]\]\s+(.*)$", line)
        if not m or "velm::stream::" not in m.group(2):
            continue
        share = float(m.group(1))
        total += share
        top.append((share, m.group(2).strip()[:120]))
    top.sort(reverse=True)
    return total, top[:8]


def run_once(args: argparse.Namespace, rep: int) -> dict:
    rtmp, hls = free_port(), free_port()
    drop = {k for k in args.drop.split(",") if k}
    quiet = "\n".join(line for line in QUIET_CONF.splitlines() if line.partition(":")[0] not in drop) + "\n"
    with tempfile.TemporaryDirectory(prefix="velm-share-bench-") as tmp:
        tmpdir = pathlib.Path(tmp)
        conf = (quiet.replace("logLevel: info", "logLevel: warn").replace("rtmp: no", "rtmp: yes")
                .replace("hls: no", "hls: yes")
                + f"rtmpAddress: 127.0.0.1:{rtmp}\nhlsAddress: 127.0.0.1:{hls}\nhlsAlwaysRemux: yes\n"
                  "paths:\n  all_others:\n    record: yes\n"
                  f"    recordPath: {tmpdir}/rec/%path/%Y-%m-%d_%H-%M-%S-%f\n    recordFormat: fmp4\n")
        (tmpdir / "bench.yml").write_text(conf)
        procs = []
        try:
            with open(tmpdir / "server.log", "w") as log:
                server = subprocess.Popen([args.program, str(tmpdir / "bench.yml")], stdout=log, stderr=subprocess.STDOUT,
                                          start_new_session=True)
            procs.append(server)
            wait_port(rtmp, server)
            pub = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                                    args.input, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{rtmp}/s"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            procs.append(pub)
            time.sleep(3)
            duration = args.warm + args.seconds + (args.perf_seconds if args.perf else 0) + 5
            reader = subprocess.Popen([args.rtmpread, f"rtmp://127.0.0.1:{rtmp}/s", "1", str(tmpdir / "reader.stats"),
                                       str(duration)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            procs.append(reader)
            time.sleep(args.warm)
            t0, c0 = time.monotonic(), cpu_ticks(server.pid)
            time.sleep(args.seconds)
            t1, c1 = time.monotonic(), cpu_ticks(server.pid)
            res = {"program": args.program, "rep": rep, "window_s": round(t1 - t0, 2),
                   "server_cores": round((c1 - c0) / TICKS / (t1 - t0), 4), "server_rss_kib": rss_kib(server.pid)}
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{hls}/s/index.m3u8", timeout=5) as r:
                    res["hls_playlist"] = r.status == 200
            except OSError:
                res["hls_playlist"] = False
            rec = tmpdir / "rec" / "s"
            res["recorded_bytes"] = sum(p.stat().st_size for p in rec.glob("*")) if rec.exists() else 0
            res["reader_stats"] = (tmpdir / "reader.stats").read_text().strip()[:200] \
                if (tmpdir / "reader.stats").exists() else ""
            if args.perf:
                data = tmpdir / "perf.data"
                p0, q0 = time.monotonic(), cpu_ticks(server.pid)
                subprocess.run(["perf", "record", "-q", "-F", str(args.freq), "-g", "-o", str(data), "-p",
                                ",".join(map(str, tree(server.pid))), "--", "sleep", str(args.perf_seconds)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                p1, q1 = time.monotonic(), cpu_ticks(server.pid)
                share, top = stream_share(data)
                cores = (q1 - q0) / TICKS / (p1 - p0)
                res.update({"perf_window_cores": round(cores, 4), "stream_self_pct": round(share, 2),
                            "stream_self_cores": round(cores * share / 100, 5), "stream_top": top})
            return res
        finally:
            for p in reversed(procs):
                stop(p)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "bench" / "app" / "velmlive"))
    ap.add_argument("--input", default=str(ROOT / "build" / "peers-bench" / "input.mp4"))
    ap.add_argument("--rtmpread", default=str(ROOT / "build" / "peers-bench" / "rtmpread"))
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--warm", type=float, default=10.0)
    ap.add_argument("--seconds", type=float, default=20.0, help="CPU window (default 20 s)")
    ap.add_argument("--perf", action="store_true", help="then sample the server with perf")
    ap.add_argument("--perf-seconds", type=float, default=15.0)
    ap.add_argument("--freq", type=int, default=999)
    ap.add_argument("--drop", default="", help="keys of the quiet configuration to leave out")
    args = ap.parse_args()
    if args.perf and shutil.which("perf") is None:
        raise SystemExit("perf not found")
    for rep in range(1, args.reps + 1):
        print(json.dumps(run_once(args, rep)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
