#!/usr/bin/env python3
"""Writes tests/ctest_costs.txt, the test times a fresh build folder starts
from, out of a build folder's CTest cost data.

    scripts/ctest_costs.py [build folder]   (build/debug by default)

CTest keeps the mean time of every test it ran in
<build>/Testing/Temporary/CTestCostData.txt and, running with -j, starts the
longest tests first; configuring a build folder that has no such file copies
tests/ctest_costs.txt there (CMakeLists.txt). Run this after a full
`bash scripts/test.sh` (or both ctest calls of it) on a quiet machine, so that
new tests get a time and long ones start early on a fresh clone too. Times are
rounded to a tenth of a second and written in name order, so that a refresh
changes only the lines of tests whose time changed noticeably; tests that the
build folder has no time for keep the one they had.
"""

import pathlib
import sys


def read_costs(path: pathlib.Path) -> dict[str, float]:
    costs: dict[str, float] = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        if line == "---":
            break  # the failed tests of the last run follow
        parts = line.split()
        if len(parts) != 3:
            continue
        name, _, cost = parts
        try:
            costs[name] = float(cost)
        except ValueError:
            continue
    return costs


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "build" / "debug"
    source = build / "Testing" / "Temporary" / "CTestCostData.txt"
    if not source.is_file():
        print(f"{source}: no such file (run the tests in {build} first)", file=sys.stderr)
        return 1
    measured = read_costs(source)
    if not measured:
        print(f"{source}: no test times", file=sys.stderr)
        return 1
    target = root / "tests" / "ctest_costs.txt"
    costs = read_costs(target) if target.is_file() else {}
    costs.update(measured)
    lines = [f"{name} 1 {max(cost, 0.1):.1f}" for name, cost in sorted(costs.items())]
    target.write_text("\n".join(lines) + "\n---\n", encoding="utf-8")
    print(f"{target}: {len(lines)} tests, {sum(costs.values()):,.0f} s in all")
    return 0


if __name__ == "__main__":
    sys.exit(main())
