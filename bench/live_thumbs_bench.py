#!/usr/bin/env python3
"""What the live thumbnails cost: --paths feeds (720p30 H.264 with a 1-s
GOP, one file published over RTSP by ffmpeg without re-encoding) on one
server. Each of the two runs below starts a server of its own with the
same publishers and first measures it over --seconds with nobody asking
for pictures (its idle level: that level moves by a few percent of a core
from one server instance to the next, more than the pictures cost, so each
run is taken above its own):

- dashboard: a client asks GET /api/live/thumb of every path every 2 s, as
  the live paths page does; the server grabs with ffmpeg (three at a time,
  a picture lasting 8 s). Counted: the pictures that came (grabs per
  second), the oldest picture the page would show (the time from the
  client's first sight of a picture to the answer that replaced it, waits
  included: target at most 20 s), the server's own CPU above its idle
  level (children excluded: target under 2 % of a core) and the CPU of the
  server's ffmpeg children;
- script: no dashboard requests; this script runs the dashboard's grab
  command itself, three at a time, at the grab rate of the dashboard run.
  Server plus children of the dashboard run must stay within 10 % of
  server plus grabs of this run (each run's server above its own idle
  level, on the mean idle level of the two).

  cmake --preset release && cmake --build build/release -j3 --target velmlive
  python3 bench/live_thumbs_bench.py [--paths 50] [--seconds 60] [--shared-feed]

--shared-feed publishes all paths from one ffmpeg (tee muxer) for machines
whose cores cannot carry one publisher a path beside the grabs.

VELM_BIN names another build's program (a debug build checks the run, not
the figures). Everything listens on 127.0.0.1; the public-address lookup is
off.
"""

import argparse
import http.client
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
from bench_server import free_port  # noqa: E402
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
TICK = os.sysconf("SC_CLK_TCK")
# The dashboard's grab command, after the program and before the URL's end.
GRAB = ["-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-user_agent", "VELM Live-meter",
        "-allowed_media_types", "video", "-i", "{url}", "-frames:v", "1", "-vf", "scale=320:-2", "-q:v", "6",
        "-f", "mjpeg", "-"]


def conf(dashboard: int, rtsp: int) -> str:
    lines = [
        "logLevel: warn", "rtsp: yes", f"rtspAddress: 127.0.0.1:{rtsp}", "rtspTransports: [tcp]", "rtmp: no",
        "hls: no", "webrtc: no", "srt: no", "moq: no", "api: no", "metrics: no", "pprof: no", "playback: no",
        "dashboardWindow: no", "dashboardOpenBrowser: no", "tunnel: no", "edge: no", "netlog: no",
        "updateCheck: no", "goLive: no", "ndi: no", "captions: no", "cluster: none", "dashboard: yes",
        f"dashboardAddress: 127.0.0.1:{dashboard}", "authInternalUsers:", "- user: any", "  permissions:",
        "  - action: publish", "  - action: read", "paths:", "  all_others:", "",
    ]
    return "\n".join(lines)


def cpu(pid: int) -> tuple[float, float]:
    """The process's own CPU seconds and those of its reaped children."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        x = f.read().rsplit(")", 1)[1].split()
    return (int(x[11]) + int(x[12])) / TICK, (int(x[13]) + int(x[14])) / TICK


def wait_tcp(port: int) -> None:
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class Server:
    def __init__(self, tmp: str, paths: int, source: str, shared: bool):
        self.dash, self.rtsp = free_port(), free_port()
        with open(os.path.join(tmp, "velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf(self.dash, self.rtsp))
        env = dict(os.environ, NORIX_CHILD="1", NORIX_PUBLIC_IP_URL="")
        self.proc = subprocess.Popen([SERVER, os.path.join(tmp, "velmlive.yml")], cwd=tmp, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_tcp(self.dash)
        self.names = [f"cam{i:02d}" for i in range(paths)]
        head = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                source, "-c", "copy", "-map", "0"]
        if shared:
            # One publisher reads the file once and sends it to every path
            # (a machine short of cores carries the paths, not 50 readers).
            outs = "|".join(f"[f=rtsp:rtsp_transport=tcp]rtsp://127.0.0.1:{self.rtsp}/{n}" for n in self.names)
            cmds = [head + ["-f", "tee", outs]]
        else:
            cmds = [head + ["-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{self.rtsp}/{n}"]
                    for n in self.names]
        self.pubs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for c in cmds]
        time.sleep(5)  # the publishers connect and send their first GOPs

    def idle_level(self, seconds: float) -> float:
        """The server's CPU with nobody asking for pictures, in cores."""
        c0, t0 = cpu(self.proc.pid)[0], time.monotonic()
        time.sleep(seconds)
        return (cpu(self.proc.pid)[0] - c0) / (time.monotonic() - t0)

    def close(self) -> None:
        for p in self.pubs:
            p.kill()
            p.wait()
        self.proc.terminate()
        self.proc.wait(timeout=30)


def dashboard(a, source: str) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        s = Server(tmp, a.paths, source, a.shared_feed)
        lock = threading.Lock()
        stats = {"answers": 0, "pictures": 0, "missing": 0, "oldest": 0.0}
        stop = threading.Event()

        def client(name: str, counting: threading.Event) -> None:
            conn = http.client.HTTPConnection("127.0.0.1", s.dash, timeout=60)
            last, first_seen = b"", 0.0
            while not stop.is_set():
                started = time.monotonic()
                conn.request("GET", f"/api/live/thumb?path={name}")
                r = conn.getresponse()
                body = r.read()
                now = time.monotonic()
                with lock:
                    if counting.is_set():
                        stats["answers"] += 1
                        if r.status != 200:
                            stats["missing"] += 1
                    if r.status == 200:
                        # A picture is as old as the time since the client
                        # first had it, until a newer one replaces it (the
                        # page shows it meanwhile, the waits included).
                        if counting.is_set() and last:
                            stats["oldest"] = max(stats["oldest"], now - first_seen)
                        if body != last:
                            last, first_seen = body, now
                            if counting.is_set():
                                stats["pictures"] += 1
                stop.wait(max(0.0, 2 - (time.monotonic() - started)))

        counting = threading.Event()
        threads = [threading.Thread(target=client, args=(n, counting), daemon=True) for n in s.names]
        try:
            idle = s.idle_level(a.seconds)
            for t in threads:
                t.start()
            time.sleep(20)  # every path has had its first picture
            own0, kids0 = cpu(s.proc.pid)
            t0 = time.monotonic()
            counting.set()
            time.sleep(a.seconds)
            counting.clear()
            own1, kids1 = cpu(s.proc.pid)
            wall = time.monotonic() - t0
            stop.set()
            for t in threads:
                t.join(timeout=70)
            return {"idle": idle, "own": (own1 - own0) / wall, "kids": (kids1 - kids0) / wall,
                    "grabs": stats["pictures"] / wall, "answers": stats["answers"] / wall,
                    "missing": stats["missing"], "oldest": stats["oldest"]}
        finally:
            stop.set()
            s.close()


def script(a, source: str, rate: float) -> dict:
    with tempfile.TemporaryDirectory() as tmp:
        s = Server(tmp, a.paths, source, a.shared_feed)
        try:
            idle = s.idle_level(a.seconds)
            sem = threading.Semaphore(3)
            done = [0]
            lock = threading.Lock()

            def grab(name: str) -> None:
                try:
                    args = [x.replace("{url}", f"rtsp://127.0.0.1:{s.rtsp}/{name}") for x in GRAB]
                    subprocess.run(["ffmpeg", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=8, check=False)
                    with lock:
                        done[0] += 1
                finally:
                    sem.release()

            own0 = cpu(s.proc.pid)[0]
            kids0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.monotonic()
            i = 0
            workers = []
            while time.monotonic() - t0 < a.seconds:
                due = t0 + i / rate
                time.sleep(max(0.0, due - time.monotonic()))
                sem.acquire()
                w = threading.Thread(target=grab, args=(s.names[i % len(s.names)],))
                w.start()
                workers.append(w)
                i += 1
            for w in workers:
                w.join()
            wall = time.monotonic() - t0
            own1 = cpu(s.proc.pid)[0]
            kids1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            kids = (kids1.ru_utime + kids1.ru_stime) - (kids0.ru_utime + kids0.ru_stime)
            return {"idle": idle, "own": (own1 - own0) / wall, "kids": kids / wall, "grabs": done[0] / wall}
        finally:
            s.close()


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--paths", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--shared-feed", action="store_true",
                    help="one ffmpeg publishes the file to every path (tee) instead of one ffmpeg a path")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        # 23 s, so that pictures grabbed about 10 s apart never repeat.
        source = os.path.join(tmp, "cam.ts")
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=30:duration=23", "-c:v", "libx264", "-preset", "veryfast",
                        "-g", "30", "-pix_fmt", "yuv420p", "-b:v", "2500k", "-f", "mpegts", source], check=True)
        d = dashboard(a, source)
        sc = script(a, source, d["grabs"])
    base = (d["idle"] + sc["idle"]) / 2
    own = d["own"] - d["idle"]
    own_s = sc["own"] - sc["idle"]
    total_d = base + own + d["kids"]
    total_s = base + own_s + sc["kids"]
    print(f"{a.paths} paths of 720p30 H.264 (1-s GOP), pictures asked every 2 s, over {a.seconds:.0f} s, "
          f"on {len(os.sched_getaffinity(0))} core(s), "
          f"{'one shared publisher' if a.shared_feed else 'one publisher a path'}")
    print(f"server, nobody asking           {d['idle'] * 100:.2f} / {sc['idle'] * 100:.2f} % of one core "
          "(the dashboard's and the script's server)")
    print(f"dashboard: grabs                {d['grabs']:.2f} a second ({d['answers']:.1f} answers a second, "
          f"{d['missing']} without a picture)")
    print(f"dashboard: oldest picture       {d['oldest']:.1f} s (target: at most 20 s)")
    print(f"dashboard: server's own share   {own * 100:.2f} % of one core (target: under 2 %)")
    if d["grabs"] > 0:
        print(f"dashboard: server's own a grab  {own / d['grabs'] * 1000:.1f} ms of CPU (above idle)")
    print(f"dashboard: ffmpeg children      {d['kids'] * 100:.1f} % of one core")
    print(f"dashboard: server + children    {total_d * 100:.1f} % of one core")
    print(f"script: grabs                   {sc['grabs']:.2f} a second, three at a time")
    print(f"script: server above idle       {own_s * 100:.2f} % of one core (serving the grabs' RTSP)")
    if sc["grabs"] > 0:
        print(f"script: server a grab           {own_s / sc['grabs'] * 1000:.1f} ms of CPU (above idle)")
    print(f"dashboard above script: server  {(own - own_s) * 100:.2f} % of one core (requests, waits)")
    print(f"script: server + grabs          {total_s * 100:.1f} % of one core")
    ratio = total_d / total_s if total_s else float("inf")
    print(f"dashboard / script              {ratio:.3f} (target: at most 1.10)")
    ok = own < 0.02 and d["oldest"] <= 20 and ratio <= 1.10
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
