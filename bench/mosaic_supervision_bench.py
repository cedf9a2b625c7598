#!/usr/bin/env python3
"""What watching the mosaic's ffmpeg costs the server, apart from the picture
work: the progress pipe read line by line, the frame count checked, the
no-picture watchdog moved on, and the controller's 1 s loop.

The mosaic's program is a stand-in (ndiFFmpegPath) that writes what ffmpeg's
"-progress pipe:1 -stats_period 1" writes, one block a second with a growing
frame count, and nothing else; so the server's CPU with the mosaic on, less
its CPU with the mosaic off, is the supervision alone, without the noise of
publishers, decoders and an encoder that the side-by-side run of
mosaic_bench.py carries (target: under 0.5 % of a core).

  cmake --preset release && cmake --build build/release --target velmlive
  python3 bench/mosaic_supervision_bench.py [--seconds 60] [--runs 2]

VELM_BIN names another build's program. Everything listens on 127.0.0.1.
"""

import argparse
import json
import os
import stat
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from mosaic_bench import answers, free_port, request, start_server, until  # noqa: E402
from proc_tree import cpu_seconds  # noqa: E402

# ffmpeg's progress block, as -progress writes it every -stats_period; the
# encoder probe before the run (a few frames to null) succeeds at once.
STAND_IN = r"""#!/usr/bin/env python3
import sys, time
if "-frames:v" in sys.argv:  # the encoder probe: this encoder "works"
    sys.exit(0)
frame = 0
while True:
    frame += 30
    sys.stdout.write(f"frame={frame}\nfps=30.00\nstream_0_0_q=23.0\nbitrate=4000.0kbits/s\n"
                     f"total_size={frame * 16000}\nout_time_us={frame * 33333}\nout_time_ms={frame * 33333}\n"
                     "out_time=00:00:01.000000\ndup_frames=0\ndrop_frames=0\nspeed=1x\nprogress=continue\n")
    sys.stdout.flush()
    time.sleep(1)
"""


def server_cpu(pid: int, seconds: float) -> float:
    before = cpu_seconds(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    return 100 * (cpu_seconds(pid) - before) / (time.monotonic() - t0)


def one_run(seconds: float) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        fake = os.path.join(tmp, "ffmpeg")
        with open(fake, "w", encoding="utf-8") as f:
            f.write(STAND_IN)
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IXUSR)
        dash, rtsp = free_port(), free_port()
        srv = start_server(tmp, dash, rtsp, [f"ndiFFmpegPath: {fake}", "paths:", "  cam0:", "  multiview:"])
        try:
            until("the dashboard", lambda: answers(dash), 60)
            body = {"sources": ["cam0"], "size": "720p", "sound": ""}
            request(dash, "POST", "/api/outputs/mosaic", {"on": True, **body})
            until("the mosaic running",
                  lambda: request(dash, "GET", "/api/outputs")["status"]["state"] == "running", 60)
            on = server_cpu(srv.pid, seconds)
            request(dash, "POST", "/api/outputs/mosaic", {"on": False, **body})
            until("the mosaic off", lambda: request(dash, "GET", "/api/outputs")["status"]["state"] == "off")
            off = server_cpu(srv.pid, seconds)
        finally:
            srv.terminate()
            srv.wait(timeout=60)
    return {"mosaic on": round(on, 3), "mosaic off": round(off, 3), "supervision": round(on - off, 3)}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--runs", type=int, default=2)
    a = ap.parse_args()
    runs = [one_run(a.seconds) for _ in range(a.runs)]
    print(json.dumps({"seconds": a.seconds, "runs": runs,
                      "supervision, % of a core": [r["supervision"] for r in runs]}, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
