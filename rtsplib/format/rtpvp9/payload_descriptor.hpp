// The VP9 payload descriptor (RFC 9628 section 4.2): the bytes at the start
// of every VP9 RTP payload, before the piece of the frame.
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |I|P|L|F|B|E|V|Z|  required
//       +-+-+-+-+-+-+-+-+
//   I:  |M| PICTURE ID  |  when I; a second byte of PICTURE ID when M
//       +-+-+-+-+-+-+-+-+
//   L:  | TID |U| SID |D|  when L
//       +-+-+-+-+-+-+-+-+
//       |   TL0PICIDX   |  when L in non-flexible mode (F clear)
//       +-+-+-+-+-+-+-+-+
//  P,F: | P_DIFF      |N|  in flexible mode with P, up to 3 times (N: another follows)
//       +-+-+-+-+-+-+-+-+
//   V:  | SS            |  the scalability structure, below
//       +-+-+-+-+-+-+-+-+
//
// Scalability structure (section 4.2.1):
//
//       | N_S |Y|G|-|-|-|
//   Y:  | WIDTH (16) | HEIGHT (16) |   N_S + 1 times
//   G:  |      N_G      |
//       |  TID  |U| R |-|-|  then R P_DIFF bytes; N_G times
//
//   rtpvp9::PayloadDescriptor d;
//   auto n = d.Unmarshal(payload);   // the descriptor's size in bytes
//   if (!n) ...
//   auto data = payload.subspan(*n);
//
// Reserved bits are written as 0 and ignored when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpvp9 {

// Spatial layers of a scalability structure at most (N_S + 1): VP9 encoders
// make no more than 5.
inline constexpr size_t MaxSpatialLayers = 5;
// Reference indices (P_DIFF) of one picture at most.
inline constexpr size_t MaxPDiffs = 3;

// One picture of the picture group description.
struct PayloadDescriptor_PictureGroup {
  uint8_t TID = 0;             // 3 bits
  bool U = false;              // switching up point
  std::vector<uint8_t> PDiff;  // R entries: 0 to 3
};

struct PayloadDescriptor_ScalabilityStructure {
  uint8_t NS = 0;  // N_S: spatial layers minus 1, 3 bits
  bool Y = false;  // the resolutions follow
  // The resolution of each spatial layer (N_S + 1 entries) when Y.
  std::vector<uint16_t> Width;
  std::vector<uint16_t> Height;
  // The picture group description (N_G entries) when G.
  bool G = false;
  std::vector<PayloadDescriptor_PictureGroup> PictureGroups;
};

struct PayloadDescriptor {
  bool I = false;  // picture ID present
  bool P = false;  // inter-picture predicted
  bool L = false;  // layer indices present
  bool F = false;  // flexible mode
  bool B = false;  // start of a frame
  bool E = false;  // end of a frame
  bool Z = false;  // not a reference for upper spatial layers
  bool M = false;  // PictureID has 15 bits rather than 7
  uint16_t PictureID = 0;
  // Layer indices, when L.
  uint8_t TID = 0;  // 3 bits
  bool U = false;   // switching up point
  uint8_t SID = 0;  // 3 bits
  bool D = false;   // inter-layer dependency
  uint8_t TL0PICIDX = 0;  // when L and not F
  // Reference indices in flexible mode with P: 1 to 3 entries, 7 bits each.
  std::vector<uint8_t> PDiff;
  // Present when the V bit is set.
  std::optional<PayloadDescriptor_ScalabilityStructure> SS;

  // Fills the descriptor from the start of a payload and returns its size in
  // bytes (the frame data begins there). Fails with "packet is not large
  // enough" when the payload ends inside the descriptor, "too many PDiff"
  // when a fourth reference index is announced, and "too many spatial
  // layers" beyond MaxSpatialLayers.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView payload);

  [[nodiscard]] size_t MarshalSize() const;
  // Writes the descriptor into buf, which holds at least MarshalSize()
  // bytes, and returns the count of bytes written. PDiff is written in
  // flexible mode with P (at most MaxPDiffs entries), TL0PICIDX with L in
  // non-flexible mode, the resolutions of SS when its Y is set and its
  // picture groups when its G is set. Fields are cut to their bit widths.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  [[nodiscard]] common::Bytes Marshal() const;
};

}  // namespace rivelka::format::rtpvp9
