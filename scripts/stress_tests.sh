#!/usr/bin/env bash
# Runs the unit tests and the end-to-end tests of the debug build as CI's
# smallest machine would: pinned to two cores (taskset -c 0,1) beside a busy
# neighbour on the same cores (stress-ng), several rounds over, and prints
# every test that failed at least once, with how often. A test that fails
# here waits for time instead of an event: fix it at its root (an event to
# wait for, a manual clock moved only once the code armed its timer), never
# with a longer limit or a sleep.
#
#   scripts/stress_tests.sh [options] [-- ctest options]
#     -r ROUNDS   rounds of the whole suite (default 3)
#     -n WORKERS  stress-ng CPU workers beside the tests (default 1: half of
#                 the two cores; 0: no neighbour)
#     -c CPUS     the cores (default 0,1)
#     -L LABEL    only the tests of a CTest label (unit tests: -L unit is
#                 taken as "not e2e"; default both, the unit tests first)
#     ctest options after "--" narrow the run (-R regex, -E regex).
#
# Exit status 1 when a test failed in any round. Builds build/debug first
# (cmake --preset debug) when it is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3
workers=1
cpus=0,1
labels=(unit e2e)
while (($#)); do
  case "$1" in
    -r) rounds="$2"; shift 2 ;;
    -n) workers="$2"; shift 2 ;;
    -c) cpus="$2"; shift 2 ;;
    -L) labels=("$2"); shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    *) echo "unknown option $1 (ctest options go after --)" >&2; exit 2 ;;
  esac
done
extra=("$@")
cores=$(awk -F, '{print NF}' <<<"$cpus")

if ((workers > 0)) && ! command -v stress-ng >/dev/null; then
  bash scripts/deps.sh
fi
if [[ ! -f build/debug/build.ninja ]]; then
  cmake --preset debug
fi
cmake --build build/debug -j "$(nproc)"

neighbour=""
stop_neighbour() {
  if [[ -n "$neighbour" ]]; then
    kill "$neighbour" 2>/dev/null || true
    wait "$neighbour" 2>/dev/null || true
    neighbour=""
  fi
}
trap stop_neighbour EXIT
if ((workers > 0)); then
  # A neighbour that never lets go of its share of the cores: stress-ng's
  # CPU workers, pinned to the tests' cores, until this script ends.
  taskset -c "$cpus" stress-ng --cpu "$workers" --cpu-method matrixprod --timeout 0 --quiet &
  neighbour=$!
fi

declare -A failures=()
# The failures are read from each run's own output: CTest's list of failed
# tests (Testing/Temporary/LastTestsFailed.log) is shared by every run of the
# build folder, and a run of another script on other cores overwrites it.
log=$(mktemp "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
trap 'stop_neighbour; rm -f "$log"' EXIT
for ((round = 1; round <= rounds; round++)); do
  for label in "${labels[@]}"; do
    selection=(-L e2e)
    [[ "$label" == unit ]] && selection=(-LE e2e)
    [[ "$label" != unit && "$label" != e2e ]] && selection=(-L "$label")
    # As scripts/test.sh runs them: the end-to-end cases by their shares of a core.
    parallel=$cores
    [[ "$label" == e2e ]] && parallel=$(bash scripts/e2e_jobs.sh build/debug "$cores")
    echo "== round $round of $rounds: $label tests on cores $cpus beside $workers busy worker(s)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      taskset -c "$cpus" ctest --test-dir build/debug -j "$parallel" --output-on-failure "${selection[@]}" \
      "${extra[@]}" | tee "$log" || true
    # After "The following tests FAILED:", one "  <n> - <name> (<why>)" a line.
    while IFS= read -r name; do
      failures["$name"]=$((${failures["$name"]:-0} + 1))
    done < <(sed -n '/^The following tests FAILED:/,$s/^[[:space:]]*[0-9]\{1,\} - \(.*\) ([^()]*)$/\1/p' "$log")
  done
done
stop_neighbour

if ((${#failures[@]} == 0)); then
  echo "== no test failed in $rounds rounds"
  exit 0
fi
echo "== tests that failed (of $rounds rounds)"
for name in "${!failures[@]}"; do
  printf '  %d  %s\n' "${failures[$name]}" "$name"
done | sort -k2
exit 1
