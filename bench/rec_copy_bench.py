#!/usr/bin/env python3
"""The second copy's rate against `cp` followed by `sync` to the same place.

--gib (default 1) GiB of finished recordings (files of --file-mib MiB, named
as the recorder names them and last written 5 minutes ago) are copied twice
to folders on the same disk: once by `cp -r` then `sync`, once by the server
started from a YAML file with the second copy turned on with curl (from the
request until the recorder panel shows every file copied). Target: the
server reaches at least 90 % of cp's rate. The server's resident memory is
sampled every 100 ms during its copy; its growth is reported (target: flat,
a few MiB whatever the amount copied).

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/rec_copy_bench.py [--gib 1] [--file-mib 64] [--work /tmp/velm-rec-copy-bench]

VELM_BIN names another build's program. Everything listens on 127.0.0.1.
"""

import argparse
import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def origin_word() -> str:
    # The same source the e2e tests read it from.
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import test_dashboard  # noqa: E402
    return test_dashboard.origin_word()


def rss(pid: int) -> int:
    with open(f"/proc/{pid}/statm", encoding="ascii") as f:
        return int(f.read().split()[1]) * PAGE


def server_pid(supervisor: int) -> int:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{supervisor}/task/{supervisor}/children", encoding="ascii") as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            pass
        time.sleep(0.1)
    raise SystemExit("no server child")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=float, default=1.0)
    ap.add_argument("--file-mib", type=int, default=64)
    ap.add_argument("--work", default="/tmp/velm-rec-copy-bench")
    a = ap.parse_args()

    shutil.rmtree(a.work, ignore_errors=True)
    rec = os.path.join(a.work, "rec", "cam")
    os.makedirs(rec)
    count = max(1, int(a.gib * 1024 / a.file_mib))
    chunk = os.urandom(1 << 20)
    start = datetime.datetime(2026, 1, 1, 10, 0, 0)
    old = time.time() - 300
    for i in range(count):
        name = (start + datetime.timedelta(seconds=30 * i)).strftime("%Y-%m-%d_%H-%M-%S-%f") + ".mp4"
        path = os.path.join(rec, name)
        with open(path, "wb") as f:
            for _ in range(a.file_mib):
                f.write(chunk)
        os.utime(path, (old, old))
    subprocess.run(["sync"], check=True)
    total = count * a.file_mib << 20
    print(f"{count} files of {a.file_mib} MiB ({total / (1 << 30):.2f} GiB) in {rec}")

    # cp, then sync.
    dst = os.path.join(a.work, "cp-copy")
    t0 = time.monotonic()
    subprocess.run(["cp", "-r", os.path.join(a.work, "rec"), dst], check=True)
    subprocess.run(["sync"], check=True)
    cp_s = time.monotonic() - t0
    shutil.rmtree(dst)
    subprocess.run(["sync"], check=True)

    # The server.
    port = free_port()
    conf = os.path.join(a.work, "velmlive.yml")
    with open(conf, "w", encoding="utf-8") as f:
        f.write("logLevel: info\nrtsp: no\nrtmp: no\nhls: no\nwebrtc: no\nsrt: no\nmoq: no\napi: no\n"
                "metrics: no\npprof: no\nplayback: no\ndashboard: yes\ndashboardWindow: no\n"
                "dashboardOpenBrowser: no\ntunnel: no\nedge: no\nnetlog: no\nupdateCheck: no\ngoLive: no\n"
                "ndi: no\ncaptions: no\ncluster: none\n"
                f"dashboardAddress: 127.0.0.1:{port}\n"
                f"pathDefaults:\n  recordPath: {a.work}/rec/%path/%Y-%m-%d_%H-%M-%S-%f\npaths:\n  cam:\n")
    env = dict(os.environ, XDG_RUNTIME_DIR=os.path.join(a.work, "run"))
    os.makedirs(env["XDG_RUNTIME_DIR"], exist_ok=True)
    log = open(os.path.join(a.work, "server.log"), "wb")
    proc = subprocess.Popen([SERVER, conf], stdout=log, stderr=subprocess.STDOUT, cwd=a.work, env=env)
    try:
        child = server_pid(proc.pid)
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                urllib.request.urlopen(base + "/api/recorder", timeout=5).read()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        word = origin_word()
        copy = os.path.join(a.work, "server-copy")
        os.makedirs(copy)
        before = rss(child)
        peak = before
        req = urllib.request.Request(base + "/api/recorder/copy", method="POST",
                                     data=json.dumps({"enabled": True, "folder": copy}).encode(),
                                     headers={"X-Requested-With": word, "Content-Type": "application/json"})
        t0 = time.monotonic()
        urllib.request.urlopen(req, timeout=30).read()
        while True:
            status = json.loads(urllib.request.urlopen(base + "/api/recorder", timeout=30).read())["copy"]
            peak = max(peak, rss(child))
            if status["copied"] >= count and status["copying"] == "":
                break
            if status["error"]:
                raise SystemExit(f"copy failed: {status['error']}")
            time.sleep(0.1)
        server_s = time.monotonic() - t0
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    cp_rate = total / cp_s / (1 << 20)
    server_rate = total / server_s / (1 << 20)
    print(f"cp + sync: {cp_s:.2f} s, {cp_rate:.0f} MiB/s")
    print(f"server:    {server_s:.2f} s, {server_rate:.0f} MiB/s ({100 * server_rate / cp_rate:.0f} % of cp)")
    print(f"server resident memory: {before / (1 << 20):.1f} MiB before, {peak / (1 << 20):.1f} MiB at most "
          f"(+{(peak - before) / (1 << 20):.1f} MiB)")
    shutil.rmtree(a.work, ignore_errors=True)


if __name__ == "__main__":
    main()
