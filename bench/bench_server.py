"""What the Python benchmarks share: the program to measure, free loopback
ports, the dashboard's request word, and the program started from a YAML
file with its log in a folder.

  from bench_server import Server, free_port   # a script's own folder is on the path

  srv = Server(work, "list", {"cam": {"record": True}}, rtsp=free_port())
  srv.get("/api/recordings"); srv.cpu(); srv.rss(); srv.stop()

VELM_BIN names another build's program than build/release's.
"""

import json
import os
import re
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.abspath(os.environ.get("VELM_BIN", os.path.join(ROOT, "build", "release", "app", "velmlive")))
TICK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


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
