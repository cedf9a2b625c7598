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
import shutil
import subprocess
import sys
import tempfile
import time

from bench_server import PeakRSS, Server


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
        srv = Server(tmp, "upload", {})
        try:
            time.sleep(1)  # the start-up's own allocations settle
            base = srv.rss()
            with PeakRSS(srv, base) as peak:
                t = time.monotonic()
                out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                      f"X-Requested-With: {srv.word}", "-H", "Expect:", "-F",
                                      f"file=@{source};filename=up.mp4", srv.url("/api/inputs/media")],
                                     capture_output=True, check=True)
                upload = time.monotonic() - t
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
            srv.stop()
        mib = size / (1 << 20)
        print(f"file: {a.gib:g} GiB")
        print(f"upload: {upload:.2f} s, {mib / upload:.0f} MiB/s")
        print(f"cp:     {copy:.2f} s, {mib / copy:.0f} MiB/s")
        print(f"upload speed / cp speed: {copy / upload * 100:.0f} % (target: 60 % or more)")
        print(f"server memory: {base / (1 << 20):.1f} MiB before, {peak.value / (1 << 20):.1f} MiB at most, "
              f"growth {(peak.value - base) / (1 << 20):.1f} MiB (target: under 16 MiB)")
        shutil.rmtree(os.path.join(tmp, "media"), ignore_errors=True)


if __name__ == "__main__":
    main()
