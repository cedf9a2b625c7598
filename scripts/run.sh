#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts it with
# its default configuration. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake --preset release
cmake --build build/release -j "$(nproc)" --target velmlive
exec ./build/release/app/velmlive "$@"
