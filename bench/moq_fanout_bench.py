#!/usr/bin/env python3
"""CPU and memory per Media over QUIC reader of the server, next to RTSP
readers of the same feed, in one run of the program.

A 4 Mbit/s 1280x720 30 fps H.264 + AAC feed (../shared/peers-bench's
input.mp4, or one made here) is published over RTSP (ffmpeg -re
-stream_loop -1 -c copy). Then, one after the other on the same server:
N native-QUIC light readers (tools/moq_readers: our client, objects
counted) and N RTSP/TCP light readers (../shared/peers-bench's rtspread).
For each the server's CPU over a window, less the publisher alone, is
divided by N; its resident memory growth too. A reader keeps up when it
got at least 90 % of the video frames of the window. Target at N=200: CPU
per MoQ reader at most 4x an RTSP reader's.

    python3 bench/moq_fanout_bench.py [--program build/release/app/velmlive]
        [--tools build/release/tests/e2e/tools] [--rtspread build/peers-bench/rtspread] [--n 200]
        [--server-cpus 5,6] [--reader-cpus 7,8] [--sends]

Prepare once: ../shared/peers-bench/build.sh (rtspread). The bench preset
builds the readers' tool as optimised as the server (--tools build/bench/bench).
Everything stays on loopback. --during-moq runs a command (its "{pid}"
replaced by the server's process id) alongside the Media over QUIC window,
for a profiler. --server-cpus and --reader-cpus pin the server and everything else (the
publisher and both kinds of readers) to CPU lists of their own (taskset), so
that the readers do not take the server's cores. --sends counts the server's
sendmsg/sendmmsg calls over the Media over QUIC window (perf stat on the
syscall tracepoints, which need tracefs: mount -t tracefs nodev
/sys/kernel/tracing) and reports them per unit (video frame or audio access
unit) and reader.
"""

import argparse
import hashlib
import json
import os
import signal
import pathlib
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import QUIET_CONF, free_port, free_tcp_udp_port, free_udp_pair, server_child  # noqa: E402

FPS = 30


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def window(pid: int, seconds: float) -> float:
    """The server's CPU seconds per second over the window."""
    start, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / (time.monotonic() - t0)


def make_input(tmp: str) -> str:
    for folder in (ROOT / "build" / "peers-bench", ROOT.parent / "build" / "peers-bench"):
        if (folder / "input.mp4").exists():
            return str(folder / "input.mp4")
    out = os.path.join(tmp, "input.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-f", "lavfi",
                    "-i", "sine=sample_rate=48000", "-t", "20", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "4M",
                    "-maxrate", "4M", "-bufsize", "4M", "-g", "60", "-bf", "0", "-c:a", "aac", "-ac", "2", out],
                   check=True)
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--tools", default=str(ROOT / "build" / "release" / "tests" / "e2e" / "tools"))
    ap.add_argument("--rtspread", default=str(ROOT / "build" / "peers-bench" / "rtspread"))
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--during-moq", default="", help="command run during the Media over QUIC window")
    ap.add_argument("--server-cpus", default="", help="CPU list the server is pinned to (taskset -c)")
    ap.add_argument("--reader-cpus", default="", help="CPU list of the publisher and the readers")
    ap.add_argument("--sends", action="store_true", help="count the server's send calls (perf stat)")
    args = ap.parse_args()
    args.program, args.tools, args.rtspread = (os.path.abspath(p) for p in (args.program, args.tools, args.rtspread))
    server_pin = ["taskset", "-c", args.server_cpus] if args.server_cpus else []
    reader_pin = ["taskset", "-c", args.reader_cpus] if args.reader_cpus else []
    for needed in (args.program, os.path.join(args.tools, "moq_readers"), args.rtspread):
        if not os.path.exists(needed):
            print(f"{needed} is missing (see the usage)", file=sys.stderr)
            return 2

    rtsp_port, rtp, moq_port, http_port = free_port(), free_udp_pair(), free_port("udp"), free_tcp_udp_port()
    with tempfile.TemporaryDirectory(prefix="velm-moq-fanout-") as tmp:
        source = make_input(tmp)
        conf = os.path.join(tmp, "bench.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(QUIET_CONF.replace("rtsp: no", "rtsp: yes").replace("moq: no", "moq: yes")
                    + f"rtspAddress: 127.0.0.1:{rtsp_port}\nrtpAddress: 127.0.0.1:{rtp}\n"
                      f"rtcpAddress: 127.0.0.1:{rtp + 1}\nrtspTransports: [tcp]\nwriteQueueSize: 1024\n"
                      f"moqHTTP2Address: 127.0.0.1:{http_port}\nmoqHTTP3Address: 127.0.0.1:{http_port}\n"
                      f"moqQUICAddress: 127.0.0.1:{moq_port}\npaths:\n  all_others:\n")
        # The program runs once per temporary folder (its lock lives there):
        # a folder of its own, so that another instance on the machine does not
        # make it exit at once.
        server = subprocess.Popen(server_pin + [args.program, conf], cwd=tmp, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, env=dict(os.environ, TMPDIR=tmp))
        procs = []
        try:
            for line in server.stdout:
                if b"[MoQ] started with listeners" in line:
                    break
            else:  # its output ended first (a port taken between the pick and the bind, say)
                print(f"the server did not start (exit status {server.wait()})", file=sys.stderr)
                return 1
            threading.Thread(target=server.stdout.read, daemon=True).start()
            pid = server_child(server)
            with open(os.path.join(tmp, "auto.crt"), encoding="ascii") as f:
                fingerprint = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
            url = f"rtsp://127.0.0.1:{rtsp_port}/s"
            procs.append(subprocess.Popen(reader_pin + ["ffmpeg", "-v", "error", "-re", "-stream_loop", "-1", "-i",
                                                        source, "-c", "copy", "-f", "rtsp", "-rtsp_transport", "tcp",
                                                        url],
                                          stdin=subprocess.DEVNULL))
            time.sleep(5)
            base_cpu = window(pid, args.seconds / 2)
            base_rss = rss_kib(pid)

            readers = subprocess.Popen(reader_pin + [os.path.join(args.tools, "moq_readers"),
                                                     f"moqt://127.0.0.1:{moq_port}/s", fingerprint, "moqt-19",
                                                     str(args.n), str(int(args.seconds + 5))],
                                       stdout=subprocess.PIPE)
            procs.append(readers)
            ready = readers.stdout.readline().decode().split()
            time.sleep(3)
            probe = None
            if args.during_moq:
                probe = threading.Timer(1, lambda: subprocess.run(args.during_moq.replace("{pid}", str(pid)),
                                                                  shell=True, check=False))
                probe.start()
            sends = None
            if args.sends:
                sends = subprocess.Popen(["perf", "stat", "-x,", "-e",
                                          "syscalls:sys_enter_sendmsg,syscalls:sys_enter_sendmmsg",
                                          "-p", str(pid)], stderr=subprocess.PIPE, text=True)
            moq_cpu = window(pid, args.seconds)
            send_calls = None
            if sends is not None:
                sends.send_signal(signal.SIGINT)
                _, err = sends.communicate(timeout=30)
                counts = [int(f.split(",")[0]) for f in err.splitlines()
                          if "sys_enter_send" in f and f.split(",")[0].isdigit()]
                # No count at all: perf could not trace (tracefs not mounted,
                # perf_event_paranoid), rather than no send.
                send_calls = sum(counts) if counts else None
                if not counts:
                    print(f"--sends: perf stat counted nothing: {err.strip()}", file=sys.stderr)
            if probe is not None:
                probe.join()
            moq_rss = rss_kib(pid)
            moq = json.loads(readers.stdout.readline().decode())
            readers.wait(timeout=60)

            stats = os.path.join(tmp, "rtsp.stats")
            rtspread = subprocess.Popen(reader_pin + [args.rtspread, url, str(args.n), stats,
                                                      str(int(args.seconds + 10))])
            procs.append(rtspread)
            time.sleep(5)
            with open(stats, encoding="ascii") as f:
                before = {ln.split()[0]: int(ln.split()[1]) for ln in f.read().splitlines()[1:]}
            rtsp_cpu = window(pid, args.seconds)
            rtsp_rss = rss_kib(pid)
            with open(stats, encoding="ascii") as f:
                after = {ln.split()[0]: int(ln.split()[1]) for ln in f.read().splitlines()[1:]}
            rtspread.wait(timeout=60)
        finally:
            for p in reversed(procs):
                if p.poll() is None:
                    p.terminate()
                    p.wait(timeout=30)
            server.terminate()
            server.wait(timeout=60)

    need = FPS * args.seconds * 0.9
    # The readers count from their set-up to their end, a longer window.
    moq_need = FPS * int(args.seconds + 5) * 0.9
    moq_keeping_up = sum(1 for v in moq["video"] if v >= moq_need)
    rtsp_keeping_up = sum(1 for k, v in after.items() if v - before.get(k, 0) >= need)
    moq_frames = sorted(moq["video"]) or [0]
    rtsp_frames = sorted(v - before.get(k, 0) for k, v in after.items()) or [0]
    moq_per = (moq_cpu - base_cpu) / max(1, moq["readers"])
    rtsp_per = (rtsp_cpu - base_cpu) / max(1, len(after))
    ratio = moq_per / rtsp_per if rtsp_per > 0 else float("inf")
    result = {
        "n": args.n,
        "frames_needed": {"moq": int(moq_need), "rtsp": int(need)},
        "moq": {"readers": int(ready[1]) if len(ready) > 1 else 0, "keeping_up": moq_keeping_up,
                "frames_min_median": [moq_frames[0], moq_frames[len(moq_frames) // 2]],
                "cpu_per_reader_pct": round(moq_per * 100, 4), "rss_kib_per_reader": round((moq_rss - base_rss) / args.n, 1)},
        "rtsp": {"readers": len(after), "keeping_up": rtsp_keeping_up,
                 "frames_min_median": [rtsp_frames[0], rtsp_frames[len(rtsp_frames) // 2]],
                 "cpu_per_reader_pct": round(rtsp_per * 100, 4),
                 "rss_kib_per_reader": round((rtsp_rss - base_rss) / args.n, 1)},
        "publisher_cpu_pct": round(base_cpu * 100, 2),
        "ratio": round(ratio, 2),
    }
    if send_calls is not None:
        # Units the readers got per second, over the send window.
        units = sum(moq["video"]) + sum(moq.get("audio", []))
        per_second = units / max(1, moq["readers"]) / int(args.seconds + 5)
        result["moq"]["sendmsg_per_unit_reader"] = round(
            send_calls / max(1, moq["readers"]) / max(1e-9, per_second * args.seconds), 3)
    print(json.dumps(result))
    return 0 if ratio <= 4 and moq_keeping_up == args.n else 1


if __name__ == "__main__":
    sys.exit(main())
