#!/usr/bin/env python3
"""What an idle server costs: the program of a release build started from a
YAML file with every server off but the ones named (--on srt, say), no
publisher and no reader; the CPU it spends over a window, in all and per
thread (by the thread's name), so that a library's own thread (libsrt's
SRT:GC, say) shows apart from ours.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/idle_server_bench.py --on srt [--seconds 60] [--runs 2]

VELM_BIN names another build's program.
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import QUIET_CONF, server_child  # noqa: E402
from bench_server import free_port  # noqa: E402
from proc_tree import TICK, cpu_seconds  # noqa: E402

SERVER = os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive"))
# The address key of each server that --on can switch on, and its transport.
ADDRESSES = {"srt": ("srtAddress", "udp"), "rtsp": ("rtspAddress", "tcp"), "rtmp": ("rtmpAddress", "tcp"),
             "hls": ("hlsAddress", "tcp"), "api": ("apiAddress", "tcp"), "metrics": ("metricsAddress", "tcp")}


def thread_seconds(pid: int) -> dict:
    """CPU seconds of each thread name of a process (threads of one name
    added up)."""
    out = collections.Counter()
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                head, tail = f.read().rsplit(")", 1)
        except FileNotFoundError:
            continue  # ended meanwhile
        name = head.split("(", 1)[1]
        fields = tail.split()
        out[name] += (int(fields[11]) + int(fields[12])) / TICK
    return out


def conf_text(servers: list) -> str:
    text = QUIET_CONF.replace("logLevel: info", "logLevel: warn")
    for name in servers:
        key, transport = ADDRESSES[name]
        text = text.replace(f"{name}: no", f"{name}: yes") + f"{key}: 127.0.0.1:{free_port(transport)}\n"
    return text + "paths:\n  all_others:\n"


def one_run(servers: list, seconds: float) -> tuple:
    with tempfile.TemporaryDirectory(prefix="idle-bench-") as tmp:
        conf = os.path.join(tmp, "idle.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(conf_text(servers))
        # A runtime folder of its own: one copy of the program runs per
        # runtime folder, and another may be running on this machine.
        run = os.path.join(tmp, "run")
        os.mkdir(run, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=run, NORIX_PUBLIC_IP_URL="")
        supervisor = subprocess.Popen([SERVER, conf], cwd=tmp, env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            pid = server_child(supervisor)
            time.sleep(5)  # paces the measurement: start-up is not what is measured
            if supervisor.poll() is not None:
                raise RuntimeError(f"the server ended with {supervisor.returncode}")
            start = time.monotonic()
            before, threads_before = cpu_seconds(pid), thread_seconds(pid)
            supervisor_before = cpu_seconds(supervisor.pid)
            time.sleep(seconds)  # the window measured
            after, threads_after = cpu_seconds(pid), thread_seconds(pid)
            supervisor_after = cpu_seconds(supervisor.pid)
            took = time.monotonic() - start
        finally:
            supervisor.terminate()
            supervisor.wait(timeout=30)
    threads = {name: (threads_after[name] - threads_before.get(name, 0.0)) / took for name in threads_after}
    if pid != supervisor.pid:
        threads["(the supervisor, all its threads)"] = (supervisor_after - supervisor_before) / took
    return (after - before) / took, threads


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--on", default="srt", help="servers to switch on, comma-separated (default srt)")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=2)
    args = parser.parse_args()
    if not os.path.exists(SERVER):
        print(f"{SERVER} is missing: build velmlive with the release preset", file=sys.stderr)
        return 2
    servers = [s for s in args.on.split(",") if s]
    for name in servers:
        if name not in ADDRESSES:
            print(f"--on: unknown server {name} (known: {', '.join(ADDRESSES)})", file=sys.stderr)
            return 2
    print(f"idle server with {', '.join(servers) or 'nothing'} on, {args.seconds:.0f}-s windows")
    for run in range(1, args.runs + 1):
        total, threads = one_run(servers, args.seconds)
        print(f"run {run}: {100 * total:.3f} % of a core in all (the server; the supervisor apart)")
        for name, share in sorted(threads.items(), key=lambda t: -t[1]):
            if share > 0:
                print(f"  {100 * share:7.3f} %  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
