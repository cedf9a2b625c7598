"""A process and the programs below it, as /proc shows them, for the
benchmarks that measure what the server and the children it starts cost:
CPU time, the processes below a pid (the e2e harness's) and their command
lines. Linux only.

  from proc_tree import cmdline, cpu_seconds, descendants
  before = cpu_seconds(server.pid)
  meters = [p for p in descendants(server.pid) if "VELM Live-meter" in cmdline(p)]
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))
from harness import cmdline, descendants  # noqa: E402,F401

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid: int) -> float:
    """utime + stime of a process (all its threads), in seconds."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK
