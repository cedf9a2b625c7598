#!/usr/bin/env python3
"""What the dashboard's edit of the configuration file adds to a change of
paths: a server started from a file of --paths configured paths (comments
and blank lines between them, as an operator writes) adds a path through
the control API (live only) and through the dashboard's /api/streampaths
(live, then the line edit of the file), --rounds times each, alternating,
over keep-alive connections; every added path is removed again the same
way. Each write of the file is followed by a pause (not measured) in which
the server's own reload of the written file settles: it reads the file at
most once a second, and an edit that met a pending reload would see the
path it just added taken back until the next one. Prints the median and the 90th percentile of each, and the difference
of the medians, which should stay within 10 ms.

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/streampaths_bench.py [--paths 500] [--rounds 40]

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1.
"""

import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
WORD = "velmo"
# The wait after each write of the file: the server's watcher signals at
# most once a second.
SETTLE = 1.2


def conf(paths: int, api: int, dashboard: int) -> str:
    lines = [
        "# benchmark server", "logLevel: warn", "rtsp: no", "rtmp: no", "hls: no", "webrtc: no", "srt: no",
        "moq: no", "metrics: no", "pprof: no", "playback: no", "dashboardWindow: no", "dashboardOpenBrowser: no",
        "tunnel: no", "edge: no", "netlog: no", "updateCheck: no", "goLive: no", "ndi: no", "captions: no",
        "cluster: none", "api: yes", f"apiAddress: 127.0.0.1:{api}", "dashboard: yes",
        f"dashboardAddress: 127.0.0.1:{dashboard}", "", "paths:",
    ]
    for i in range(paths):
        if i % 10 == 0:
            lines += ["", f"  # cameras {i} to {i + 9}"]
        lines += [f"  cam{i:03d}:", f"    label: Camera {i}", "    source: publisher"]
    return "\n".join(lines) + "\n"


def wait_port(port: int, proc: subprocess.Popen) -> None:
    for _ in range(600):
        if proc.poll() is not None:
            sys.exit(f"the server ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"nothing listens on {port}")


def timed(conn: http.client.HTTPConnection, method: str, target: str, body: str | None, headers: dict) -> float:
    start = time.perf_counter()
    conn.request(method, target, body=body, headers=headers)
    r = conn.getresponse()
    data = r.read()
    took = time.perf_counter() - start
    if r.status != 200:
        sys.exit(f"{method} {target}: {r.status} {data[:200]!r}")
    return took * 1000


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--paths", type=int, default=500)
    ap.add_argument("--rounds", type=int, default=40)
    args = ap.parse_args()
    if not os.path.exists(SERVER):
        sys.exit(f"{SERVER} is missing: build it first (see above)")

    with tempfile.TemporaryDirectory(prefix="streampaths-bench-") as tmp:
        api, dashboard = free_port(), free_port()
        path = os.path.join(tmp, "velmlive.yml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(conf(args.paths, api, dashboard))
        # A runtime folder of its own: another running instance must not
        # take this start for a second one of itself.
        run = os.path.join(tmp, "run")
        os.mkdir(run, 0o700)
        proc = subprocess.Popen([SERVER, path], cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, XDG_RUNTIME_DIR=run))
        try:
            wait_port(api, proc)
            wait_port(dashboard, proc)
            a = http.client.HTTPConnection("127.0.0.1", api, timeout=60)
            d = http.client.HTTPConnection("127.0.0.1", dashboard, timeout=60)
            json_type = {"Content-Type": "application/json"}
            page = {"Content-Type": "application/json", "X-Requested-With": WORD}
            via_api, via_page = [], []
            for i in range(args.rounds):
                name = f"bench{i}"
                body = json.dumps({"label": name})
                via_api.append(timed(a, "POST", f"/v3/config/paths/add/{name}a", body, json_type))
                timed(a, "DELETE", f"/v3/config/paths/delete/{name}a", None, {})
                via_page.append(timed(d, "POST", "/api/streampaths", json.dumps({"name": name + "d", "label": name}),
                                      page))
                # The reload of the written file settles (see above).
                time.sleep(SETTLE)
                timed(d, "DELETE", f"/api/streampaths?name={name}d", None, page)
                time.sleep(SETTLE)
            with open(path, encoding="utf-8") as f:
                if f.read() != conf(args.paths, api, dashboard):
                    sys.exit("the file did not come back to what it was")
        finally:
            proc.terminate()
            proc.wait(timeout=60)

    def line(what: str, xs: list[float]) -> str:
        xs = sorted(xs)
        return f"{what:<28} median {statistics.median(xs):7.2f} ms   p90 {xs[int(len(xs) * 0.9) - 1]:7.2f} ms"

    print(f"{args.paths} configured paths, {args.rounds} adds each")
    print(line("control API (live only)", via_api))
    print(line("dashboard (live + file)", via_page))
    extra = statistics.median(via_page) - statistics.median(via_api)
    print(f"the file edit adds {extra:.2f} ms (budget 10 ms): {'ok' if extra <= 10 else 'OVER'}")


if __name__ == "__main__":
    main()
