// The structure walk over the boxes of an MP4 source.
//
// `ReadBoxStructure` visits the boxes of a source in file order and calls the
// handler once per box with a `ReadHandle`. The handler looks at the box's type
// and path, may decode its payload into a record (`ReadPayload`), and may
// descend into its children (`Expand`), which are then visited, with the same
// handler, before the walk moves on. A box the handler does neither with is
// skipped without reading it. An error from the handler ends the walk with
// that error.
//
//   mp4::BytesReader src(file);
//   auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
//     if (h.Type() == mp4::BoxType("moov")) return h.Expand();
//     if (h.Type() == mp4::BoxType("ftyp")) {
//       mp4::Ftyp ftyp;
//       return h.ReadPayloadInto(ftyp);
//     }
//     return common::Ok();
//   });
//
// Hostile input: a child box must lie inside its parent, must not have size 0
// (which only a top-level box may use, to mean "to the end of the source"),
// and nesting is limited to `MaxBoxDepth` levels. A top-level box that runs
// past the end of the source is visited, but reading or expanding it fails
// and the walk ends after it. Payloads are read only up to
// `MaxBoxPayloadSize` bytes, and only when the source really holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "medialib/formats/mp4/box.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::mp4 {

inline constexpr size_t MaxBoxDepth = 32;
inline constexpr uint64_t MaxBoxPayloadSize = 64 * 1024 * 1024;

inline constexpr common::ErrorKind ErrBoxExceedsParent{"box exceeds its parent"};
inline constexpr common::ErrorKind ErrInvalidBoxSize{"invalid box size"};
inline constexpr common::ErrorKind ErrBoxTruncated{"box is truncated"};
inline constexpr common::ErrorKind ErrBoxTooDeep{"boxes are nested too deep"};
inline constexpr common::ErrorKind ErrBoxTooBig{"box is too big"};

// Where a box lies in the source.
struct BoxInfo {
  BoxType Type;
  int64_t Offset = 0;      // of the header's first byte
  uint64_t Size = 0;       // header included
  uint32_t HeaderSize = 0; // 8, or 16 with a 64-bit size
};

class ReadHandle {
 public:
  [[nodiscard]] BoxType Type() const { return info_.Type; }
  [[nodiscard]] const BoxInfo& Info() const { return info_; }
  // The types from the top-level box down to this one.
  [[nodiscard]] std::span<const BoxType> Path() const { return path_; }
  // The number of boxes on the path, this one included (1 at the top).
  [[nodiscard]] size_t Depth() const { return path_.size(); }
  // Whether the type has a registered record.
  [[nodiscard]] bool IsKnownType() const;

  // Decodes the payload into the registered record of the type, or into an
  // UnknownBox that keeps the bytes.
  [[nodiscard]] common::Result<std::unique_ptr<Box>> ReadPayload();

  // Decodes the payload into a given record (of this type or a compatible
  // layout). A container record gets only its leading fields.
  [[nodiscard]] common::Status ReadPayloadInto(Box& box);

  // Visits the children: the boxes after the leading fields of the type's
  // registered container record. Fails for a type that is not a registered
  // container.
  [[nodiscard]] common::Status Expand();

 private:
  friend class Walker;
  ReadHandle(class Walker& walker, BoxInfo info, std::span<const BoxType> path, bool truncated)
      : walker_(walker), info_(info), path_(path), truncated_(truncated) {}

  [[nodiscard]] common::Result<common::Bytes> ReadBytes(uint64_t n);

  class Walker& walker_;
  BoxInfo info_;
  std::span<const BoxType> path_;
  bool truncated_;
};

using BoxHandler = std::function<common::Status(ReadHandle&)>;

// Walks the boxes of the source from its first byte.
[[nodiscard]] common::Status ReadBoxStructure(ReadSeeker& r, const BoxHandler& handler);

}  // namespace pelkora::mp4
