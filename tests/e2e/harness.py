"""Shared helpers for the end-to-end tests.

Every test case gets a private temporary folder, free loopback ports, and
child processes that are stopped when the test ends, whatever its outcome.
Paths of the built program and tools come from the environment that CTest
sets (VELM_BIN, VELM_TOOLS).
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest


def free_port(kind: str = "tcp") -> int:
    """A loopback port that is free right now (the kernel picks it)."""
    sock_type = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
    with socket.socket(socket.AF_INET, sock_type) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_pair() -> int:
    """An even port P such that P and P+1 are free on loopback right now."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port % 2 or port > 65000:
                continue
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
            return port
    raise AssertionError("no free pair of UDP ports")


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


class E2ETestCase(unittest.TestCase):
    """Base class: a temporary folder and processes cleaned up after each test."""

    def setUp(self) -> None:
        self.tmp = tempfile.mkdtemp(prefix="velm-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self._procs: list[subprocess.Popen] = []
        self.addCleanup(self._stop_all)

    def path(self, name: str) -> str:
        return os.path.join(self.tmp, name)

    def run_cmd(self, args: list[str], timeout: float = 120, check: bool = True,
                **kwargs) -> subprocess.CompletedProcess:
        """Runs a command to its end and returns its output (bytes)."""
        res = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=timeout, **kwargs)
        if check and res.returncode != 0:
            self.fail(f"{args[0]} exited with {res.returncode}:\n"
                      f"{res.stderr.decode(errors='replace')[-4000:]}")
        return res

    def start(self, args: list[str], **kwargs) -> subprocess.Popen:
        """Starts a long-running child in its own process group."""
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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

    def wait_captured(self, capture: subprocess.Popen, port: int, payload: bytes = b"\x00") -> None:
        """Sends `payload` to a loopback UDP port until the tshark `capture`
        (run with -P -l, its filter taking that port) prints a packet of its
        length. Right after tshark starts, this tells that its filter is live;
        later, that everything sent before is in the capture (loopback keeps
        the order)."""
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(probe.close)
        deadline = time.monotonic() + 30
        shown = b""
        # tshark prints a datagram as "... <source port> → <port> Len=<length>".
        while not re.search(rb"\b%d Len=%d\b" % (port, len(payload)), shown):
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
