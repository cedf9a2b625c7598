#!/usr/bin/env bash
# Makes the built-in clips that always-available paths play while nobody
# publishes: one second of a still test picture in H.264, H.265, VP9 and AV1,
# each a progressive MP4 of one 1920x1080 track with 30 samples of 512 ticks
# at a time scale of 15360, of which only the first is a sync sample; and the
# H.264 and H.265 parameter sets of the clips, byte for byte, in files of
# their own. The files are compiled into the program (internal/stream).
#
#   bash scripts/make_offline_clips.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=internal/stream/clips
mkdir -p "$out"

input=(-f lavfi -i "smptebars=size=1920x1080:rate=30")
common=(-frames:v 30 -an -pix_fmt yuv420p -video_track_timescale 15360 -map_metadata -1 -fflags +bitexact
        -flags:v +bitexact -movflags +faststart)
ff() { ffmpeg -hide_banner -nostdin -loglevel error -y "$@"; }

ff "${input[@]}" "${common[@]}" -c:v libx264 -profile:v baseline -level:v 4.0 -g 300 -keyint_min 300 \
  -sc_threshold 0 -bf 0 -x264-params "repeat-headers=0" "$out/offline_h264.mp4"
ff "${input[@]}" "${common[@]}" -c:v libx265 -tag:v hvc1 \
  -x265-params "log-level=error:keyint=300:min-keyint=300:scenecut=0:bframes=0:level-idc=40:repeat-headers=0" \
  "$out/offline_h265.mp4"
ff "${input[@]}" "${common[@]}" -c:v libvpx-vp9 -profile:v 0 -g 300 -b:v 0 -crf 40 -deadline good -cpu-used 4 \
  "$out/offline_vp9.mp4"
ff "${input[@]}" "${common[@]}" -c:v libaom-av1 -g 300 -b:v 0 -crf 50 -cpu-used 8 -row-mt 1 \
  "$out/offline_av1.mp4"

# The parameter sets, from the Annex B form of each clip's first sample.
params() {
  local clip=$1 bsf=$2 fmt=$3 prefix=$4
  ff -i "$out/$clip" -c copy -bsf:v "$bsf" -frames:v 1 -f "$fmt" "$out/first.bin"
  python3 - "$out/first.bin" "$out/$prefix" "$fmt" <<'PY'
import re, sys
data, prefix, fmt = open(sys.argv[1], "rb").read(), sys.argv[2], sys.argv[3]
starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
names = {7: "sps", 8: "pps"} if fmt == "h264" else {32: "vps", 33: "sps", 34: "pps"}
seen = set()
for i, s in enumerate(starts):
    end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
    nalu = data[s:end].rstrip(b"\x00")
    t = nalu[0] & 0x1F if fmt == "h264" else (nalu[0] >> 1) & 0x3F
    if t in names and t not in seen:
        seen.add(t)
        open(f"{prefix}_{names[t]}.bin", "wb").write(nalu)
assert len(seen) == len(names), seen
PY
  rm -f "$out/first.bin"
}
params offline_h264.mp4 h264_mp4toannexb h264 offline_h264
params offline_h265.mp4 hevc_mp4toannexb hevc offline_h265
ls -l "$out"
