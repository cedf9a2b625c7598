#!/usr/bin/env python3
"""Compiler launcher that records what each compile cost in CPU time.

    compile_cpu.py <log file> <compiler> <arguments...>

Runs the compiler and appends one tab-separated line to <log file>: the
output file (the argument after -o, as Ninja names it), user and system CPU
seconds of the compiler and everything it started (cc1plus, as), wall
seconds, and peak memory in KiB. On a loaded machine the wall time of a
unit says little (it waits for a core), its CPU time does not change.

Configure a measurement build with -DVELM_CPU_LOG=<file> (cmake/Toolchain.cmake
then uses this launcher instead of the compiler cache) and read the figures
with scripts/build_cost.py --cpu-log <file>.
"""

import os
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    log, command = sys.argv[1], sys.argv[2:]
    output = "?"
    if "-o" in command[:-1]:
        output = command[command.index("-o") + 1]
    start = time.monotonic()
    try:
        pid = os.posix_spawnp(command[0], command, os.environ)
    except OSError as e:
        print(f"compile_cpu.py: cannot run {command[0]}: {e}", file=sys.stderr)
        return 127
    # The usage wait4 reports for a child includes its own reaped children.
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code == 0:
        line = f"{output}\t{usage.ru_utime:.3f}\t{usage.ru_stime:.3f}\t{wall:.3f}\t{usage.ru_maxrss}\n"
        # One short write in append mode: lines of parallel compiles do not mix.
        fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
