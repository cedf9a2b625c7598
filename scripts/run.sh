#!/usr/bin/env bash
# Installs what is missing, builds the program (Release) and starts the
# server with scripts/velmlive.yml: every listener on 127.0.0.1, nothing that
# reaches other hosts. Arguments, when given, replace the configuration path
# (another file, or a flag such as --version). VELM_BIN names an already
# built program to start instead (the end-to-end tests use it).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${VELM_BIN:-}" ]]; then
  bash scripts/deps.sh
  cmake --preset release
  cmake --build build/release -j "$(nproc)" --target velmlive
  VELM_BIN=./build/release/app/velmlive
fi
# The dashboard's public-address lookup is off: nothing run here reaches
# outside (set NORIX_PUBLIC_IP_URL to a what-is-my-IP address to turn it on).
export NORIX_PUBLIC_IP_URL=""
if [[ $# -eq 0 ]]; then
  set -- scripts/velmlive.yml
fi
exec "$VELM_BIN" "$@"
