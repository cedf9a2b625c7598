"""What the Python benchmarks share: the program to measure, free loopback
ports, the dashboard's request word, and the program started from a YAML
file with its log in a folder.

  from bench_server import Server, free_port   # a script's own folder is on the path

  srv = Server(work, "list", {"cam": {"record": True}}, rtsp=free_port())
  srv.get("/api/recordings"); srv.cpu(); srv.rss(); srv.stop()

VELM_BIN names another build's program than build/release's.
"""

import datetime
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The file names of the recordings the benchmarks make.
NAME = "%Y-%m-%d_%H-%M-%S-%f"


def timed(fn) -> float:
    """The wall time of a call, in seconds."""
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def start_of(file: str) -> datetime.datetime:
    """The start of a recorded file, from its NAME."""
    return datetime.datetime.strptime(os.path.splitext(os.path.basename(file))[0], NAME).astimezone()


def make_input(work: str, bitrate: str = "4M", noise: int = 12) -> str:
    """A minute of 1280x720 25 fps H.264 (`bitrate`, with moving grain of
    strength `noise`, so that it compresses like a camera) and AAC, made once
    as work/input.mp4."""
    src = os.path.join(work, "input.mp4")
    if not os.path.exists(src):
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1280x720:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-t", "60", "-vf", f"noise=alls={noise}:allf=t", "-c:v", "libx264", "-preset", "ultrafast",
                        "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-g", "50", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-b:a", "128k", src], check=True)
    return src


def free_port(kind: str = "tcp") -> int:
    """A loopback port ("tcp" or "udp") free right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def origin_word() -> str:
    """The word the dashboard's own requests carry in X-Requested-With."""
    with open(os.path.join(ROOT, "web", "dashboard", "app.js"), encoding="utf-8") as f:
        return re.search(r"^export const REQUEST_ORIGIN_WORD = '([a-z]{5})';$", f.read(), re.M).group(1)


class Server:
    """The program started from a YAML file in `folder` (`conf_name`, by
    default `name`.yml), with the dashboard on a free port, RTSP over TCP on
    `rtsp` when given, and `paths`; its log is `name`.log in the folder."""

    def __init__(self, folder: str, name: str, paths: dict, rtsp: int | None = None,
                 conf_name: str | None = None) -> None:
        self.port = free_port()
        lines = ["logLevel: info", "rtmp: no", "hls: no", "webrtc: no", "srt: no", "moq: no", "api: no",
                 "metrics: no", "pprof: no", "playback: no", "dashboard: yes",
                 f"dashboardAddress: 127.0.0.1:{self.port}"]
        lines += [f"rtsp: yes\nrtspAddress: 127.0.0.1:{rtsp}\nrtspTransports: [tcp]"] if rtsp else ["rtsp: no"]
        lines.append("paths:")
        for path, conf in paths.items():
            lines.append(f"  {path}:")
            lines += [f"    {k}: {json.dumps(v)}" for k, v in conf.items()]
        os.makedirs(folder, exist_ok=True)
        self.conf = os.path.join(folder, conf_name or f"{name}.yml")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.log = open(os.path.join(folder, f"{name}.log"), "wb")
        # A runtime folder of its own: the program refuses to start beside
        # another instance of the same user's (another run on this machine).
        run = os.path.join(folder, "run")
        os.makedirs(run, mode=0o700, exist_ok=True)
        self.proc = subprocess.Popen([SERVER, self.conf], stdout=self.log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, XDG_RUNTIME_DIR=run))
        self.word = origin_word()
        self.wait_line("[dashboard] listener opened on")

    def wait_line(self, needle: str, timeout: float = 60) -> None:
        deadline = time.monotonic() + timeout
        while True:
            with open(self.log.name, "rb") as f:
                if needle.encode() in f.read():
                    return
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"the server did not log {needle!r}: see {self.log.name}")
            time.sleep(0.1)

    def pid(self) -> int:
        """The serving process: the supervisor's child when there is one."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children", encoding="ascii") as f:
                kids = f.read().split()
        except OSError:
            kids = []
        return int(kids[0]) if kids else self.proc.pid

    def cpu(self) -> float:
        """CPU seconds of the serving process."""
        with open(f"/proc/{self.pid()}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK

    def rss(self) -> int:
        with open(f"/proc/{self.pid()}/statm", encoding="ascii") as f:
            return int(f.read().split()[1]) * PAGE

    def url(self, target: str, **query) -> str:
        return f"http://127.0.0.1:{self.port}{target}" + ("?" + urllib.parse.urlencode(query) if query else "")

    def get(self, target: str, **query) -> bytes:
        with urllib.request.urlopen(self.url(target, **query), timeout=600) as r:
            return r.read()

    def post(self, target: str, body: dict) -> dict:
        """A dashboard request with a JSON body, as the page sends it."""
        req = urllib.request.Request(self.url(target), data=json.dumps(body).encode(), method="POST",
                                     headers={"X-Requested-With": self.word, "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read())

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.wait(timeout=60)
        self.log.close()


class PeakRSS:
    """The largest resident size of a Server while the block runs, sampled
    every 20 ms from `start` (its size when the block begins, by default):

      with PeakRSS(srv) as peak:
          ...
      growth = peak.value - peak.start
    """

    def __init__(self, srv: "Server", start: int | None = None):
        self.srv = srv
        self.start = srv.rss() if start is None else start
        self.value = self.start
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._sample)

    def _sample(self) -> None:
        while not self._done.is_set():
            try:
                self.value = max(self.value, self.srv.rss())
            except OSError:  # the program ended
                return
            time.sleep(0.02)

    def __enter__(self) -> "PeakRSS":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._done.set()
        self._thread.join()
