"""A small HLS origin for the end-to-end tests: Python's http.server serving a
folder (what ffmpeg's HLS muxer writes there), with byte ranges, redirects
and fixed answers for chosen paths, and a log of what it served.

    server = HLSServer(folder)
    server.redirects["/redir/index.m3u8"] = "/index.m3u8"
    server.fixed["/big.m3u8"] = (200, b"#EXTM3U\\n" + ...)
    server.dynamic["/live.m3u8"] = lambda: ...   # the body, made at each request
    url = server.url("/index.m3u8")
    ...
    server.log      # [Served(path, range, status, sha256, body of playlists)]
    server.close()
"""

import hashlib
import http.server
import os
import re
import threading
import urllib.parse
from dataclasses import dataclass
from typing import Callable


@dataclass
class Served:
    path: str
    query: str
    range: str
    status: int
    sha256: str
    size: int
    text: str  # the body of a playlist, else ""


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def do_GET(self):
        srv = self.server
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        rng = self.headers.get("Range", "")
        if path in srv.redirects:
            self._answer(path, parsed.query, rng, 302, b"", {"Location": srv.redirects[path]})
            return
        if path in srv.fixed:
            status, body = srv.fixed[path]
            self._answer(path, parsed.query, rng, status, body, {})
            return
        if path in srv.dynamic:
            self._answer(path, parsed.query, rng, 200, srv.dynamic[path](), {})
            return
        file = os.path.join(srv.root, path.lstrip("/"))
        try:
            with open(file, "rb") as f:
                data = f.read()
        except OSError:
            self._answer(path, parsed.query, rng, 404, b"not found", {})
            return
        m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng)
        if m:
            a, b = int(m.group(1)), int(m.group(2))
            self._answer(path, parsed.query, rng, 206, data[a:b + 1],
                         {"Content-Range": f"bytes {a}-{min(b, len(data) - 1)}/{len(data)}"})
            return
        self._answer(path, parsed.query, rng, 200, data, {})

    def _answer(self, path, query, rng, status, body, headers):
        text = body.decode(errors="replace") if path.endswith(".m3u8") else ""
        with self.server.lock:
            self.server.log.append(Served(path, query, rng, status, hashlib.sha256(body).hexdigest(),
                                          len(body), text))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class HLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, root: str):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.root = root
        self.redirects: dict[str, str] = {}
        self.fixed: dict[str, tuple[int, bytes]] = {}
        self.dynamic: dict[str, Callable[[], bytes]] = {}
        self.lock = threading.Lock()
        self.log: list[Served] = []
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def served(self) -> list[Served]:
        with self.lock:
            return list(self.log)

    def close(self) -> None:
        self.shutdown()
        self.server_close()
        self._thread.join()
