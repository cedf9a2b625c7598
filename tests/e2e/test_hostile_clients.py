"""The program, started from its YAML file with every TCP listener on (HLS,
control API, metrics, profiler, playback, RTSP and RTSPS, RTMP and RTMPS),
meets clients that mean it harm. One table of hostile requests (bytes that
are not UTF-8 in the path, the query and the headers, a header of a
megabyte, a request cut short, paths that climb out with ".." or
"%2e%2e") goes to every HTTP listener: each gets an answer that is no
server error (an error text in JSON is valid JSON), or a closed
connection, and the server stays up. Then 500 silent and 500 half-sent
connections on every TCP listener: the server goes on answering ordinary
requests on each port meanwhile, closes each such connection once the
read time-out has passed, and its open files return to where they were."""

import base64
import json
import os
import resource
import selectors
import socket
import ssl
import threading
import time

from harness import QUIET_CONF, E2ETestCase, ServerProcess, free_port, listening_addresses, program, require

READ_TIMEOUT = 5.0
# How late a close may come on a busy machine; the time-outs themselves
# are measured in benchmarks, not here.
SLACK = 30.0

HTTP_LISTENERS = ("hls", "api", "metrics", "pprof", "playback")
TLS_LISTENERS = ("rtsps", "rtmps")


def recv_all(sock: socket.socket, limit: int = 1 << 22) -> bytes:
    """What the peer sends until it closes (or resets) the connection."""
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
    return data


def parse_response(raw: bytes) -> tuple[int, dict, bytes]:
    """Status, headers (lower-case names) and body of an HTTP/1.1 answer
    read to the end of its connection; status 0 when nothing came."""
    if not raw:
        return 0, {}, b""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1."):
        raise AssertionError(f"not an HTTP answer: {raw[:200]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    if headers.get("transfer-encoding") == "chunked":
        decoded, rest = b"", body
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            decoded += rest[:size]
            rest = rest[size + 2:]
        body = decoded
    return int(parts[1]), headers, body


class HostileClientsTest(E2ETestCase):
    def setUp(self) -> None:
        super().setUp()
        require("openssl", "curl")
        # Every connection of the test is a file of this process and one of
        # the server's, which inherits the limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 20000:
            self.skipTest(f"the limit of open files ({hard}) is below what the test needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        self.run_cmd(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path("server.key"),
                      "-out", self.path("server.crt"), "-days", "2", "-subj", "/CN=localhost"])
        self.ports = {name: free_port() for name in HTTP_LISTENERS + ("rtsp", "rtmp") + TLS_LISTENERS}
        p = self.ports
        conf = "".join(line + "\n" for line in QUIET_CONF.splitlines()
                       if line.split(":")[0] not in {"rtsp", "rtmp", "hls", "api", "metrics", "pprof", "playback"})
        conf += f"""\
readTimeout: {READ_TIMEOUT:g}s
hls: yes
hlsAddress: 127.0.0.1:{p["hls"]}
api: yes
apiAddress: 127.0.0.1:{p["api"]}
metrics: yes
metricsAddress: 127.0.0.1:{p["metrics"]}
pprof: yes
pprofAddress: 127.0.0.1:{p["pprof"]}
playback: yes
playbackAddress: 127.0.0.1:{p["playback"]}
rtsp: yes
rtspEncryption: optional
rtspAddress: 127.0.0.1:{p["rtsp"]}
rtspsAddress: 127.0.0.1:{p["rtsps"]}
rtspTransports: [tcp]
rtspServerCert: {self.path("server.crt")}
rtspServerKey: {self.path("server.key")}
rtmp: yes
rtmpEncryption: optional
rtmpAddress: 127.0.0.1:{p["rtmp"]}
rtmpsAddress: 127.0.0.1:{p["rtmps"]}
rtmpServerCert: {self.path("server.crt")}
rtmpServerKey: {self.path("server.key")}
pathDefaults:
  recordPath: {self.path("rec")}/%path/%Y-%m-%d_%H-%M-%S-%f
paths:
  all_others:
"""
        with open(self.path("velmlive.yml"), "w", encoding="utf-8") as f:
            f.write(conf)
        self.srv = ServerProcess(self, [program(), self.path("velmlive.yml")])
        deadline = time.monotonic() + 60
        wanted = {f"127.0.0.1:{port}" for port in self.ports.values()}
        while not wanted <= set(listening_addresses(self.srv.pid)):
            self.assertIsNone(self.srv.proc.poll(), self.srv.text()[-3000:])
            self.assertLess(time.monotonic(), deadline, "the listeners did not open:\n" + self.srv.text()[-3000:])
            time.sleep(0.1)
        # The server is the supervisor's child: a crash would start another.
        self.server_pid = self.srv.pid

    def tearDown(self) -> None:
        self.assertEqual(self.srv.stop(), 0, self.srv.text()[-3000:])
        self.assertNotIn("panic", self.srv.stderr_text())
        super().tearDown()

    def exchange(self, port: int, raw: bytes, shut: bool = False) -> bytes:
        """Sends raw bytes and returns everything the server answers until it
        closes the connection (the requests ask it to)."""
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            try:
                s.sendall(raw)
                if shut:
                    s.shutdown(socket.SHUT_WR)
            except (ConnectionResetError, BrokenPipeError):
                pass  # the server may refuse before it has read everything
            return recv_all(s)

    def assert_alive(self) -> None:
        self.assertIsNone(self.srv.proc.poll(), "the server ended:\n" + self.srv.stderr_text()[-3000:])
        self.assertEqual(self.srv.pid, self.server_pid, "the server restarted:\n" + self.srv.stderr_text()[-3000:])

    def test_hostile_requests_to_every_http_listener(self) -> None:
        def get(target: bytes, *headers: bytes) -> bytes:
            return b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"".join(h + b"\r\n" for h in headers) + \
                b"Connection: close\r\n\r\n"

        def send(method: bytes, target: bytes, body: bytes) -> bytes:
            return method + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" \
                b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body

        # (request, whether the connection may close without an answer);
        # a request that ends in "X-Half: " is cut short there, and the
        # client's side of the connection closes.
        common = [
            (get(b"/%c0/"), False),
            (get(b"/a%ffb/"), False),
            (get(b"/%c0/index.m3u8?cookieCheck=1"), False),
            (get(b"/%c0/index.m3u8?cookieCheck=1", b"Cookie: cookieCheck=1; hlsSession=\xc0\xff"), False),
            (get(b"/cam/stream.m3u8?session=%ff%fe"), False),
            (get(b"/\xc0\xff/index.m3u8"), True),  # raw bytes: the parser may refuse them
            (get(b"/?path=%ff&start=%c0&end=\xff&duration=%fe&format=%c0"), True),
            (get(b"/", b"X-Junk: \xff\xfe\xc0", b"Origin: http://\xc0.example", b"User-Agent: \xff"), False),
            (get(b"/", b"Authorization: Basic " + base64.b64encode(b"\xff\xc0:\xfe")), False),
            (get(b"/", b"Authorization: Bearer \xff:\xc0"), False),
            (get(b"/", b"X-Forwarded-For: \xff\xfe", b"X-Forwarded-Proto: \xc0"), False),
            (get(b"/", b"X-Big: " + b"a" * (1 << 20)), False),
            (get(b"/../../../../etc/passwd"), False),
            (get(b"/%2e%2e/%2e%2e/etc/passwd"), False),
            (get(b"/cam/..%2f..%2f..%2fetc%2fpasswd"), False),
            (get(b"http://\xff/ab"), True),
            (b"\xff\xfe\xfd\r\n\r\n", True),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ", True),
            (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\":", True),
            (send(b"POST", b"/\xc0", b'{"\xff":"\xc0"}'), True),
        ]
        specific = {
            "hls": [get(b"/%c0"), get(b"/%c0/stream.m3u8"), get(b"/a%ffb/seg0.mp4?session=x"),
                    get(b"/%2e%2e/index.m3u8?cookieCheck=1"), get(b"/../hls.min.js")],
            "api": [get(b"/v3/config/paths/get/%c0"), get(b"/v3/paths/get/%ff%fe"),
                    get(b"/v3/config/paths/get/%2e%2e%2f%2e%2e"), get(b"/v3/hls/muxers/get/%c0"),
                    get(b"/v3/recordings/get/%c0"), get(b"/v3/paths/list?page=%ff&itemsPerPage=\xc0"),
                    get(b"/v3/rtsp/conns/get/%c0"),
                    send(b"POST", b"/v3/config/paths/add/%c0", b'{"source":"\xff\xc0"}'),
                    send(b"POST", b"/v3/config/paths/add/cam%ff", b'{"source":"\xff\xc0"}'),
                    # (on demand, and on loopback: nothing is dialled)
                    send(b"POST", b"/v3/config/paths/add/cam2",
                         b'{"source":"rtsp://127.0.0.1:1/\xff\xc0","sourceOnDemand":true}'),
                    send(b"PATCH", b"/v3/config/global/patch", b'{"logLevel":"\xc0\xff"}  '),
                    send(b"PATCH", b"/v3/config/global/patch", b'{"\xc0\xff":1}'),
                    b"DELETE /v3/recordings/segments/delete?path=%c0&start=%ff HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Connection: close\r\n\r\n"],
            "metrics": [get(b"/metrics?path=%c0&type=%ff"), get(b"/metrics?rtsp_conn=%c0")],
            "pprof": [get(b"/debug/pprof/%c0"), get(b"/debug/pprof/symbol?0x%ff"),
                      send(b"POST", b"/debug/pprof/symbol", b"\xff+0x\xc0")],
            "playback": [get(b"/list?path=%c0"), get(b"/list?path=a%ffb"), get(b"/list?path=%2e%2e%2fetc"),
                         get(b"/list?path=nope"), get(b"/list?path=nope&start=%c0"),
                         get(b"/get?path=nope&start=2023-11-14T22:13:20Z&duration=%ff"),
                         get(b"/get?path=../x&start=2023-11-14T22:13:20Z&duration=1"),
                         get(b"/list?path=cam", b"Host: \xff\xc0")],
        }
        for name in HTTP_LISTENERS:
            cases = common + [(raw, False) for raw in specific[name]]
            for raw, may_close in cases:
                with self.subTest(listener=name, request=raw[:80]):
                    shut = raw.endswith(b"X-Half: ")
                    status, headers, body = parse_response(self.exchange(self.ports[name], raw, shut))
                    self.assert_alive()
                    if status == 0:
                        self.assertTrue(may_close, "closed without an answer")
                        continue
                    self.assertLess(status, 500, body[:300])
                    if headers.get("content-type", "").startswith("application/json"):
                        text = body.decode("utf-8")  # valid UTF-8, whatever came in
                        json.loads(text)
                    # No local folder reaches a client.
                    self.assertNotIn(self.tmp.encode(), body)
        # An RTSP and an RTMP listener take a few hostile bytes too.
        for raw in (b"DESCRIBE rtsp://127.0.0.1/%c0%ff RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                    b"OPTIONS * RTSP/1.0\r\nCSeq: \xff\r\nSession: \xc0\r\n\r\n",
                    b"SETUP rtsp://127.0.0.1/\xc0/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: \xff;;;==\r\n\r\n",
                    b"ANNOUNCE rtsp://127.0.0.1/a%ffb RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                    b"Content-Length: 12\r\n\r\nv=0\r\nm=\xff\xc0\r\n"):
            with self.subTest(listener="rtsp", request=raw[:60]):
                self.exchange(self.ports["rtsp"], raw, shut=True)
                self.assert_alive()
        self.exchange(self.ports["rtmp"], b"\x03" + bytes(range(256)) * 6 + b"\xff" * 1536, shut=True)
        self.assert_alive()

        # Ordinary requests are still answered.
        for name, target in (("hls", b"/"), ("api", b"/v3/paths/list"), ("metrics", b"/metrics"),
                             ("pprof", b"/debug/pprof/"), ("playback", b"/list?path=cam")):
            status, _, body = parse_response(self.exchange(self.ports[name], get(target)))
            self.assertIn(status, (200, 404), f"{name}: {body[:300]!r}")

    def test_idle_and_half_sent_connections(self) -> None:
        count = 500
        # What each listener's connections send before they fall silent.
        half = {
            **{name: b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" for name in HTTP_LISTENERS},
            "rtsp": b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n",
            "rtmp": b"\x03" + bytes(100),  # C0 and a part of C1
            # A TLS record header announcing 512 bytes, and a part of them.
            **{name: b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(50) for name in TLS_LISTENERS},
        }
        pid = self.server_pid
        fds_before = len(os.listdir(f"/proc/{pid}/fd"))

        sel = selectors.DefaultSelector()
        opened = {}  # socket -> (listener, time of its connect, what it sends)
        for name, port in self.ports.items():
            for i in range(2 * count):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                opened[s] = (name, time.monotonic(), half[name] if i % 2 else b"")
                s.connect_ex(("127.0.0.1", port))
                sel.register(s, selectors.EVENT_WRITE)
        self.addCleanup(lambda: [s.close() for s in opened])

        closed = {}  # socket -> seconds from its connect to its close by the server
        pending_writes = len(opened)
        # The ordinary requests, made from a thread of their own so that the
        # closes go on being read as they come: a close read only after them
        # would look late.
        normal = None
        normal_errors = []
        deadline = time.monotonic() + READ_TIMEOUT + SLACK + 60
        while len(closed) < len(opened):
            self.assertLess(time.monotonic(), deadline,
                            f"{len(opened) - len(closed)} connections still open: "
                            f"{sorted({opened[s][0] for s in opened if s not in closed})}")
            for key, events in sel.select(timeout=1):
                s = key.fileobj
                name, started, payload = opened[s]
                if events & selectors.EVENT_WRITE:
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    self.assertEqual(err, 0, f"{name}: {os.strerror(err)}")
                    if payload:
                        s.send(payload)
                    sel.modify(s, selectors.EVENT_READ)
                    pending_writes -= 1
                    continue
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    data = b""
                if data:
                    continue  # an alert or an answer before the close
                sel.unregister(s)
                closed[s] = time.monotonic() - started
            self.assert_alive()
            if pending_writes == 0 and normal is None:
                # Every connection is open: each port still serves.
                normal = threading.Thread(target=self.run_into, args=(self.ordinary_requests, normal_errors))
                normal.start()
        self.assertIsNotNone(normal)
        normal.join()
        if normal_errors:
            raise normal_errors[0]

        late = {}
        for s, after in closed.items():
            name = opened[s][0]
            self.assertGreaterEqual(after, READ_TIMEOUT, f"{name} closed a connection early")
            self.assertLessEqual(after, READ_TIMEOUT + SLACK, f"{name} closed a connection late")
            late[name] = max(late.get(name, 0.0), after - READ_TIMEOUT)
        print("latest close after the time-out, by listener:",
              ", ".join(f"{n} {v:.2f} s" for n, v in sorted(late.items())))

        for s in opened:
            s.close()
        deadline = time.monotonic() + 60
        while len(os.listdir(f"/proc/{pid}/fd")) > fds_before:
            self.assertLess(time.monotonic(), deadline,
                            f"open files: {len(os.listdir(f'/proc/{pid}/fd'))}, before: {fds_before}")
            time.sleep(0.2)
        self.ordinary_requests()

    @staticmethod
    def run_into(fn, errors: list) -> None:
        """Runs `fn`, keeping what it raised for the test's thread."""
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 (raised again by the test's thread)
            errors.append(e)

    def ordinary_requests(self) -> None:
        """One ordinary exchange on every port."""
        for name in HTTP_LISTENERS:
            res = self.run_cmd(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                f"http://127.0.0.1:{self.ports[name]}/"], check=False)
            self.assertEqual(res.returncode, 0, f"{name}: curl failed")
            self.assertIn(res.stdout, (b"200", b"404", b"302", b"401"), name)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        for name in ("rtsp", "rtsps"):
            raw = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=60)
            with context.wrap_socket(raw) if name == "rtsps" else raw as s:
                s.sendall(b"OPTIONS rtsp://127.0.0.1/ RTSP/1.0\r\nCSeq: 1\r\n\r\n")
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, f"{name}: closed")
                    answer += chunk
                self.assertTrue(answer.startswith(b"RTSP/1.0 200 OK"), answer)
        for name in ("rtmp", "rtmps"):
            raw = socket.create_connection(("127.0.0.1", self.ports[name]), timeout=60)
            with context.wrap_socket(raw) if name == "rtmps" else raw as s:
                s.sendall(b"\x03" + bytes(1536))  # C0 and C1
                answer = b""
                while len(answer) < 1 + 2 * 1536:  # S0, S1 and S2
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, f"{name}: closed")
                    answer += chunk
                self.assertEqual(answer[0], 3)


if __name__ == "__main__":
    import unittest
    unittest.main()
