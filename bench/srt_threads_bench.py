#!/usr/bin/env python3
"""Where an SRT server's CPU goes, thread by thread: the program of a release
build with only its SRT server on, N feeds published into it by ffmpeg in
real time and each read back by ffmpeg; over a window, the CPU and the
context switches of the server's threads, added up per thread name (libsrt
names its own: SRT:RcvQ:w1, SRT:SndQ:w1, SRT:TsbPd, SRT:GC), so that what
libsrt spends shows apart from ours.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  ../shared/peers-bench/make_input.sh build/peers-bench
  python3 bench/srt_threads_bench.py [--n 5] [--seconds 10] [input.mp4]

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
from proc_tree import TICK  # noqa: E402

SERVER = os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive"))


def threads(pid: int) -> dict:
    """Per thread id: (name, CPU ticks, context switches)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat", encoding="ascii") as f:
                head, tail = f.read().rsplit(")", 1)
            with open(f"/proc/{pid}/task/{tid}/status", encoding="ascii") as f:
                switches = sum(int(line.split()[1]) for line in f if "ctxt_switches" in line)
        except FileNotFoundError:
            continue  # ended meanwhile
        fields = tail.split()
        out[tid] = (head.split("(", 1)[1], int(fields[11]) + int(fields[12]), switches)
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=5, help="feeds published and read back (1 to 20)")
    parser.add_argument("--seconds", type=float, default=10.0, help="the window measured")
    parser.add_argument("input", nargs="?", default=os.path.join(ROOT, "build", "peers-bench", "input.mp4"))
    args = parser.parse_args()
    if not 1 <= args.n <= 20:
        parser.error("--n goes from 1 to 20")
    for path, what in ((SERVER, "build velmlive with the release preset"), (args.input, "run make_input.sh")):
        if not os.path.exists(path):
            print(f"{path} is missing: {what}", file=sys.stderr)
            return 2
    port = free_port("udp")
    with tempfile.TemporaryDirectory(prefix="srt-threads-") as tmp:
        conf = os.path.join(tmp, "srt.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("srt: no", "srt: yes") +
                    f"srtAddress: 127.0.0.1:{port}\nauthInternalUsers:\n- user: any\n  permissions:\n"
                    "  - action: publish\n  - action: read\npaths:\n  all_others:\n")
        run = os.path.join(tmp, "run")
        os.mkdir(run, 0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=run, NORIX_PUBLIC_IP_URL="")
        supervisor = subprocess.Popen([SERVER, conf], cwd=tmp, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        peers = []
        try:
            pid = server_child(supervisor)
            time.sleep(1)  # the listener opens
            url = f"srt://127.0.0.1:{port}?streamid="
            for i in range(args.n):
                peers.append(subprocess.Popen(
                    ["ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", args.input,
                     "-c", "copy", "-f", "mpegts", f"{url}publish:s{i}&pkt_size=1316"]))
            time.sleep(4)  # a reader that comes before its stream is refused
            for i in range(args.n):
                peers.append(subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", f"{url}read:s{i}",
                                               "-c", "copy", "-f", "null", "-"]))
            time.sleep(6)  # the readers settle: not what is measured
            before = threads(pid)
            start = time.monotonic()
            time.sleep(args.seconds)  # the window measured
            after = threads(pid)
            took = time.monotonic() - start
            ended = [p for p in peers if p.poll() is not None]
            if ended:
                print(f"{len(ended)} of the ffmpeg peers ended early: the figures are not of {args.n} streams",
                      file=sys.stderr)
        finally:
            for p in peers:
                p.terminate()
            for p in peers:
                p.wait(timeout=30)
            supervisor.terminate()
            supervisor.wait(timeout=30)
    per = collections.defaultdict(lambda: [0, 0, 0])
    for tid, (name, cpu, switches) in after.items():
        _, cpu0, switches0 = before.get(tid, (name, 0, 0))
        per[name][0] += cpu - cpu0
        per[name][1] += switches - switches0
        per[name][2] += 1
    total = sum(v[0] for v in per.values())
    print(f"SRT server, {args.n} stream(s) published and read back, {took:.0f}-s window "
          f"(CPU in % of a core, from clock ticks of {1000 // TICK} ms)")
    for name, (cpu, switches, count) in sorted(per.items(), key=lambda t: -t[1][0]):
        print(f"  {100 * cpu / TICK / took:6.2f} %  {switches / took:7.0f} switches/s  {name} ({count} threads)")
    print(f"  {100 * total / TICK / took:6.2f} %  in all, {100 * total / TICK / took / args.n:.2f} % per stream")
    return 0


if __name__ == "__main__":
    sys.exit(main())
