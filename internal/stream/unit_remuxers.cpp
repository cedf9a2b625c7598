/*
 * Maps a format's kind to two plain functions: an updater that copies changed in-band parameter
 * sets into the outgoing format, and a remuxer that rewrites each payload into one canonical form.
 * They meet only in the format's stored parameters, which the updater writes through SafeSetParams
 * and the remuxer reads back through SafeParams. The updater therefore has to run first on a unit:
 * the remuxer drops the in-band H.264 and H.265 sets and inserts the stored ones. A null payload,
 * or one of another kind, passes through both untouched.
 */
#include "internal/stream/unit_remuxers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_video.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
using Bytes = common::SharedBytes;
using ParamSet = std::optional<Bytes>;

// NAL unit types (ISO/IEC 14496-10 table 7-1; ITU-T H.265 table 7-1) and AV1
// OBU types (AV1 specification 6.2.2).
constexpr int kH264IDR = 5, kH264SPS = 7, kH264PPS = 8, kH264AUD = 9;
constexpr int kH265IDRWithLeading = 19, kH265IDRNoLeading = 20, kH265CRA = 21;
constexpr int kH265VPS = 32, kH265SPS = 33, kH265PPS = 34, kH265AUD = 35;
constexpr int kAV1TemporalDelimiter = 2, kAV1Padding = 15;

// The type is the low five bits of the first byte: 0x65 gives 5 (IDR), 0x67 gives 7 (SPS). Like
// the two helpers below, it reads n[0], so callers skip empty elements first.
int H264Type(const Bytes& n) { return n[0] & 0x1F; }
// The type sits in bits 1 to 6 of the first header byte: 0x40 gives 32 (VPS), 0x26 gives 19.
int H265Type(const Bytes& n) { return (n[0] >> 1) & 0x3F; }
// The type sits in bits 3 to 6: 0x12 gives 2, a temporal delimiter.
int AV1Type(const Bytes& o) { return (o[0] >> 3) & 0x0F; }

// MPEG-4 Visual start codes (ISO/IEC 14496-2 6.2.1): visual object sequence
// and group of VOPs.
constexpr std::array<uint8_t, 4> kVOSStart = {0, 0, 1, 0xB0};
constexpr std::array<uint8_t, 4> kGOVStart = {0, 0, 1, 0xB3};

// Position of the group-of-VOP start code at or after `from`, or npos.
size_t FindGOV(common::ByteView frame, size_t from) {
  // Keeps the start iterator below within the frame. The result counts from the start of the
  // frame, not from `from`.
  if (frame.size() < from + kGOVStart.size()) return std::string::npos;
  const auto it = std::search(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.end(), kGOVStart.begin(),
                              kGOVStart.end());
  return it == frame.end() ? std::string::npos : static_cast<size_t>(it - frame.begin());
}

bool BeginsWithVOS(common::ByteView frame) {
  return frame.size() >= kVOSStart.size() && std::memcmp(frame.data(), kVOSStart.data(), kVOSStart.size()) == 0;
}

// An unset stored value equals nothing, so the first parameter set seen counts as a change.
bool Same(const ParamSet& stored, const Bytes& candidate) { return stored && *stored == candidate; }

// ---- updaters ----

void UpdateH264(fmt::Format& out_format, const unit::Payload& payload, const UpdateOutDesc& update) {
  const auto* k = std::get_if<unit::PayloadH264>(&payload);
  if (k == nullptr || k->Nil()) return;
  auto& f = static_cast<fmt::H264&>(out_format);
  const auto [sps, pps] = f.SafeParams();
  // These stay unset unless a set differs from the stored one; if several of one type differ, the
  // last wins.
  ParamSet new_sps, new_pps;
  for (const Bytes& n : *k->Value) {
    if (n.empty()) continue;
    const int t = H264Type(n);
    if (t == kH264SPS && !Same(sps, n)) new_sps = n;
    if (t == kH264PPS && !Same(pps, n)) new_pps = n;
  }
  // The usual case for repeated sets: no copy is made and the description's lock is not taken.
  if (!new_sps && !new_pps) return;
  // Copies: a slice would pin the whole packet buffer it came in.
  const ParamSet s = new_sps ? ParamSet(Bytes::Copy(*new_sps)) : sps;
  const ParamSet p = new_pps ? ParamSet(Bytes::Copy(*new_pps)) : pps;
  // Both sets are written together, the unchanged one with its stored value. The lambda holds
  // references to locals, so `update` must run it before returning.
  update([&] { f.SafeSetParams(s, p); });
}

void UpdateH265(fmt::Format& out_format, const unit::Payload& payload, const UpdateOutDesc& update) {
  const auto* k = std::get_if<unit::PayloadH265>(&payload);
  if (k == nullptr || k->Nil()) return;
  auto& f = static_cast<fmt::H265&>(out_format);
  const auto [vps, sps, pps] = f.SafeParams();
  ParamSet new_vps, new_sps, new_pps;
  for (const Bytes& n : *k->Value) {
    if (n.empty()) continue;
    const int t = H265Type(n);
    if (t == kH265VPS && !Same(vps, n)) new_vps = n;
    if (t == kH265SPS && !Same(sps, n)) new_sps = n;
    if (t == kH265PPS && !Same(pps, n)) new_pps = n;
  }
  // One changed set is enough to rewrite all three; the other two keep their stored values.
  if (!new_vps && !new_sps && !new_pps) return;
  const ParamSet v = new_vps ? ParamSet(Bytes::Copy(*new_vps)) : vps;
  const ParamSet s = new_sps ? ParamSet(Bytes::Copy(*new_sps)) : sps;
  const ParamSet p = new_pps ? ParamSet(Bytes::Copy(*new_pps)) : pps;
  update([&] { f.SafeSetParams(v, s, p); });
}

void UpdateMPEG4Video(fmt::Format& out_format, const unit::Payload& payload, const UpdateOutDesc& update) {
  const auto* k = std::get_if<unit::PayloadMPEG4Video>(&payload);
  if (k == nullptr || k->Nil()) return;
  const Bytes& frame = *k->Value;
  if (!BeginsWithVOS(frame)) return;
  // The configuration is everything from the sequence start code up to the first group of VOPs.
  // With that group at offset 30, bytes 0 to 29 are stored; without one the end is unknown and
  // nothing is updated.
  const size_t gov = FindGOV(frame, kVOSStart.size());
  if (gov == std::string::npos) return;
  auto& f = static_cast<fmt::MPEG4Video&>(out_format);
  const Bytes config = frame.Slice(0, gov);
  if (Same(f.SafeParams(), config)) return;
  const Bytes copy = Bytes::Copy(config);
  update([&] { f.SafeSetParams(copy); });
}

void UpdateNothing(fmt::Format&, const unit::Payload&, const UpdateOutDesc&) {}

// ---- remuxers ----

// Keeps the elements of a list payload for which `keep` holds, with
// `prefix` in front; the payload itself when that changes nothing, and the
// null payload when nothing is left.
template <typename Kind, typename Keep>
unit::Payload Filter(unit::Payload payload, const std::vector<Bytes>& prefix, Keep keep) {
  // Callers have already checked the kind and that the value is not null; std::get would throw on
  // another kind.
  auto& k = std::get<Kind>(payload);
  const std::vector<Bytes>& in = *k.Value;
  const bool all_kept = std::all_of(in.begin(), in.end(), keep);
  // An empty list also satisfies all_of, so it is excluded here and ends as the null payload
  // below.
  if (all_kept && prefix.empty() && !in.empty()) return payload;
  std::vector<Bytes> out;
  out.reserve(prefix.size() + in.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  for (const Bytes& e : in) {
    if (keep(e)) out.push_back(e);
  }
  if (out.empty()) return Kind{};
  return Kind(std::move(out));
}

unit::Payload RemuxH264(const fmt::Format& out_format, unit::Payload payload) {
  const auto* k = std::get_if<unit::PayloadH264>(&payload);
  if (k == nullptr || k->Nil()) return payload;
  // Must be worked out before the payload is moved into Filter, because k points into it.
  const bool idr = std::any_of(k->Value->begin(), k->Value->end(),
                               [](const Bytes& n) { return !n.empty() && H264Type(n) == kH264IDR; });
  std::vector<Bytes> prefix;
  if (idr) {
    const auto [sps, pps] = static_cast<const fmt::H264&>(out_format).SafeParams();
    // Both sets or neither: a lone SPS or PPS is not inserted. For [AUD, SPS, PPS, IDR] the result
    // is [stored SPS, stored PPS, IDR].
    if (sps && pps) prefix = {*sps, *pps};
  }
  return Filter<unit::PayloadH264>(std::move(payload), prefix, [](const Bytes& n) {
    if (n.empty()) return false;
    const int t = H264Type(n);
    return t != kH264SPS && t != kH264PPS && t != kH264AUD;
  });
}

unit::Payload RemuxH265(const fmt::Format& out_format, unit::Payload payload) {
  const auto* k = std::get_if<unit::PayloadH265>(&payload);
  if (k == nullptr || k->Nil()) return payload;
  const bool irap = std::any_of(k->Value->begin(), k->Value->end(), [](const Bytes& n) {
    if (n.empty()) return false;
    const int t = H265Type(n);
    return t == kH265IDRWithLeading || t == kH265IDRNoLeading || t == kH265CRA;
  });
  std::vector<Bytes> prefix;
  if (irap) {
    const auto [vps, sps, pps] = static_cast<const fmt::H265&>(out_format).SafeParams();
    if (vps && sps && pps) prefix = {*vps, *sps, *pps};
  }
  return Filter<unit::PayloadH265>(std::move(payload), prefix, [](const Bytes& n) {
    if (n.empty()) return false;
    const int t = H265Type(n);
    return t != kH265VPS && t != kH265SPS && t != kH265PPS && t != kH265AUD;
  });
}

// AV1 takes nothing from the format, so a unit is only ever shortened. One holding just a temporal
// delimiter becomes the null payload.
unit::Payload RemuxAV1(const fmt::Format&, unit::Payload payload) {
  const auto* k = std::get_if<unit::PayloadAV1>(&payload);
  if (k == nullptr || k->Nil()) return payload;
  return Filter<unit::PayloadAV1>(std::move(payload), {}, [](const Bytes& o) {
    if (o.empty()) return false;
    const int t = AV1Type(o);
    return t != kAV1TemporalDelimiter && t != kAV1Padding;
  });
}

unit::Payload RemuxMPEG4Video(const fmt::Format& out_format, unit::Payload payload) {
  const auto* k = std::get_if<unit::PayloadMPEG4Video>(&payload);
  if (k == nullptr || k->Nil()) return payload;
  Bytes frame = *k->Value;
  if (frame.empty()) return unit::PayloadMPEG4Video{};
  // Cuts off the in-band configuration so that it does not appear twice once the stored one is
  // added. Without a group of VOPs the frame stays whole.
  if (BeginsWithVOS(frame)) {
    if (const size_t gov = FindGOV(frame, kVOSStart.size()); gov != std::string::npos) frame = frame.Slice(gov);
  }
  // A group of VOPs anywhere in the frame marks it for the configuration; other frames go out
  // without it.
  if (FindGOV(frame, 0) != std::string::npos) {
    if (const auto config = static_cast<const fmt::MPEG4Video&>(out_format).SafeParams()) {
      // Joins into a fresh buffer, as the payload is one contiguous block. A 500-byte frame with
      // its group at 30 is cut to 470 bytes, and a stored configuration of 30 brings it back to
      // 500.
      common::Bytes joined(config->size() + frame.size());
      std::memcpy(joined.data(), config->data(), config->size());
      std::memcpy(joined.data() + config->size(), frame.data(), frame.size());
      frame = Bytes(std::move(joined));
    }
  }
  return unit::PayloadMPEG4Video(std::move(frame));
}

unit::Payload RemuxNothing(const fmt::Format&, unit::Payload payload) { return payload; }

}  // namespace

// The updaters and remuxers downcast the format without a check, so the function chosen here may
// only be used with formats of this same kind.
FormatUpdater FormatUpdaterFor(const fmt::Format& out_format) {
  switch (out_format.Kind()) {
    case fmt::Kind::H264: return &UpdateH264;
    case fmt::Kind::H265: return &UpdateH265;
    case fmt::Kind::MPEG4Video: return &UpdateMPEG4Video;
    // AV1 lands here too: it has a remuxer but no parameters to keep.
    default: return &UpdateNothing;
  }
}

UnitRemuxer UnitRemuxerFor(const fmt::Format& out_format) {
  switch (out_format.Kind()) {
    case fmt::Kind::H264: return &RemuxH264;
    case fmt::Kind::H265: return &RemuxH265;
    case fmt::Kind::AV1: return &RemuxAV1;
    case fmt::Kind::MPEG4Video: return &RemuxMPEG4Video;
    default: return &RemuxNothing;
  }
}

}  // namespace velm::stream
