#!/usr/bin/env python3
"""What an upload into the media folder costs: a file of --gib GiB (random
bytes) sent by "curl -F file=@..." over loopback to POST /api/inputs/media,
timed to its answer, while the server's resident memory is sampled every
20 ms; beside it, "cp" of the same file into the same folder. The targets:
the server grows by under 16 MiB, and the upload runs at 60 % or more of
cp's speed.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/media_upload_bench.py [--gib 4] [--dir /some/folder]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). The folder (default: a temporary one under /tmp) needs room
for three copies of the file. Everything listens on 127.0.0.1.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def origin_word() -> str:
    with open(os.path.join(ROOT, "web", "dashboard", "app.js"), encoding="utf-8") as f:
        return re.search(r"^export const REQUEST_ORIGIN_WORD = '([a-z]{5})';$", f.read(), re.M).group(1)


def rss(pid: int) -> int:
    """Resident bytes of a process; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def wait_listening(port: int, proc: subprocess.Popen) -> None:
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("the server ended")
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    sys.exit("the dashboard did not listen")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=4)
    ap.add_argument("--dir", default=None)
    a = ap.parse_args()
    size = int(a.gib * (1 << 30))
    with tempfile.TemporaryDirectory(prefix="velm-upload-bench-", dir=a.dir) as tmp:
        source = os.path.join(tmp, "source.mp4")
        with open(source, "wb") as f:
            block = os.urandom(16 << 20)
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)
        port = free_port()
        conf = os.path.join(tmp, "velmlive.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"logLevel: warn\nrtsp: no\nrtmp: no\nhls: no\nwebrtc: no\nsrt: no\nmoq: no\napi: no\n"
                    f"metrics: no\npprof: no\nplayback: no\ndashboard: yes\ndashboardAddress: 127.0.0.1:{port}\n"
                    "dashboardWindow: no\ndashboardOpenBrowser: no\ntunnel: no\nedge: no\nnetlog: no\n"
                    "updateCheck: no\ngoLive: no\nndi: no\ncaptions: no\ncluster: none\n")
        run = os.path.join(tmp, "run")
        os.makedirs(run, mode=0o700)
        srv = subprocess.Popen([SERVER, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=dict(os.environ, XDG_RUNTIME_DIR=run))
        try:
            wait_listening(port, srv)
            time.sleep(1)  # the start-up's own allocations settle
            base = rss(srv.pid)
            peak = [base]
            done = threading.Event()

            def sample() -> None:
                while not done.is_set():
                    peak[0] = max(peak[0], rss(srv.pid))
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            t = time.monotonic()
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                  f"X-Requested-With: {origin_word()}", "-H", "Expect:", "-F",
                                  f"file=@{source};filename=up.mp4", f"http://127.0.0.1:{port}/api/inputs/media"],
                                 capture_output=True, check=True)
            upload = time.monotonic() - t
            done.set()
            sampler.join()
            if out.stdout.decode() != "200":
                sys.exit(f"upload answered {out.stdout.decode()}")
            stored = os.path.join(tmp, "media", "up.mp4")
            if os.path.getsize(stored) != size:
                sys.exit("the stored file has another size")
            os.remove(stored)
            t = time.monotonic()
            subprocess.run(["cp", source, os.path.join(tmp, "media", "cp.mp4")], check=True)
            copy = time.monotonic() - t
        finally:
            srv.terminate()
            srv.wait()
        mib = size / (1 << 20)
        print(f"file: {a.gib:g} GiB")
        print(f"upload: {upload:.2f} s, {mib / upload:.0f} MiB/s")
        print(f"cp:     {copy:.2f} s, {mib / copy:.0f} MiB/s")
        print(f"upload speed / cp speed: {copy / upload * 100:.0f} % (target: 60 % or more)")
        print(f"server memory: {base / (1 << 20):.1f} MiB before, {peak[0] / (1 << 20):.1f} MiB at most, "
              f"growth {(peak[0] - base) / (1 << 20):.1f} MiB (target: under 16 MiB)")
        shutil.rmtree(os.path.join(tmp, "media"), ignore_errors=True)


if __name__ == "__main__":
    main()
