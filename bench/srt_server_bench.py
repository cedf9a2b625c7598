#!/usr/bin/env python3
"""N SRT feeds published into one server process and each read back,
next to srt-live-transmit relaying the same N feeds, in one run of the
peers-bench harness (../shared/peers-bench): CPU and memory per relayed
stream, ours against srt-live-transmit's.

The server is the program of a release build, started from a YAML file with
only its SRT server on:

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  ../shared/peers-bench/make_input.sh
  python3 bench/srt_server_bench.py [--srt-n 1,5] [--reps 1]

Extra arguments go to `bench.py compare` as they are.

After the harness's table (CPU per stream against each server's own N=0
run) it prints the whole cost per stream like for like: the server's CPU at
N streams divided by N, both sides. srt-live-transmit runs one process per
relayed stream, so at N=0 it costs nothing and its per-stream figure is its
whole cost; ours has one process with its SRT listener at N=0, whose cost is
libsrt's receive-queue thread (it looks at its UDP socket every few
milliseconds whether anything comes or not): the table over the baseline
leaves that out, this one keeps it in.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import QUIET_CONF  # noqa: E402
from bench_server import free_port  # noqa: E402

# ../shared from the main checkout, ../../shared from a worktree under wt/.
HARNESS = next((h for h in (os.path.join(ROOT, up, "shared", "peers-bench", "bench.py") for up in ("..", "../.."))
                if os.path.exists(h)), os.path.join(ROOT, "..", "shared", "peers-bench", "bench.py"))
# VELM_BIN names another build's program (a debug build checks the run, not
# the figures).
SERVER = os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive"))

# A free UDP port of loopback, so that other runs on the machine do not
# collide with this one.
PORT = free_port("udp")
# Every other server and service off.
CONF = (QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("srt: no", "srt: yes") +
        f"""srtAddress: 127.0.0.1:{PORT}
authInternalUsers:
- user: any
  permissions:
  - action: publish
  - action: read
paths:
  all_others:
""")


def main() -> int:
    if not os.path.exists(SERVER):
        print(f"{SERVER} is missing: build velmlive with the release preset", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="srt-bench-") as tmp:
        conf = os.path.join(tmp, "bench.yml")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(CONF)
        # A reader that comes before its publisher's stream is refused and
        # not retried (srt-live-transmit would hold it): the publishers get
        # 6 s rather than 3 before the readers come, which a loaded machine
        # needs.
        args = ["--pub-wait", "6", *(sys.argv[1:] or ["--srt-n", "1,5"])]
        cmd = [sys.executable, HARNESS, "compare", "--peers", "srt", *args,
               "--server-cmd", f"{SERVER} {conf}",
               "--publish-url", f"srt://127.0.0.1:{PORT}?streamid=publish:s{{i}}&pkt_size=1316",
               "--read-url", f"srt://127.0.0.1:{PORT}?streamid=read:s{{i}}"]
        # A runtime folder of its own: another copy of the program running on
        # the machine would otherwise hold the single-instance lock, and this
        # one would hand over to it and exit.
        run_dir = os.path.join(tmp, "run")
        os.makedirs(run_dir, mode=0o700)
        env = {**os.environ, "XDG_RUNTIME_DIR": run_dir}
        out = os.path.join(tmp, "runs.jsonl")
        rc = subprocess.run(cmd + ["--out", out], cwd=ROOT, check=False, env=env).returncode
        if os.path.exists(out):
            whole_cost(out)
        return rc


def whole_cost(path: str) -> None:
    runs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            r = json.loads(line)
            if r.get("error") or "server_cores" not in r:
                continue
            runs.setdefault((r["server"], r["n"]), []).append(r["server_cores"])
    cores = {k: statistics.mean(v) for k, v in runs.items()}
    print()
    print("whole server CPU per stream, % of a core (srt-live-transmit: one process per stream):")
    print("  N   srt-live-transmit    ours   ours/peer   ours over its N=0   ratio")
    base = cores.get(("ours", 0), 0.0)
    for n in sorted({n for _, n in cores if n}):
        peer, ours = cores.get(("srt", n)), cores.get(("ours", n))
        if peer is None or ours is None:
            continue
        peer_base = cores.get(("srt", 0), 0.0)
        p, o, ob = 100 * (peer - peer_base) / n, 100 * ours / n, 100 * (ours - base) / n
        print(f"  {n:<3d} {p:15.3f} {o:9.3f} {o / p if p else 0:9.2f}   {ob:15.3f} {ob / p if p else 0:9.2f}")
    print(f"  ours at N=0 (its SRT listener idle): {100 * base:.3f} %")


if __name__ == "__main__":
    sys.exit(main())
