#!/usr/bin/env bash
# Prints the CTest parallel level for the end-to-end cases of a build folder
# on a number of cores: the folder's slots per core (tests/e2e/CMakeLists.txt,
# where each case takes the slots its share of a core fills) times the cores,
# and no more than one slot per GiB of memory (a light case: the program
# under AddressSanitizer, a peer or two and the test's own Python; a browser
# case takes several slots and more).
#
#   scripts/e2e_jobs.sh <build folder> <cores>
set -euo pipefail
build="$1"
cores="$2"
per_core=$(cat "$build/tests/e2e/slots_per_core" 2>/dev/null || echo 1)
memory_kib=$(awk '/^MemTotal:/ {print $2}' /proc/meminfo)
slots=$((per_core * cores))
by_memory=$((memory_kib / (1024 * 1024)))
((slots > by_memory)) && slots=$by_memory
((slots < cores)) && slots=$cores
echo "$slots"
