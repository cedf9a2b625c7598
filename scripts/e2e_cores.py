#!/usr/bin/env python3
"""Writes tests/e2e/cores.txt, the cores each end-to-end case keeps busy on
average (its CPU time and that of every process it started, over its wall
time), out of the log of a run with the CPU wrapper:

    cmake --preset debug -DVELM_E2E_CPU_LOG=/tmp/cpu.log
    ctest --test-dir build/debug -L e2e -j <cores>
    scripts/e2e_cores.py /tmp/cpu.log
    cmake --preset debug -DVELM_E2E_CPU_LOG=

Most cases wait on their peers and on the program's own timing far more than
they compute, so CTest runs several per core; a case that keeps a core or more
busy (a browser encoding video, a mosaic) takes that share of the run's slots
(tests/e2e/CMakeLists.txt), so that the cases running at once do not ask for
more than the cores have. Cases the log has several lines for get the mean;
cases it has none for keep the figure they had. Cases under 0.2 cores are left
out (one slot is their least).
"""

import pathlib
import sys

LEAST = 0.2


def read_log(path: pathlib.Path) -> dict[str, float]:
    runs: dict[str, list[float]] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        parts = line.split()
        if len(parts) < 4:
            continue  # a line of the wrapper before it wrote wall times
        try:
            user, system, wall = (float(p) for p in parts[1:4])
        except ValueError:
            continue
        if wall > 0:
            runs.setdefault(parts[0], []).append((user + system) / wall)
    return {name: sum(shares) / len(shares) for name, shares in runs.items()}


def read_cores(path: pathlib.Path) -> dict[str, float]:
    cores: dict[str, float] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        parts = line.split()
        if len(parts) == 2 and not line.startswith("#"):
            cores[parts[0]] = float(parts[1])
    return cores


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: e2e_cores.py <log of a run with -DVELM_E2E_CPU_LOG>", file=sys.stderr)
        return 2
    measured = read_log(pathlib.Path(sys.argv[1]))
    if not measured:
        print(f"{sys.argv[1]}: no case with a CPU and a wall time", file=sys.stderr)
        return 1
    target = pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e" / "cores.txt"
    cores = read_cores(target) if target.is_file() else {}
    cores.update(measured)
    kept = {name: share for name, share in sorted(cores.items()) if share >= LEAST}
    header = [
        "# The cores each end-to-end case keeps busy on average (CPU time of the case and",
        "# everything it started, over its wall time; debug build), for the cases at",
        f"# {LEAST} or more. Written by scripts/e2e_cores.py; read by CMakeLists.txt.",
    ]
    lines = [f"{name} {share:.1f}" for name, share in kept.items()]
    target.write_text("\n".join(header + lines) + "\n", encoding="utf-8")
    print(f"{target}: {len(lines)} cases, {sum(kept.values()):.1f} cores in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
