#!/usr/bin/env python3
"""CPU and memory per RTMP reader of the server, next to nginx-rtmp relaying
the same feed.

One publisher (1280x720 30 fps H.264 + AAC, about 4 Mbit/s, ffmpeg -re
-stream_loop -1 -c copy) publishes a path over RTMP; N light readers play
it. The harness of ../shared/peers-bench runs our server (the program
started from a YAML file with RTMP alone) and nginx with its RTMP module in
the same invocation and prints one JSON line per run (CPU of the server's
process tree, resident memory, readers' frame rates), then the table.
Targets at N=500, every reader keeping up: CPU per reader at most a third
of nginx-rtmp's (about 0.05 % of a core), memory growth at most 12 KiB per
reader.

    python3 bench/rtmp_fanout_bench.py [--program build/release/app/velmlive] [--n 1,100,500] [--reps 2]

Prepare once (as root): ../shared/peers-bench/install.sh, build.sh and
make_input.sh (see its README). Everything stays on loopback.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import QUIET_CONF, free_port  # noqa: E402

# ../shared beside the checkout (or beside the folder of a work tree).
PEERS_BENCH = next((p / "shared" / "peers-bench" / "bench.py" for p in (ROOT.parent, ROOT.parent.parent)
                    if (p / "shared" / "peers-bench" / "bench.py").exists()),
                   ROOT.parent / "shared" / "peers-bench" / "bench.py")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--n", default="1,100,500", help="reader counts (default 1,100,500)")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--peers", default="nginx",
                    help="the peer run beside ours (default nginx); empty: ours alone, e.g. two builds in turn")
    ap.add_argument("--pub-wait", type=float, default=6, help="wait after starting the publisher, s")
    ap.add_argument("--quiet", help="passed on: wait until the machine is busy below this many cores")
    ap.add_argument("--peers-bench", default=str(PEERS_BENCH))
    ap.add_argument("--out", help="also append the JSON lines to this file")
    args = ap.parse_args()

    port = free_port()
    with tempfile.TemporaryDirectory(prefix="velm-rtmp-bench-") as tmp:
        conf = pathlib.Path(tmp) / "bench.yml"
        conf.write_text(QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtmp: no", "rtmp: yes")
                        + f"rtmpAddress: 127.0.0.1:{port}\nwriteQueueSize: 1024\npaths:\n  all_others:\n")
        url = f"rtmp://127.0.0.1:{port}/live/s"
        cmd = [sys.executable, args.peers_bench, "compare", "--peers", args.peers, "--n", args.n, "--reps", str(args.reps),
               "--server-cmd", f"{args.program} {conf}", "--publish-url", url, "--read-url", url,
               # ffmpeg may take a few seconds to publish on a busy machine: a
               # reader refused before then stops the run.
               "--pub-wait", str(args.pub_wait)]
        if args.quiet:
            cmd += ["--quiet", args.quiet]
        if args.out:
            cmd += ["--out", args.out]
        return subprocess.run(cmd, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
