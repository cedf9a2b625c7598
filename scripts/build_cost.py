#!/usr/bin/env python3
"""What a build cost, from the .ninja_log of its build folder.

    scripts/build_cost.py [build folder] [--top N] [--last] [--by-target]
                          [--cpu-log FILE]

Prints the compile time summed over every compiled unit (objects and
precompiled headers; the time each compiler process ran, which is its CPU time
when the machine had a core free for every job), the same by top-level source
directory and, with --by-target, by target; then the N slowest units (15 by
default) and the link time. Each output counts once, with its latest entry,
so a folder built in several steps reports the whole tree; --last counts only
what the latest ninja run built (an incremental build, say).

On a shared or loaded machine a unit's wall time is mostly waiting for a
core; there, measure CPU time instead: configure the build with
-DVELM_CPU_LOG=<file> (each compile then runs under scripts/compile_cpu.py,
which records its user+system CPU seconds) and pass --cpu-log <file>: the
same tables are then made of CPU seconds (the .ninja_log is not read).

Watch it on a cold build (empty compiler cache: CCACHE_DISABLE=1 or a fresh
CCACHE_DIR) to see what a change costs:
    rm -rf build/debug && cmake --preset debug && \\
      CCACHE_DISABLE=1 cmake --build build/debug -j8 && scripts/build_cost.py build/debug
or, measuring CPU time on a busy machine:
    rm -rf build/debug cpu.log && cmake --preset debug -DVELM_CPU_LOG=$PWD/cpu.log && \\
      cmake --build build/debug -j3 && scripts/build_cost.py --cpu-log cpu.log
"""

import argparse
import collections
import pathlib
import re
import sys

COMPILED = re.compile(r"\.(o|obj|gch|pch)$")
TARGET_DIR = re.compile(r"CMakeFiles/([^/]+)\.dir/")


def read_log(path: pathlib.Path, last_only: bool) -> dict[str, tuple[int, int, str]]:
    """Output -> (start ms, end ms, command hash) of its latest entry."""
    sessions: list[dict[str, tuple[int, int, str]]] = [{}]
    previous_end = -1
    with path.open(encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("#"):
                continue
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            start, end, _, output, cmd_hash = parts
            start, end = int(start), int(end)
            # Ninja appends each edge as it ends, so end times only grow within
            # one run; a smaller one starts the next run.
            if end < previous_end:
                sessions.append({})
            previous_end = end
            sessions[-1][output] = (start, end, cmd_hash)
    if last_only:
        return sessions[-1]
    merged: dict[str, tuple[int, int, str]] = {}
    for s in sessions:
        merged.update(s)
    return merged


def read_cpu_log(path: pathlib.Path) -> dict[str, tuple[float, float, int]]:
    """Output -> (CPU seconds, wall seconds, peak KiB) of its latest compile,
    from the lines scripts/compile_cpu.py writes."""
    units: dict[str, tuple[float, float, int]] = {}
    with path.open(encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            output, user, system, wall, peak = parts
            try:
                units[output] = (float(user) + float(system), float(wall), int(peak))
            except ValueError:
                continue
    return units


def unit_name(output: str) -> str:
    """The source a compiled output came from, as a source-tree path where
    the folder layout allows it ("medialib/formats/fmp4/init_test.cpp")."""
    m = TARGET_DIR.search(output)
    if not m:
        return output
    head = output[:m.start()]
    tail = COMPILED.sub("", output[m.end():])
    batch = re.match(r"unity_[^/]+/(.+)\.cpp$", tail)
    if batch:  # a unity batch (cmake/VelmTargets.cmake): the area and the batch
        return f"{head}(batch {batch.group(1)})  [{m.group(1)}]"
    return f"{head}{tail}  [{m.group(1)}]"


def top_dir(output: str) -> str:
    first = output.split("/", 1)[0]
    return first if "/" in output and first != "CMakeFiles" else "(top)"


def target_of(output: str) -> str:
    m = TARGET_DIR.search(output)
    return m.group(1) if m else "(other)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build/debug")
    parser.add_argument("--top", type=int, default=15, help="slowest units to list")
    parser.add_argument("--last", action="store_true", help="only what the latest ninja run built")
    parser.add_argument("--by-target", action="store_true", help="also sum by target")
    parser.add_argument("--cpu-log", metavar="FILE",
                        help="CPU seconds per unit recorded by scripts/compile_cpu.py (-DVELM_CPU_LOG)")
    args = parser.parse_args()

    compiled: list[tuple[float, str]] = []
    if args.cpu_log:
        log = pathlib.Path(args.cpu_log)
        if not log.is_file():
            print(f"no {log}: configure a build with -DVELM_CPU_LOG={log} and build it", file=sys.stderr)
            return 2
        units = read_cpu_log(log)
        compiled = [(cpu, output) for output, (cpu, _, _) in units.items()]
        if not compiled:
            print(f"{log}: nothing compiled")
            return 0
        total = sum(s for s, _ in compiled)
        wall = sum(w for _, w, _ in units.values())
        peak = max(p for _, _, p in units.values())
        print(f"{log}: {len(compiled)} compiled units, {total:,.0f} s compile CPU (user+system; "
              f"mean {total / len(compiled):.1f} s); their wall times sum to {wall:,.0f} s; "
              f"largest compiler {peak / 1024:,.0f} MiB")
    else:
        log = pathlib.Path(args.build) / ".ninja_log"
        if not log.is_file():
            print(f"no {log}: build the folder with Ninja first", file=sys.stderr)
            return 2
        entries = read_log(log, args.last)

        # One edge may list several outputs with the same times and hash.
        seen: set[tuple[int, int, str]] = set()
        other = 0.0
        for output, (start, end, cmd_hash) in entries.items():
            key = (start, end, cmd_hash)
            if key in seen:
                continue
            seen.add(key)
            seconds = (end - start) / 1000
            if COMPILED.search(output):
                compiled.append((seconds, output))
            elif not output.endswith(("verify_globs", ".stamp")):
                other += seconds
        if not compiled:
            print(f"{log}: nothing compiled")
            return 0

        total = sum(s for s, _ in compiled)
        span = (max(e for _, e, _ in entries.values()) - min(s for s, _, _ in entries.values())) / 1000
        print(f"{args.build}: {len(compiled)} compiled units, {total:,.0f} s compile time "
              f"(mean {total / len(compiled):.1f} s); links and other steps {other:,.0f} s; "
              f"wall span {span:,.0f} s{' (latest run)' if args.last else ''}")

    def table(title: str, key) -> None:
        sums: dict[str, float] = collections.defaultdict(float)
        counts: dict[str, int] = collections.Counter()
        for s, out in compiled:
            sums[key(out)] += s
            counts[key(out)] += 1
        print(f"\n{title}")
        for name, s in sorted(sums.items(), key=lambda kv: -kv[1]):
            print(f"  {s:9,.0f} s {100 * s / total:5.1f} %  {counts[name]:5d} units  {name}")

    table("by top-level directory:", top_dir)
    test_or_code = lambda out: "tests" if target_of(out).endswith("_tests") else "everything else"
    table("test binaries against the rest:", test_or_code)
    if args.by_target:
        table("by target:", target_of)

    print(f"\n{min(args.top, len(compiled))} slowest units:")
    for s, out in sorted(compiled, reverse=True)[:args.top]:
        print(f"  {s:7.1f} s  {unit_name(out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
