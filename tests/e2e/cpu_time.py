"""Runs a command and appends the CPU time it cost, with everything it started,
to a file: `cpu_time.py <log> <name> <command...>` writes "<name> <user> <sys>
<wall>" (seconds; the wall time is the command's own, until it ended) as a line
of <log> and exits as the command did.

The CPU time of a process reaches its parent's RUSAGE_CHILDREN only when the
parent waits for it, and a process whose parent ended first is handed to
init, whose waits count nowhere. So this process takes over the orphans of
the command's tree (it becomes their subreaper) and waits for every process
of the tree, as init would have, the moment it ends: what the tests see of
their processes does not change. After the command has ended, what it left
running is waited for up to LINGER seconds and named in the line when it
outlives them.

CMake runs the end-to-end cases through this script when the build folder is
configured with -DVELM_E2E_CPU_LOG=<file>.
"""

import ctypes
import os
import resource
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
LINGER = 30


class _Linger(Exception):
    pass


def _on_alarm(signum, frame):
    raise _Linger()


def main() -> int:
    if len(sys.argv) < 4:
        print("usage: cpu_time.py <log> <name> <command...>", file=sys.stderr)
        return 2
    log, name, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print(f"cpu_time.py: prctl: {os.strerror(ctypes.get_errno())}", file=sys.stderr)
        return 2
    # Signals that stop a test (CTest's timeout, a Ctrl-C) reach the command.
    started = time.monotonic()
    wall = 0.0
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, f: os.kill(pid, s))
    code = None
    left = 0
    signal.signal(signal.SIGALRM, _on_alarm)
    try:
        while True:
            try:
                ended, status = os.wait()
            except ChildProcessError:
                break
            except InterruptedError:
                continue
            if ended == pid:
                code = os.waitstatus_to_exitcode(status)
                wall = time.monotonic() - started
                signal.alarm(LINGER)
    except _Linger:
        try:
            with open(f"/proc/{os.getpid()}/task/{os.getpid()}/children", encoding="ascii") as f:
                left = len(f.read().split())
        except OSError:
            left = -1
    signal.alarm(0)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    line = f"{name} {usage.ru_utime:.1f} {usage.ru_stime:.1f} {wall:.1f}"
    if left:
        line += f" ({left} processes still running after {LINGER} s)"
    with open(log, "a", encoding="utf-8") as f:
        f.write(line + "\n")
    if code is None:
        return 1
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
