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

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import QUIET_CONF, free_port  # noqa: E402
from peers_compare import compare, parser  # noqa: E402


def main() -> int:
    ap = parser(__doc__, default_peers="nginx")
    ap.add_argument("--pub-wait", type=float, default=6, help="wait after starting the publisher, s")
    ap.add_argument("--quiet", help="passed on: wait until the machine is busy below this many cores")
    args = ap.parse_args()

    port = free_port()
    conf = (QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtmp: no", "rtmp: yes")
            + f"rtmpAddress: 127.0.0.1:{port}\nwriteQueueSize: 1024\npaths:\n  all_others:\n")
    # ffmpeg may take a few seconds to publish on a busy machine: a reader
    # refused before then stops the run.
    extra = ["--pub-wait", str(args.pub_wait)]
    if args.quiet:
        extra += ["--quiet", args.quiet]
    return compare(args, "velm-rtmp-bench-", conf, f"rtmp://127.0.0.1:{port}/live/s", extra)


if __name__ == "__main__":
    sys.exit(main())
