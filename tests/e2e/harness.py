"""Shared helpers for the end-to-end tests.

Every test case gets a private temporary folder, free loopback ports, and
child processes that are stopped when the test ends, whatever its outcome.
Paths of the built program and tools come from the environment that CTest
sets (VELM_BIN, VELM_TOOLS).
"""

import fcntl
import http.server
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest


# Ports handed out by free_port and free_udp_pair. Tests run in parallel, each
# in a process of its own, and a port that the kernel picks for a socket that
# is then closed can be picked again for another test before the program
# under test binds it; servers that bind with SO_REUSEADDR (libsrt does) then
# silently share the port. So every port handed out is locked in a folder that
# all test processes of the machine share (the unit tests' FreePort, in
# tests/support, takes part too) until the process that took it ends, and is
# taken from outside the kernel's range of ports for sockets bound to port 0,
# so that no other socket of a test or a peer gets it by chance.
PORT_LOCK_DIR = os.path.join(os.environ.get("TMPDIR") or "/tmp", "velm-test-ports")
_held_ports: dict[int, int] = {}  # port -> the open file that holds its lock
_held_lock = threading.Lock()


def _port_pool() -> range:
    """The ports to hand out: those below (or else above) the kernel's
    range for ports it picks by itself, when that leaves enough of them."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low - 20000 >= 2000:
        return range(20000, low)
    if 65536 - (high + 1) >= 2000:
        return range(high + 1, 65536)
    return range(20000, 65000)


def _bindable(port: int, kind: str) -> bool:
    sock_type = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
    with socket.socket(socket.AF_INET, sock_type) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _lock_port(port: int) -> bool:
    """Takes the lock of a port for the rest of this process; False when
    this or another process holds it."""
    if port in _held_ports:
        return False
    os.makedirs(PORT_LOCK_DIR, mode=0o1777, exist_ok=True)
    fd = os.open(os.path.join(PORT_LOCK_DIR, f"{port}.lock"), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports[port] = fd
    return True


def _unlock_port(port: int) -> None:
    os.close(_held_ports.pop(port))


def _reserve(count: int, kinds: tuple[str, ...]) -> int:
    """The first of `count` consecutive ports (the first one even when
    count > 1) that no other test has and that are free now for every kind
    of socket in `kinds`; they stay reserved while this process lives."""
    pool = _port_pool()
    step = 2 if count > 1 else 1
    first = pool.start + (pool.start % step)
    slots = (pool.stop - count - first) // step + 1
    start = secrets.randbelow(slots)
    with _held_lock:
        for i in range(slots):
            port = first + ((start + i) % slots) * step
            taken = []
            for p in range(port, port + count):
                if not _lock_port(p):
                    break
                taken.append(p)
            if len(taken) == count and all(_bindable(p, k) for p in taken for k in kinds):
                return port
            for p in taken:
                _unlock_port(p)
    raise AssertionError(f"no {count} free loopback port(s) in {pool.start}-{pool.stop - 1}")


def free_port(kind: str = "tcp") -> int:
    """A loopback port that is free right now and that no other test,
    running now or later in this process, is given."""
    return _reserve(1, ("tcp",) if kind == "tcp" else ("udp",))


def free_tcp_udp_port() -> int:
    """A loopback port free right now for both TCP and UDP (a server that
    takes the same number on both), given to no other test."""
    return _reserve(1, ("tcp", "udp"))


def free_udp_pair() -> int:
    """An even port P such that P and P+1 are free on loopback right now
    (and given to no other test)."""
    return _reserve(2, ("udp",))


def udp_pairs(n: int) -> list[int]:
    """n different even ports P, each with P and P+1 free right now."""
    ports: list[int] = []
    while len(ports) < n:
        p = free_udp_pair()
        if all(abs(p - q) > 1 for q in ports):
            ports.append(p)
    return ports


def udp_bound(port: int) -> bool:
    """Whether some process listens on this loopback UDP port."""
    with open("/proc/net/udp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            local = line.split()[1]
            if int(local.split(":")[1], 16) == port:
                return True
    return False


def program() -> str:
    path = os.environ.get("VELM_BIN")
    if not path:
        raise unittest.SkipTest("VELM_BIN is not set: run through ctest")
    return path


def program_in(folder: str) -> str:
    """The program as a file of `folder` (a hard link, else a copy): started
    without a configuration file, it looks for one beside itself."""
    path = os.path.join(folder, os.path.basename(program()))
    try:
        os.link(program(), path)
    except OSError:
        shutil.copy2(program(), path)
    return path


def tool(name: str) -> str:
    tools = os.environ.get("VELM_TOOLS")
    if not tools:
        raise unittest.SkipTest("VELM_TOOLS is not set: run through ctest")
    return os.path.join(tools, name)


def require(*commands: str) -> None:
    """Fails the test (rather than skipping it) when a peer is not installed:
    scripts/deps.sh installs every peer the tests use."""
    for c in commands:
        if shutil.which(c) is None:
            raise AssertionError(f"{c} is not installed; run scripts/deps.sh")


def poll_until(what: str, fn, timeout: float, interval: float = 0.2, state=lambda: "") -> object:
    """Calls `fn` every `interval` s until it returns something true, and
    returns that; after `timeout` s raises AssertionError naming `what`, with
    the text of `state()`."""
    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s:\n{state()}")
        time.sleep(interval)


class E2ETestCase(unittest.TestCase):
    """Base class: a temporary folder and processes cleaned up after each test."""

    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="velm-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self._procs: list[subprocess.Popen] = []
        self.addCleanup(self._stop_all)

    def serve_http(self, handler, tls_context=None, **attributes):
        """A threaded HTTP server on 127.0.0.1 (any port) whose requests go to
        `handler`, with `attributes` set on it for the handler to read, over
        TLS when a server context is given; stopped when the test ends."""
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        for name, value in attributes.items():
            setattr(server, name, value)
        if tls_context:
            server.socket = tls_context.wrap_socket(server.socket, server_side=True)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()

        def stop():
            server.shutdown()
            server.server_close()
            thread.join()

        self.addCleanup(stop)
        return server

    def path(self, name: str) -> str:
        return os.path.join(self.tmp, name)

    def run_cmd(self, args: list[str], timeout: float = 120, check: bool = True,
                **kwargs) -> subprocess.CompletedProcess:
        """Runs a command to its end and returns its output (bytes)."""
        kwargs["env"] = self.own_runtime_folder(kwargs.get("env"))
        res = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=timeout, **kwargs)
        if check and res.returncode != 0:
            self.fail(f"{args[0]} exited with {res.returncode}:\n"
                      f"{res.stderr.decode(errors='replace')[-4000:]}")
        return res

    # How long wait_for waits unless told, and how often it looks.
    wait_timeout: float = 60
    wait_interval: float = 0.2

    def wait_for(self, what: str, fn, timeout: float | None = None):
        """Calls `fn` until it returns something true, and returns that; after
        `timeout` s (wait_timeout) the test fails, naming `what`, with
        `waited_state()`."""
        return poll_until(what, fn, self.wait_timeout if timeout is None else timeout, self.wait_interval,
                          self.waited_state)

    def waited_state(self) -> str:
        """What a failed wait_for shows: the end of the server's output when
        the case runs one as self.srv; cases add their own state."""
        srv = getattr(self, "srv", None)
        return srv.text()[-3000:] if srv is not None else ""

    def failed(self) -> bool:
        """Whether the test (or one of its subtests) has failed so far; for
        cleanups, which run before the outcome is printed. unittest records
        a failure in the result at once, and hands cleanups no other sign."""
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(t is self or getattr(t, "test_case", None) is self for t, _ in result.failures + result.errors)

    def own_runtime_folder(self, env: dict | None) -> dict:
        """`env` (else this process's environment) with a runtime folder of
        its own: the program started by the user lets one copy run per
        runtime folder, and the tests' copies run side by side. A folder the
        caller chose is kept."""
        env = dict(os.environ if env is None else env)
        # The dashboard's public-address lookup stays off unless a test
        # points it at a stand-in: nothing here reaches outside.
        env.setdefault("NORIX_PUBLIC_IP_URL", "")
        if env.get("XDG_RUNTIME_DIR") in (None, os.environ.get("XDG_RUNTIME_DIR")):
            env["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        return env

    def start(self, args: list[str], stderr=subprocess.PIPE, **kwargs) -> subprocess.Popen:
        """Starts a long-running child in its own process group."""
        kwargs["env"] = self.own_runtime_folder(kwargs.get("env"))
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr,
                             start_new_session=True, **kwargs)
        self._procs.append(p)
        return p

    def wait_udp_bound(self, proc: subprocess.Popen, port: int, name: str) -> None:
        """Waits up to 30 s until a peer listens on a UDP port; fails when
        the peer `proc` (called `name`) ends first."""
        deadline = time.monotonic() + 30
        while not udp_bound(port):
            self.assertIsNone(proc.poll(), f"{name} ended before listening")
            self.assertLess(time.monotonic(), deadline, f"{name} did not listen")
            time.sleep(0.05)

    def wait_udp_free(self, port: int, name: str) -> None:
        """Waits up to 30 s until no process listens on a loopback UDP port
        any more: a peer started by a shell (a pipeline) may still close its
        socket after the shell has ended."""
        deadline = time.monotonic() + 30
        while udp_bound(port):
            self.assertLess(time.monotonic(), deadline, f"{name} kept port {port}")
            time.sleep(0.05)

    def wait_captured(self, capture: subprocess.Popen, port: int, payload: bytes = b"\x00") -> None:
        """Sends `payload` to a loopback UDP port until the tshark `capture`
        (run with -P -l, its filter taking that port) prints a packet of its
        length. Right after tshark starts, this tells that its filter is live;
        later, that everything sent before is in the capture (loopback keeps
        the order)."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        # A capture of a whole media session takes tshark a while to print
        # on a busy machine.
        deadline = time.monotonic() + 90
        shown = b""
        # tshark prints a datagram as "... <source port> → <port> Len=<length>".
        while not re.search(rb"\b%d Len=%d\b" % (port, len(payload)), shown):
            shown = shown[shown.rfind(b"\n") + 1:]  # only the line being printed
            self.assertLess(time.monotonic(), deadline, "tshark did not show the probe datagram")
            probe.sendto(payload, ("127.0.0.1", port))
            ready, _, _ = select.select([capture.stdout], [], [], 0.2)
            if ready:
                data = os.read(capture.stdout.fileno(), 4096)
                if not data:
                    self.fail(f"tshark ended: {capture.stderr.read()!r}")
                shown += data

    def stop_capture(self, capture: subprocess.Popen, port: int) -> None:
        """Stops a tshark capture of the kind above once it holds everything
        sent so far: a last datagram of 13 zero bytes to `port` (of a length
        of its own, and no valid RTP or RTCP packet) marks the end."""
        self.wait_captured(capture, port, bytes(13))
        capture.send_signal(signal.SIGINT)
        capture.wait(timeout=30)

    def _stop_all(self) -> None:
        for p in self._procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.monotonic() + 5
        for p in self._procs:
            try:
                p.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    def start_udp_capture(self, port: int) -> tuple[subprocess.Popen, str]:
        """tshark capturing the UDP datagrams to or from a loopback port;
        returns it and its file. One datagram of one zero byte is sent to the
        port until tshark shows it, so that nothing sent afterwards is missed
        ("Capturing on" may come before the filter is live)."""
        require("tshark")
        path = self.path(f"capture-{port}.pcapng")
        proc = self.start(["tshark", "-i", "lo", "-f", f"udp port {port}", "-a", "duration:120", "-P", "-l",
                           "-w", path])
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        deadline = time.monotonic() + 30
        shown = b""
        while not shown:
            self.assertLess(time.monotonic(), deadline, "tshark did not start capturing")
            probe.sendto(b"\x00", ("127.0.0.1", port))
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                shown = os.read(proc.stdout.fileno(), 4096)
                if not shown:
                    self.fail(f"tshark ended: {proc.stderr.read()!r}")
        # tshark prints every packet: keep reading, or it stops capturing once
        # the pipe is full.
        threading.Thread(target=lambda: [None for _ in iter(lambda: proc.stdout.read(65536), b"")],
                         daemon=True).start()
        return proc, path

    def capture_fields(self, proc: subprocess.Popen, path: str, decode_as: list[str], display_filter: str,
                       fields: list[str]) -> list[list[str]]:
        """Stops a capture of start_udp_capture and returns the fields of its
        packets that pass the filter, decoded as told ("udp.port==N,rtcp")."""
        time.sleep(0.5)  # let the last datagrams reach the capture
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
        args = ["tshark", "-r", path, "-Y", display_filter, "-T", "fields", "-E", "separator=,"]
        for d in decode_as:
            args += ["-d", d]
        for f in fields:
            args += ["-e", f]
        out = self.run_cmd(args, timeout=60).stdout.decode()
        return [line.split(",") for line in out.splitlines() if line]

    def gst_play(self, location: str, *props: str, buffers: int = 50) -> None:
        """GStreamer's rtspsrc reads `location` (with the other properties
        `props`) and decodes `buffers` H.264 frames without an error. What it
        reports after the end of the stream, while it stops, does not count:
        stopping, it sends PAUSE and at once TEARDOWN, which interrupts the
        PAUSE, and an interrupted send (mostly over TLS) is at times reported
        as "Could not send message. (Received end-of-file)" although the
        connection is fine (the server then reads the TEARDOWN)."""
        require("gst-launch-1.0")
        # One pipe, so that the errors (standard error) keep their place
        # among the progress lines (standard output, flushed line by line).
        res = subprocess.run(["gst-launch-1.0", "rtspsrc", f"location={location}", *props, "!", "rtph264depay", "!",
                              "avdec_h264", "!", "fakesink", f"num-buffers={buffers}"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        out = res.stdout.decode(errors="replace")
        played, eos, _ = out.partition('Got EOS from element "pipeline0".')
        self.assertTrue(eos, out[-4000:])
        self.assertNotIn("ERROR", played, out[-4000:])

    def ffmpeg(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        require("ffmpeg")
        return self.run_cmd(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", *args],
                            timeout=timeout)

    def framemd5(self, path: str, *input_args: str, media: str = "v") -> list[str]:
        """The per-frame MD5 lines of the decoded video (or, with media="a",
        audio), without the header."""
        out = self.path(os.path.basename(path) + ".framemd5")
        self.ffmpeg(*input_args, "-i", path, "-map", f"0:{media}", "-f", "framemd5", out)
        with open(out, encoding="utf-8") as f:
            return [line for line in f if not line.startswith("#")]


def framemd5_count(path: str) -> int:
    """Frames written so far to a framemd5 file (0 while it does not exist)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return len([line for line in f if line.strip() and not line.startswith("#")])
    except FileNotFoundError:
        return 0


def wait_framemd5(path: str, count: int | None, timeout: float = 60) -> int:
    """Waits until a framemd5 file that ffmpeg writes holds `count` frames,
    or, with count None, until it has frames and stops growing for a
    second; returns the frames then written."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        n = framemd5_count(path)
        if count is not None and n >= count:
            return n
        if n != last:
            last, since = n, time.monotonic()
        elif count is None and n > 0 and time.monotonic() - since >= 1:
            return n
        time.sleep(0.05)
    return framemd5_count(path)


class Served:
    """A tool that serves until its standard input closes: it prints
    "listening <address>" first, and logs to a file of the test folder."""

    def __init__(self, test, args, log_name):
        self.log_path = test.path(log_name)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     cwd=test.tmp, start_new_session=True)
        line = self.proc.stdout.readline().decode().strip()
        test.assertTrue(line.startswith("listening "), f"{args[0]} did not start: {line} {self.log_text()}")
        self.address = line.split(" ", 1)[1]
        test.addCleanup(self.stop)

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class NetnsPairTestCase(E2ETestCase):
    """Base class: two network namespaces joined by a veth pair ("veth-a" with
    ADDR_A in ns_a, "veth-b" with ADDR_B in ns_b), with multicast on and the
    multicast routes on the pair, so that group traffic stays between them
    (the loopback interface has no multicast, and nothing may leave the
    machine). The namespaces are created and deleted by each test, under
    unique names; a kernel that refuses namespaces skips the test."""

    ADDR_A = "10.231.7.1"
    ADDR_B = "10.231.7.2"

    def setUp(self) -> None:
        super().setUp()
        if shutil.which("ip") is None:
            self.skipTest("the ip command (iproute2) is not installed")
        suffix = f"{os.getpid()}-{secrets.token_hex(3)}"
        self.ns_a = f"velm-mc-a-{suffix}"
        self.ns_b = f"velm-mc-b-{suffix}"
        self.ip("netns", "add", self.ns_a, skip_on_error=True)
        self.addCleanup(self.ip, "netns", "del", self.ns_a, check=False)
        self.ip("netns", "add", self.ns_b)
        self.addCleanup(self.ip, "netns", "del", self.ns_b, check=False)
        # Deleting a namespace deletes its end of the pair, and with it the other.
        self.ip("-n", self.ns_a, "link", "add", "veth-a", "type", "veth", "peer", "name", "veth-b",
                "netns", self.ns_b)
        for ns, dev, addr in ((self.ns_a, "veth-a", self.ADDR_A), (self.ns_b, "veth-b", self.ADDR_B)):
            self.ip("-n", ns, "addr", "add", f"{addr}/24", "dev", dev)
            self.ip("-n", ns, "link", "set", dev, "multicast", "on", "up")
            self.ip("-n", ns, "link", "set", "lo", "up")
            self.ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", dev)
        # A veth end drops what is sent before both ends have carrier, which a
        # loaded machine can take a while to report.
        for ns, dev in ((self.ns_a, "veth-a"), (self.ns_b, "veth-b")):
            self.wait_operstate_up(ns, dev)

    def wait_operstate_up(self, ns: str, dev: str) -> None:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            res = subprocess.run(self.in_ns(ns, "cat", f"/sys/class/net/{dev}/operstate"),
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
            if res.stdout.decode().strip() == "up":
                return
            time.sleep(0.05)
        self.fail(f"{dev} in {ns} did not come up")

    def ip(self, *args: str, check: bool = True, skip_on_error: bool = False) -> None:
        res = subprocess.run(["ip", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if res.returncode != 0:
            msg = f"ip {' '.join(args)}: {res.stderr.decode(errors='replace').strip()}"
            if skip_on_error:
                self.skipTest(f"the kernel refuses network namespaces here ({msg})")
            if check:
                self.fail(msg)

    def in_ns(self, ns: str, *args: str) -> list[str]:
        return ["ip", "netns", "exec", ns, *args]

    def udp_ports_in(self, ns: str) -> set[int]:
        """The local UDP ports bound in a namespace."""
        out = self.run_cmd(self.in_ns(ns, "cat", "/proc/net/udp")).stdout.decode()
        return {int(line.split()[1].split(":")[1], 16) for line in out.splitlines()[1:] if line.strip()}


class LoopbackNetnsTestCase(E2ETestCase):
    """Base class: a network namespace of its own with nothing but the
    loopback interface, up: what runs inside (with in_ns) sees 127.0.0.1 and
    ::1 as the machine's only addresses, and can reach nothing beyond them.
    Created and deleted by each test, under a unique name; a kernel that
    refuses namespaces skips the test."""

    def setUp(self) -> None:
        super().setUp()
        if shutil.which("ip") is None:
            self.skipTest("the ip command (iproute2) is not installed")
        self.ns = f"velm-lo-{os.getpid()}-{secrets.token_hex(3)}"
        self.ip("netns", "add", self.ns, skip_on_error=True)
        self.addCleanup(self.ip, "netns", "del", self.ns, check=False)
        self.ip("-n", self.ns, "link", "set", "lo", "up")

    ip = NetnsPairTestCase.ip

    def in_ns(self, *args: str) -> list[str]:
        return ["ip", "netns", "exec", self.ns, *args]


# A configuration for tests of the server itself: no protocol server,
# nothing that reaches other hosts. Tests append their own keys and paths.
QUIET_CONF = """\
logLevel: info
rtsp: no
rtmp: no
hls: no
webrtc: no
srt: no
moq: no
api: no
metrics: no
pprof: no
playback: no
dashboard: no
dashboardWindow: no
dashboardOpenBrowser: no
preventSleep: no
tunnel: no
edge: no
netlog: no
updateCheck: no
goLive: no
ndi: no
captions: no
cluster: none
"""


def quiet_conf() -> dict:
    """QUIET_CONF as a mapping ("no" and "yes" as booleans), for tests that
    add their own keys to it."""
    out = {}
    for line in QUIET_CONF.splitlines():
        key, _, value = line.partition(":")
        value = value.strip()
        out[key] = {"no": False, "yes": True}.get(value, value)
    return out


def write_atomically(path: str, text: str) -> None:
    """Writes a file the way editors save: a new file renamed over the old."""
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def children(pid: int) -> list[int]:
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def descendants(pid: int) -> set[int]:
    """Every process below `pid`, whichever of its threads started it."""
    out, todo = set(), [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/children", encoding="ascii") as f:
                    kids = [int(c) for c in f.read().split()]
            except OSError:
                kids = []
            out.update(kids)
            todo += kids
    return out


def cmdline(pid: int) -> list[str]:
    """The arguments of a process, the program first; [] once it ended."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def server_child(supervisor: subprocess.Popen, timeout: float = 30) -> int:
    """The running server child of a supervisor, once it has started it (the
    supervisor itself when it has ended or runs no child)."""
    deadline = time.monotonic() + timeout
    while True:
        kids = children(supervisor.pid)
        if kids or supervisor.poll() is not None or time.monotonic() > deadline:
            return kids[0] if kids else supervisor.pid
        time.sleep(0.01)


def listening_addresses(pid: int) -> list[str]:
    """The local addresses of the TCP listeners and UDP sockets of a process,
    as "ip:port" (IPv6 in brackets)."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = []
    for table, tcp in (("tcp", True), ("tcp6", True), ("udp", False), ("udp6", False)):
        with open(f"/proc/{pid}/net/{table}", encoding="ascii") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[9] not in inodes or (tcp and cols[3] != "0A"):
                    continue
                hex_ip, hex_port = cols[1].split(":")
                raw = bytes.fromhex(hex_ip)
                if len(raw) == 4:
                    ip = socket.inet_ntop(socket.AF_INET, raw[::-1])
                else:
                    words = b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4))
                    ip = "[" + socket.inet_ntop(socket.AF_INET6, words) + "]"
                found.append(f"{ip}:{int(hex_port, 16)}")
    return found


# The first line of a report of AddressSanitizer, LeakSanitizer,
# ThreadSanitizer or UndefinedBehaviorSanitizer.
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: |^WARNING: ThreadSanitizer: | runtime error: ")


class ServerProcess:
    """The program running as the server: its standard output is collected
    line by line so that tests can wait for log lines. Its standard error
    (a sanitizer's report, a crash message) goes to a file of the test
    folder, whose last lines the test output gets when the test fails or
    the server ends without being stopped."""

    def __init__(self, test: E2ETestCase, args: list[str], cwd: str | None = None, env: dict | None = None):
        self.test = test
        n = len(test._procs)
        self.stderr_path = test.path(f"server-{n}.stderr")
        # The program started by the user supervises the server as its child.
        env = test.own_runtime_folder(env)
        with open(self.stderr_path, "wb") as stderr:
            self.proc = test.start(args, cwd=cwd or test.tmp, env=env, stderr=stderr)
        self._stopped = False
        self.lines: list[str] = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        test.addCleanup(self._report)

    def _read(self) -> None:
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def text(self) -> str:
        with self._cond:
            return "\n".join(self.lines)

    def wait_line(self, needle: str, count: int = 1, timeout: float = 60) -> str:
        """Waits until `count` lines contain `needle`; returns the last one."""
        line = self.poll_line(needle, count, timeout)
        if line is None:
            self.test.fail(f"no line with {needle!r} (x{count}) in:\n" + self.text()[-6000:])
        return line

    def poll_line(self, needle: str, count: int = 1, timeout: float = 60) -> str | None:
        """Like wait_line, but None when the time is up or the output ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [line for line in self.lines if needle in line]
                if len(hits) >= count:
                    return hits[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.5))

    @property
    def pid(self) -> int:
        """The process of the server: the supervisor's child (the program
        itself when it runs unsupervised, with a one-shot flag)."""
        return server_child(self.proc)

    def stderr_text(self) -> str:
        """What the server wrote to its standard error so far."""
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _report(self) -> None:
        """Prints the tail of the standard error when the test failed or the
        server ended by itself; a server still running is stopped first, so
        that what it reports on its way out is there too."""
        ended = self.proc.poll() is not None
        if not self.test.failed() and (self._stopped or not ended):
            return
        if not ended:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        # The last 60 lines, or from the start of a sanitizer's report on,
        # whose first lines tell what went wrong (up to 300 lines).
        lines = self.stderr_text().splitlines()
        start = max(0, len(lines) - 60)
        report = next((i for i, line in enumerate(lines) if SANITIZER_REPORT.search(line)), start)
        shown = lines[min(start, report):][:300]
        how = "ended by itself" if ended and not self._stopped else "was stopped"
        print(f"\n--- the server (pid {self.proc.pid}) {how}, exit code {self.proc.poll()}; "
              f"its standard error ({os.path.basename(self.stderr_path)}, {len(lines)} lines):",
              *shown, "---", sep="\n", file=sys.stderr)

    def wait_end(self, timeout: float = 60) -> int:
        """Waits for the program to end by itself (asked through one of its
        own controls) and returns the exit code."""
        self._stopped = True
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return code

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 60) -> int:
        """Sends a signal and returns the exit code."""
        self._stopped = True
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return code
