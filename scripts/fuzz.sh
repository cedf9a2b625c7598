#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan, UBSan,
# optimised, comparisons traced) and runs them, each with its seed corpus
# fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [options] [target ...]     (no target: every target built)
#     -t SECONDS   fuzzing time of each target (default 60)
#     -n RUNS      stop a target after this many executions (default: time only)
#     -j JOBS      targets run at once (default 1; each takes one core)
#     -o DIR       working corpora, findings and logs (default /tmp/velm-fuzz)
#     -b DIR       the build folder of the targets (default build/fuzz; the
#                  debug preset's build/debug has them too, built from the
#                  tests' objects with edge coverage only: for short runs)
#     --no-build   use the targets already in the build folder
#     --smoke      the CI run: every seed of every target, then 2 seconds of
#                  fuzzing each (-t changes it), as many at once as there are
#                  cores (-j changes it), in a fresh output folder removed
#                  when nothing is found
#
# Long run of three targets at a time, for half an hour or 10 million
# executions each, whichever comes first:
#   scripts/fuzz.sh -j 3 -t 1800 -n 10000000
#
# Each target first runs every seed (a crash there is a regression), then
# fuzzes. New inputs that reach new code go to DIR/corpus/<target>/ (the
# seeds in the repository are read, never written); a crash, hang (10 s, or
# what the timeout table below gives), allocation above 512 MiB, memory above
# 2 GiB, leak or sanitizer report is written to DIR/findings/<target>/ and the
# log to DIR/logs/<target>.log.
# The summary gives each target's executions and result; the exit status is
# 1 when anything was found. To reproduce a finding:
#   build/fuzz/<area>/<target> DIR/findings/<target>/crash-...
# and keep it as a unit-test case of the parser once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=""
runs=""
jobs=""
out=/tmp/velm-fuzz
build_dir=build/fuzz
build=1
smoke=0
targets=()
while (($#)); do
  case "$1" in
    -t) seconds="$2"; shift 2 ;;
    -n) runs="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -o) out="$2"; shift 2 ;;
    -b) build_dir="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --smoke) smoke=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((smoke)); then
  seconds="${seconds:-2}"
  jobs="${jobs:-$(nproc)}"
  out=$(mktemp -d /tmp/velm-fuzz-smoke.XXXXXX)
fi
seconds="${seconds:-60}"
jobs="${jobs:-1}"

if ((build)); then
  if [[ "$build_dir" == build/fuzz ]]; then
    cmake --preset fuzz >/dev/null
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target fuzz_targets
fi

# Every built target, by name (a link to the fuzz program of its area).
declare -A binaries=()
while IFS= read -r bin; do
  binaries["$(basename "$bin")"]="$bin"
done < <(find "$build_dir" \( -type f -o -type l \) -name '*_fuzz' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(printf '%s\n' "${!binaries[@]}" | sort)
fi
for t in "${targets[@]}"; do
  if [[ -z "${binaries[$t]:-}" ]]; then
    echo "no fuzz target named $t in $build_dir" >&2
    exit 2
  fi
  if [[ ! -d fuzz/corpus/$t ]]; then
    echo "warning: $t has no seed corpus (fuzz/corpus/$t; see scripts/fuzz_seeds.py)" >&2
  fi
done

# Largest inputs, where the default (the largest seed, at least 4 KiB) is
# too small for the parser's structure.
declare -A max_len=(
  [mpegts_reader_fuzz]=65536 [pmp4_reader_fuzz]=65536 [mp4_box_walker_fuzz]=65536
  [fmp4_part_fuzz]=32768 [fmp4_init_fuzz]=16384 [dts_extractor_fuzz]=16384
  [h265_dts_extractor_fuzz]=8192 [load_fuzz]=8192 [sdp_session_fuzz]=8192
)

# Time allowed for one input, where the parser's own limits allow more work
# than 10 s under the sanitizers: the progressive MP4 reader may build up to
# 2 x 5,184,000 sample records for a few bytes of stts.
declare -A timeout=([pmp4_reader_fuzz]=30)

mkdir -p "$out/corpus" "$out/findings" "$out/logs"
echo "fuzzing ${#targets[@]} targets, ${seconds}s${runs:+ or $runs runs} each, $jobs at a time; output in $out"

run_one() {
  local t="$1"
  local args=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout="${timeout[$t]:-10}" -print_final_stats=1
              -max_total_time="$seconds" -artifact_prefix="$out/findings/$t/")
  [[ -n "$runs" ]] && args+=(-runs="$runs")
  [[ -n "${max_len[$t]:-}" ]] && args+=(-max_len="${max_len[$t]}")
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  local seeds=()
  [[ -d fuzz/corpus/$t ]] && seeds=("fuzz/corpus/$t")
  local start=$SECONDS status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${binaries[$t]}" "${args[@]}" "$out/corpus/$t" "${seeds[@]}" >"$out/logs/$t.log" 2>&1 || status=$?
  local execs
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -n 1)
  local result=ok
  if ((status != 0)); then
    result="FOUND (exit $status): $(ls "$out/findings/$t" | head -n 1) - see $out/logs/$t.log"
  fi
  printf '%-30s %12s execs %6ss  %s\n' "$t" "${execs:-?}" "$((SECONDS - start))" "$result" | tee -a "$out/summary.txt"
  ((status == 0))
}

failed=0
running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done

if ((failed)); then
  echo "fuzzing found problems; inputs in $out/findings, logs in $out/logs" >&2
elif ((smoke)); then
  rm -rf "$out"
fi
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
((failed == 0))
