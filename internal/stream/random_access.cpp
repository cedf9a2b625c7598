/*
 * Judges from the payload's bytes alone whether a decoder could begin with them. Video kinds go to
 * their codec's own check or to a start-code search, and any kind without a branch of its own
 * counts as a valid start. Nothing is kept between calls except the caller's scratch vector.
 */
#include "internal/stream/random_access.hpp"

#include <algorithm>
#include <array>

#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/vp8/is_random_access.hpp"
#include "medialib/codecs/vp9/header.hpp"

namespace velm::stream {

namespace {

using common::ByteView;

bool HasStartCode(ByteView frame, uint8_t code) {
  const std::array<uint8_t, 4> sc = {0, 0, 1, code};
  return std::search(frame.begin(), frame.end(), sc.begin(), sc.end()) != frame.end();
}

// Refills the caller's vector so its storage serves again from call to call. p.Value is
// dereferenced unchecked, so the nil test must come first.
std::vector<ByteView>& Views(const unit::ListPayload& p, std::vector<ByteView>& views) {
  views.assign(p.Value->begin(), p.Value->end());
  return views;
}

}  // namespace

bool RandomAccess(const unit::Payload& payload, std::vector<ByteView>& views) {
  // Also makes a null audio payload false, which the last branch would call true.
  if (unit::IsNil(payload)) return false;
  return std::visit(
      [&views](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<P, unit::PayloadH264>) {
          return pelkora::h264::IsRandomAccess(Views(p, views));
        } else if constexpr (std::is_same_v<P, unit::PayloadH265>) {
          return pelkora::h265::IsRandomAccess(Views(p, views));
        } else if constexpr (std::is_same_v<P, unit::PayloadAV1>) {
          return pelkora::av1::IsRandomAccess2(*p.Value);
        } else if constexpr (std::is_same_v<P, unit::PayloadVP8>) {
          return pelkora::vp8::IsRandomAccess(*p.Value);
        } else if constexpr (std::is_same_v<P, unit::PayloadVP9>) {
          // A frame that only shows one decoded before has no frame type.
          pelkora::vp9::Header h;
          // Unmarshal goes first: after a failed parse the flags are not looked at.
          return h.Unmarshal(*p.Value) && !h.ShowExistingFrame && !h.NonKeyFrame;
        } else if constexpr (std::is_same_v<P, unit::PayloadMPEG4Video>) {
          return HasStartCode(*p.Value, 0xB3);  // group of VOP
        } else if constexpr (std::is_same_v<P, unit::PayloadMPEG1Video>) {
          return HasStartCode(*p.Value, 0xB8);  // group of pictures
        } else {
          // A video kind newly added to the variant would land here and count as a valid start for
          // every unit.
          return true;
        }
      },
      payload);
}

}  // namespace velm::stream
