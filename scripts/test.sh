#!/usr/bin/env bash
# Installs what is missing, builds the tests and the fuzz targets (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer: the fuzz targets link the
# tests' objects) and runs every test (unit and end-to-end), while the
# concurrency tests build with ThreadSanitizer (g++) at low priority; then runs
# those; then runs each fuzz target briefly on its seeds. Ends with the wall time of each stage;
# scripts/build_cost.py build/<preset> tells what each build compiled and for
# how long.
set -euo pipefail
cd "$(dirname "$0")/.."

# Wall time of each stage, printed at the end (also when a stage fails),
# after the names of the tests that failed.
stages=()
failed_tests=()
stage_start=$SECONDS
stage_name=""
stage() {
  local now=$SECONDS
  [[ -n "$stage_name" ]] && stages+=("$(printf '%6ds  %s' $((now - stage_start)) "$stage_name")")
  stage_name="$1"
  stage_start=$now
  [[ -n "$stage_name" ]] && echo "== $stage_name"
  return 0
}
tsan_build=""
report() {
  local status=$?
  [[ -z "$tsan_build" ]] || kill -- -"$tsan_build" 2>/dev/null || true
  stage ""
  if ((${#failed_tests[@]} > 0)); then
    echo "== failed tests"
    printf '  %s\n' "${failed_tests[@]}"
  fi
  echo "== stages (wall time)"
  printf '%s\n' "${stages[@]}"
  printf '%6ds  total%s\n' "$SECONDS" "$( ((status == 0)) || echo ", failed")"
}
trap report EXIT

stage "dependencies and source checks"
bash scripts/deps.sh
python3 scripts/check_sources.py
bash scripts/format.sh --check

jobs=$(nproc)
stage "debug build (ASan, UBSan; tests and fuzz targets)"
cmake --preset debug
cmake --build build/debug -j "$jobs"
# Concurrency tests under ThreadSanitizer: "<test binary target> <gtest filter>".
# Only these binaries are built in this preset, each from the test files that
# define the suites its filter names (all its files for a filter of "*").
tsan_suites=(
  "common_tests RingBuffer.*:Actor.*:Sync.*:Ticker.*:ManualClock.*:DeadlineTask.*"
  "platform_tests ProcessGroupTest.*:ChildOutputTest.*:StartDetached.*"
  "rtsplib_tests ReceiverDriver.*:SenderDriverTest.*:Processor.*:Server*:SocketConn.*"
  "loghub_tests Hub.*"
  "logger_tests Logger.*:Captured.*"
  "counterdumper_tests CounterDumperTest.*"
  "errordumper_tests ErrorDumperTest.*"
  "confwatcher_tests *"
  "protocols_srt_tests SRT.*"
  "recordcleaner_tests Cleaner.*"
  "hlslib_tests *Storage*:Broadcast.*:Muxer.*:MuxerPlaylists.*:Client*"
  "playback_tests Parse.*"
  "auth_tests Manager.*"
  "tls_tests CertLoaderTest.*"
  "proxy_tests Listener.*"
  "httpp_tests ServerTest.*"
  "core_tests PathManager*:CoreTest.*"
  "protocols_rtmp_tests FromStream.*:SharedFrames.*:PlayerQueue.*"
  "stream_tests Reader.*"
  "webrtclib_tests AgentDriverTest.*:SCTPAssociation.*:MediaSender.*:PeerConnectionTest.*"
  "protocols_webrtc_tests WebRTCFromStream.*"
  "protocols_moq_tests Reorderer.*:OverQUIC.*:ClientTest.*:WebTransportClient.*"
)
# The test files that define the suites of a gtest filter, as a regular
# expression of their paths; nothing when the filter takes any suite. A
# suite name may hold the filter's wildcards ("Server*", "*Storage*").
suite_files() {
  local positive="${1%%-*}" parts part suite alternatives=() files
  IFS=: read -ra parts <<<"$positive"
  for part in "${parts[@]}"; do
    suite="${part%%.*}"
    suite="${suite##*/}"
    [[ -z "$suite" || "$suite" == "*" ]] && return 0
    suite="${suite//\?/\\w}"
    alternatives+=("${suite//\*/\\w*}")
  done
  files=$(IFS='|'; grep -rlE --include='*_test.cpp' "^\\s*(TYPED_)?TEST(_F|_P)?\\(\\s*(${alternatives[*]})\\s*," \
            common medialib rtsplib rtmplib hlslib webrtclib internal platform 2>/dev/null | sort || true)
  if [[ -z "$files" ]]; then
    echo "no test file defines the suites of $1" >&2
    return 1
  fi
  echo "$files" | sed 's/[.]/\\./g; s|^|/|' | paste -sd'|' | sed 's/.*/(&)$/'
}
# The ThreadSanitizer build compiles while the debug build's tests run, at the
# lowest priority: the end-to-end cases spend much of their time waiting on
# peers, and the compiler takes what they leave (the tests must pass on a
# busy machine in any case). Its output goes to build/tsan/build.log, shown
# if it fails.
targets=()
defines=()
for suite in "${tsan_suites[@]}"; do
  read -r target filter <<<"$suite"
  targets+=("$target")
  files=$(suite_files "$filter")
  [[ -n "$files" ]] && defines+=("-DVELM_TEST_SOURCES_$target=$files")
done
cmake --preset tsan -DVELM_LINK_CHECKS=ON "${defines[@]}" >/dev/null
tsan_log=build/tsan/build.log
# setsid: its own process group, which the exit trap ends if a test stage fails.
# A new session is also a scheduling group of its own where the kernel groups
# by session (autogroup), and there a nice value counts only against the
# group's own processes: the group as a whole had the same share of the cores
# as the tests' group, and a two-core run's unit tests took twice as long
# beside it. So the group itself is given the lowest priority too.
setsid bash -c 'start=$SECONDS; status=0; echo 19 2>/dev/null >/proc/self/autogroup || true
                nice -n 19 "$@" || status=$?
                echo "$((SECONDS - start))" >build/tsan/build.seconds; exit "$status"' _ \
  cmake --build build/tsan -j "$jobs" --target "${targets[@]}" >"$tsan_log" 2>&1 &
tsan_build=$!

# Unit tests first, then the end-to-end cases (which drive the program and its
# peers: ffmpeg, GStreamer, curl, Chromium). Both sets run, and the stage fails
# if either failed. The end-to-end cases mostly wait, so several share a core:
# each takes the slots of its measured share of a core (scripts/e2e_jobs.sh),
# which keeps the cores about as busy as one case per core did before while
# the waiting overlaps.
debug_ctest() {
  local log=build/debug/Testing/Temporary/LastTestsFailed.log
  rm -f "$log"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/debug --output-on-failure "$@" && return 0
  [[ -f "$log" ]] && mapfile -t -O "${#failed_tests[@]}" failed_tests < <(cut -d: -f2- "$log")
  return 1
}
failed=0
stage "debug unit tests"
debug_ctest -j "$jobs" -LE e2e || failed=1
stage "debug end-to-end tests"
debug_ctest -j "$(bash scripts/e2e_jobs.sh build/debug "$jobs")" -L e2e || failed=1
((failed == 0))

stage "ThreadSanitizer build (the rest of it, after the tests)"
if ! wait "$tsan_build"; then
  tail -n 60 "$tsan_log"
  echo "the ThreadSanitizer build failed (build/tsan/build.log)" >&2
  exit 1
fi
tsan_build=""
tsan_seconds=$(cat build/tsan/build.seconds)
stages+=("$(printf '%6ds  %s' "$tsan_seconds" "(ThreadSanitizer build in all, beside the tests)")")

# Link checks of the components this build compiled (it has no pools): each
# links its own objects with its declared dependencies only, so a dependency
# that a component uses without declaring it fails here (links, no compiles).
stage "link checks without pools"
mapfile -t link_checks < <(ninja -C build/tsan -t inputs "${targets[@]}" | grep -E '^internal/.*/libvelm_[a-z0-9_]+\.a$' |
                            sed -E 's|.*/lib(velm_[a-z0-9_]+)\.a$|\1_link_check|' | sort -u)
echo "${#link_checks[@]} link checks"
cmake --build build/tsan -j "$jobs" --target "${link_checks[@]}"
stage "ThreadSanitizer tests"
for suite in "${tsan_suites[@]}"; do
  read -r target filter <<<"$suite"
  binary=$(find build/tsan -type f -name "$target" -perm -u+x | head -n 1)
  listed=$(TSAN_OPTIONS=suppressions=$PWD/scripts/tsan.supp "$binary" --gtest_filter="$filter" --gtest_list_tests)
  if ! grep -q '^  ' <<<"$listed"; then
    echo "$target: the filter $filter selects no test" >&2
    exit 1
  fi
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp "$binary" --gtest_filter="$filter" --gtest_brief=1
done

# Fuzz targets of the debug build: every seed of each target, then a few
# seconds of fuzzing each (scripts/fuzz.sh runs longer ones on the fuzz
# preset's build).
stage "fuzz smoke run"
bash scripts/fuzz.sh --smoke --no-build -b build/debug
stage ""
