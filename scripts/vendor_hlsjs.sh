#!/usr/bin/env bash
# Refreshes third_party/hlsjs from the npm registry: the browser player
# hls.js that the HLS server embeds and serves as "hls.min.js", with its
# licence. npm checks the package against the registry's integrity value;
# the file's SHA-256 is then compared with the one recorded here, so that a
# changed upstream file is never taken in silently.
#   scripts/vendor_hlsjs.sh            # verify and copy
set -euo pipefail
cd "$(dirname "$0")/.."

version=1.7.3
sha256=a12e7ee1cd64a69dcdb314157e45dafcba705bfb0b1440b7935cb265d374423e

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "hls.js@$version" >/dev/null && tar xzf "hls.js-$version.tgz")
got=$(sha256sum "$tmp/package/dist/hls.min.js" | cut -d' ' -f1)
if [[ "$got" != "$sha256" ]]; then
  echo "vendor_hlsjs: hls.min.js $version has SHA-256 $got, expected $sha256" >&2
  exit 1
fi
mkdir -p third_party/hlsjs
cp "$tmp/package/dist/hls.min.js" third_party/hlsjs/hls.min.js
cp "$tmp/package/LICENSE" third_party/hlsjs/LICENSE
echo "third_party/hlsjs: hls.js $version"
