#!/usr/bin/env python3
"""CPU and memory per reader of the server when the publisher and the readers
speak different protocols: the routes through the stream that the one-protocol
fan-out benchmarks (rtsp_fanout_bench.py, rtmp_fanout_bench.py) do not take.

- rtsp-rtmp: one RTSP publisher (interleaved over TCP) read by N RTMP players:
  the stream's readers are fanned out inside the batch of the connection that
  reads the publisher's frames.
- rtmp-rtsp: one RTMP publisher read by N RTSP readers (TCP): the RTSP server
  stream's fan-out runs inside the stream writer's batch.

Same feed, readers and harness (../shared/peers-bench, ours alone) as the
fan-out benchmarks; one JSON line per run, then the table.

    python3 bench/cross_fanout_bench.py --route rtsp-rtmp [--program build/release/app/velmlive] [--n 1,100,500]

Prepare once (as root): ../shared/peers-bench/install.sh, build.sh and
make_input.sh (see its README). Everything stays on loopback.
"""

import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from harness import QUIET_CONF, free_port, free_udp_pair  # noqa: E402
from peers_compare import parser  # noqa: E402


def main() -> int:
    ap = parser(__doc__, default_peers="")
    ap.add_argument("--route", choices=["rtsp-rtmp", "rtmp-rtsp"], required=True)
    ap.add_argument("--pub-wait", type=float, default=6, help="wait after starting the publisher, s")
    args = ap.parse_args()

    rtsp, rtmp, rtp = free_port(), free_port(), free_udp_pair()
    conf = (QUIET_CONF.replace("logLevel: info", "logLevel: warn").replace("rtsp: no", "rtsp: yes")
            .replace("rtmp: no", "rtmp: yes")
            + f"rtspAddress: 127.0.0.1:{rtsp}\nrtpAddress: 127.0.0.1:{rtp}\nrtcpAddress: 127.0.0.1:{rtp + 1}\n"
              f"rtspTransports: [udp, tcp]\nrtmpAddress: 127.0.0.1:{rtmp}\nwriteQueueSize: 1024\n"
              "paths:\n  all_others:\n")
    # An RTMP URL names an application and a stream: the path is live/s.
    urls = {"rtsp": f"rtsp://127.0.0.1:{rtsp}/live/s", "rtmp": f"rtmp://127.0.0.1:{rtmp}/live/s"}
    publish, read = args.route.split("-")
    with tempfile.TemporaryDirectory(prefix="velm-cross-bench-") as tmp:
        path = pathlib.Path(tmp) / "bench.yml"
        path.write_text(conf)
        cmd = [sys.executable, args.peers_bench, "compare", "--peers", args.peers, "--n", args.n,
               "--reps", str(args.reps), "--server-cmd", f"{args.program} {path}",
               "--publish-url", urls[publish], "--read-url", urls[read], "--pub-wait", str(args.pub_wait)]
        if args.out:
            cmd += ["--out", args.out]
        return subprocess.run(cmd, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
