#!/usr/bin/env bash
# Installs the npm packages of the browser tests (tests/e2e/browser: the
# driver of the system's headless Chromium) from their lock file. Run by
# scripts/deps.sh after the Debian packages; idempotent: nothing is fetched
# when the installed tree matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v npm >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends nodejs npm
fi

dir=tests/e2e/browser
stamp=$dir/node_modules/.velm-lock
if [[ -f $stamp ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
  exit 0
fi
echo "deps: installing the npm packages of $dir"
npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts
cp "$dir/package-lock.json" "$stamp"
