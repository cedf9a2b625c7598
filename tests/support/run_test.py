#!/usr/bin/env python3
"""Runs a test binary as CTest asks, in a process forked from a server of
that binary (tests/support/test_main.cpp says why), and ends as that process
ended: with its exit code, or killed by its signal.

    run_test.py <test binary> [arguments]

The server is found by a socket named after the binary (its path, inode and
modification time), the environment and the cores this run may use, in $TMPDIR/velm-test-servers-<uid>;
the first run that finds none starts it (under a lock, so that parallel
tests start one). Listing the tests (--gtest_list_tests, which CTest does to
discover them), or VELM_TEST_FORK=0 in the environment, runs the binary
itself.
"""

import fcntl
import hashlib
import os
import signal
import socket
import struct
import subprocess
import sys
import time


def socket_path(binary: str) -> str:
    st = os.stat(binary)
    # The forked tests inherit the server's cores, so a run pinned to other
    # cores (taskset) gets a server of its own.
    key = repr((os.path.realpath(binary), st.st_ino, st.st_mtime_ns, sorted(os.environ.items()),
                sorted(os.sched_getaffinity(0))))
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", f"velm-test-servers-{os.getuid()}")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return os.path.join(folder, hashlib.sha256(key.encode()).hexdigest()[:32] + ".sock")


def connect(path: str) -> socket.socket | None:
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        sock.connect(path)
        return sock
    except OSError:
        sock.close()
        return None


def start_server(binary: str, path: str) -> socket.socket | None:
    """Connects to the server of `path`, starting it first when there is
    none; None when it could not be started."""
    with open(path + ".lock", "w", encoding="ascii") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sock = connect(path)
        if sock is not None:
            return sock
        server = subprocess.Popen([binary], env={**os.environ, "VELM_TEST_SERVER": path}, cwd="/",
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            sock = connect(path)
            if sock is not None:
                return sock
            if server.poll() is not None:
                return None
            time.sleep(0.01)
        server.kill()
        return None


def run_forked(binary: str, args: list[str]) -> int | None:
    """The wait status of the forked test; None when no server took it."""
    path = socket_path(binary)
    fields = [os.getcwd().encode(), str(len(args)).encode(), *map(os.fsencode, args),
              *(k + b"=" + v for k, v in os.environb.items())]
    payload = b"".join(f + b"\0" for f in fields)
    for _ in range(3):
        sock = connect(path) or start_server(binary, path)
        if sock is None:
            return None
        with sock:
            try:
                socket.send_fds(sock, [payload], [0, 1, 2])
                started = sock.recv(1)
            except OSError:
                started = b""
            if not started:
                continue  # a server that was ending: start another
            status = sock.recv(4)
            if len(status) != 4:
                print(f"run_test.py: the test server of {binary} ended during the test", file=sys.stderr)
                return 1 << 8
            return struct.unpack("i", status)[0]
    return None


def main() -> int:
    binary, args = sys.argv[1], sys.argv[2:]
    if "--gtest_list_tests" in args or os.environ.get("VELM_TEST_FORK") == "0":
        os.execv(binary, [binary, *args])
    status = run_forked(binary, args)
    if status is None:
        os.execv(binary, [binary, *args])
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)
        return 128 + sig
    return os.WEXITSTATUS(status)


if __name__ == "__main__":
    sys.exit(main())
