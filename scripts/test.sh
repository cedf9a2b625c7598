#!/usr/bin/env bash
# Installs what is missing, builds the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit and end-to-end); then
# builds the concurrency tests with ThreadSanitizer and runs them; then builds
# the fuzz targets with clang and runs each briefly on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
python3 scripts/check_sources.py

jobs=$(nproc)
cmake --preset debug
cmake --build build/debug -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/debug --output-on-failure -j "$jobs"

# Concurrency tests under ThreadSanitizer: "<test binary target> <gtest filter>".
tsan_suites=(
  "common_tests RingBuffer.*:Actor.*:Sync.*:Ticker.*:ManualClock.*:DeadlineTask.*"
  "rtsplib_tests ReceiverDriver.*:SenderDriverTest.*:Processor.*:Server*"
  "loghub_tests Hub.*"
  "logger_tests Logger.*:Captured.*"
  "counterdumper_tests CounterDumperTest.*"
  "errordumper_tests ErrorDumperTest.*"
  "confwatcher_tests *"
  "protocols_srt_tests SRT.*"
  "hlslib_tests *Storage*:Broadcast.*:Muxer.*:MuxerPlaylists.*:Client*"
  "recordcleaner_tests Cleaner.*"
  "playback_tests Parse.*"
  "auth_tests Manager.*"
  "certloader_tests *"
  "proxy_tests Listener.*"
  "httpp_tests ServerTest.*"
  "core_tests PathManager*"
  "core_tests CoreTest.*"
)
cmake --preset tsan
for suite in "${tsan_suites[@]}"; do
  read -r target filter <<<"$suite"
  cmake --build build/tsan -j "$jobs" --target "$target"
  binary=$(find build/tsan -type f -name "$target" -perm -u+x | head -n 1)
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp "$binary" --gtest_filter="$filter" --gtest_brief=1
done

# Fuzz targets (clang, libFuzzer): every seed of each target, then a few
# seconds of fuzzing each (scripts/fuzz.sh runs longer ones).
bash scripts/fuzz.sh --smoke
