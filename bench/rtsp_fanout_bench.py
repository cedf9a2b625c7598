#!/usr/bin/env python3
"""CPU and memory per RTSP reader of the server, next to GStreamer's RTSP
server relaying the same feed.

One publisher (1280x720 30 fps H.264 + AAC, about 4 Mbit/s, ffmpeg -re
-stream_loop -1 -c copy) records into a path over RTSP; N light readers
(interleaved over TCP) play it. The harness of ../shared/peers-bench runs
our server (the program started from a YAML file with RTSP alone) and
GStreamer's server in the same invocation and prints one JSON line per run
(CPU of the server's process tree, resident memory, readers' frame rates).
Targets at N=500: CPU per reader at most 1/5 of GStreamer's (at most 0.05 %
of a core), memory growth at most 12 KiB per reader.

    python3 bench/rtsp_fanout_bench.py [--program build/release/app/velmlive] [--n 1,100,500] [--reps 2]

Prepare once (as root): ../shared/peers-bench/install.sh, build.sh and
make_input.sh (see its README). Everything stays on loopback.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import QUIET_CONF, free_port, free_udp_pair  # noqa: E402
from peers_compare import compare, parser  # noqa: E402


def main() -> int:
    args = parser(__doc__, default_peers="gst").parse_args()

    port = free_port()
    rtp = free_udp_pair()
    conf = (QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtsp: no", "rtsp: yes")
            + f"rtspAddress: 127.0.0.1:{port}\nrtpAddress: 127.0.0.1:{rtp}\n"
              f"rtcpAddress: 127.0.0.1:{rtp + 1}\nrtspTransports: [udp, tcp]\n"
              "writeQueueSize: 1024\npaths:\n  all_others:\n")
    return compare(args, "velm-rtsp-bench-", conf, f"rtsp://127.0.0.1:{port}/s")


if __name__ == "__main__":
    sys.exit(main())
