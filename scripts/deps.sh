#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: only missing packages are installed, and the package index is
# refreshed only when something has to be installed.
set -euo pipefail

packages=(
  # toolchain
  g++ clang clang-format lld cmake ninja-build ccache pkg-config python3
  # tests, fuzzing and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libfuzzer-14-dev
  # libraries of the program
  libboost1.81-dev libssl-dev libsodium-dev libyaml-cpp-dev nlohmann-json3-dev
  libfmt-dev libexpected-dev libcli11-dev libre2-dev libhowardhinnant-date-dev tzdata
  libsrt-openssl-dev libsrtp2-dev libusrsctp-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libnghttp3-dev
  libqrencode-dev libpng-dev libjpeg-dev libstb-dev libnghttp2-dev zlib1g-dev
  # the font files of the system (the mosaic's labels)
  libfontconfig-dev
  # the slates' faces (DejaVu Sans, bold and regular), compiled in
  fonts-dejavu-core
  # the session bus of the desktop (sd-bus): showing a file in the file manager
  libsystemd-dev
  # the yardstick of the history benchmark (jq -c over a day file)
  jq
  # CPU profiles of the profiler endpoint (libprofiler; not the allocator)
  libgoogle-perftools-dev
  # independent peers used by the tests
  ffmpeg tshark curl openssl srt-tools haproxy
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  # GStreamer's RTSP server, scripted from Python, as a peer of the RTSP client
  python3-gst-1.0 gir1.2-gst-rtsp-server-1.0
  # GStreamer's RTSP publisher (rtspclientsink)
  gstreamer1.0-rtsp
  # packet filter of the tests that drop UDP inside a network namespace
  nftables
  # QUIC peers: ngtcp2's example client and server (gtlsclient, gtlsserver)
  ngtcp2-client ngtcp2-server
  python3-nacl argon2
  # RTMP peers: librtmp's client (rtmpdump) and nginx with its RTMP module,
  # which the tests start themselves on free ports
  rtmpdump nginx libnginx-mod-rtmp
  # ICE peer of the WebRTC stack's tests (an independent agent in Python)
  python3-aioice
  # GStreamer's webrtcbin, scripted from Python, as a peer of the WebRTC stack
  gstreamer1.0-nice gir1.2-gst-plugins-bad-1.0 gir1.2-nice-0.1 python3-gi
  # TURN and STUN server of the WebRTC stack's tests, which start their own
  # turnserver (the package's service stays off, see below)
  coturn
  # browser for the tests of what browsers play (headless)
  chromium
  python3-nacl argon2 python3-jwt python3-cryptography
  # checker of the metrics text (promtool), reader of CPU profiles (google-pprof)
  prometheus google-perftools
  # the busy neighbour of scripts/stress_tests.sh
  stress-ng
  # a session bus of the tests' own (dbus-run-session) and stand-in desktop
  # services on it, written in Python
  dbus python3-dbus
  # the supervisor's message boxes on a desktop (xmessage)
  x11-utils
  # the screens and windows of the player grid (Xlib, XRandR, X-Resource
  # for the process of a window), and the virtual X server of its tests
  libx11-dev libxrandr-dev libxres-dev xvfb
  # VLC without its desktop interface, as the player grid starts it
  vlc-bin vlc-plugin-base vlc-plugin-video-output
  # a sound server of the input tests' own (a null sink whose monitor is a
  # sound source) and its client (pactl); the tests start their own daemon
  pulseaudio pulseaudio-utils
  # the supervisor's test that answers its box on the virtual display
  xdotool
  # LLVM's addr2line, which google-pprof uses in the profiler's test (GNU
  # addr2line takes minutes on the sanitized program)
  llvm-14
  # a tray of the tests' own: a StatusNotifierItem watcher and a standalone
  # tray host that shows the registered icons on the virtual display
  haskell-status-notifier-item-utils haskell-gtk-sni-tray-utils
  # Info-ZIP's reader of the session archives (unzip -t)
  unzip
  # a reader of QR codes in pictures (zbarimg), for the outputs page's links
  zbar-tools
)

# ngtcp2-server enables a service of its own; the tests start their own
# gtlsserver on free ports, so the unit stays off where systemd runs.
ngtcp2d_off() {
  if [[ -d /run/systemd/system ]] && systemctl list-unit-files ngtcp2d.service 2>/dev/null | grep -q ngtcp2d; then
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
    $sudo systemctl disable --now ngtcp2d.service >/dev/null 2>&1 || true
  fi
}

# Packages whose installed files must be Debian's own: an image was seen whose
# librtmp.so.1 differed from its package and rejected its own Diffie-Hellman
# keys, so that every RTMPE peer of the tests (rtmpdump, GStreamer's
# rtmpsrc and rtmpsink) gave up before its first byte. `dpkg --verify` names
# such a file; the package is then installed again from the archive.
verified=(librtmp1)
reinstall_altered() {
  local altered=() p sudo=""
  for p in "${verified[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || continue
    [[ -z "$(dpkg --verify "$p" 2>/dev/null)" ]] || altered+=("$p")
  done
  ((${#altered[@]} > 0)) || return 0
  echo "deps: installing ${altered[*]} again (files differ from the package)"
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --reinstall "${altered[@]}" >/dev/null
}

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  reinstall_altered
  bash "$(dirname "$0")/npm_deps.sh"
  ngtcp2d_off
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether non-root users may capture; answer no up front
# so that the install never stops at a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
# A fresh image may have no package index, or a stale one; refresh it once.
$SUDO apt-get update -q
# Packages must not start services (nginx would take port 80): a
# policy-rc.d that refuses every start, for the time of the install.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  own_policy=1
fi
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
if ((own_policy)); then $SUDO rm -f "$policy"; fi
reinstall_altered
# coturn's unit would start a TURN server at boot where systemd runs.
if [[ -d /run/systemd/system ]] && systemctl list-unit-files coturn.service >/dev/null 2>&1; then
  $SUDO systemctl disable --now coturn.service >/dev/null 2>&1 || true
fi
bash "$(dirname "$0")/npm_deps.sh"
ngtcp2d_off
