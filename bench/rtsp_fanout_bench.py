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

import argparse
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import QUIET_CONF, free_port, free_udp_pair  # noqa: E402

# ../shared beside the checkout (or beside the folder of a work tree).
PEERS_BENCH = next((p / "shared" / "peers-bench" / "bench.py" for p in (ROOT.parent, ROOT.parent.parent)
                    if (p / "shared" / "peers-bench" / "bench.py").exists()),
                   ROOT.parent / "shared" / "peers-bench" / "bench.py")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=str(ROOT / "build" / "release" / "app" / "velmlive"))
    ap.add_argument("--n", default="1,100,500", help="reader counts (default 1,100,500)")
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--peers", default="gst",
                    help="the peer run beside ours (default gst); empty: ours alone, e.g. two builds in turn")
    ap.add_argument("--peers-bench", default=str(PEERS_BENCH))
    ap.add_argument("--out", help="also append the JSON lines to this file")
    args = ap.parse_args()

    port = free_port()
    rtp = free_udp_pair()
    with tempfile.TemporaryDirectory(prefix="velm-rtsp-bench-") as tmp:
        conf = pathlib.Path(tmp) / "bench.yml"
        conf.write_text(QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtsp: no", "rtsp: yes")
                        + f"rtspAddress: 127.0.0.1:{port}\nrtpAddress: 127.0.0.1:{rtp}\n"
                          f"rtcpAddress: 127.0.0.1:{rtp + 1}\nrtspTransports: [udp, tcp]\n"
                          "writeQueueSize: 1024\npaths:\n  all_others:\n")
        url = f"rtsp://127.0.0.1:{port}/s"
        cmd = [sys.executable, args.peers_bench, "compare", "--peers", args.peers, "--n", args.n, "--reps", str(args.reps),
               "--server-cmd", f"{args.program} {conf}", "--publish-url", url, "--read-url", url]
        if args.out:
            cmd += ["--out", args.out]
        return subprocess.run(cmd, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
