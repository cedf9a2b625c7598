/*
 * Walks box headers by seeking and lets a handler decide which boxes to read or descend into.
 * WalkRange checks each header against the enclosing range and passes a ReadHandle to the handler.
 * Expand on that handle calls WalkRange again for the children, so walker and handler recurse
 * together. They share the source and the path of open boxes. Headers and payloads are found by
 * absolute offset, so it does not matter where a handler leaves the source.
 */
#include "medialib/formats/mp4/box_reader.hpp"

#include <algorithm>
#include <array>

#include "common/format.hpp"

namespace pelkora::mp4 {

// Holds the state of one walk. It keeps references to the source and the handler, so both must
// outlive it. ReadHandle uses Seek, WalkRange and r_ directly.
class Walker {
 public:
  Walker(ReadSeeker& r, const BoxHandler& handler) : r_(r), handler_(handler) {
    // Path spans handed to handlers point into this vector: it never grows
    // past its reserved size, so they stay valid.
    path_.reserve(MaxBoxDepth + 1);
  }

  common::Status Run() {
    auto end = r_.Seek(0, SeekEnd);
    if (!end) return common::Fail(end.error());
    return WalkRange(0, *end, true);
  }

  // Visits the boxes between start and end (a parent's payload, or the
  // whole source at the top).
  common::Status WalkRange(int64_t start, int64_t end, bool top) {
    int64_t pos = start;
    while (pos < end) {
      const int64_t remaining = end - pos;
      // The handler of the previous box may have read or expanded it, or done neither, so the
      // source can be anywhere by now.
      if (auto ok = Seek(pos); !ok) return ok;
      if (remaining < 8) {
        // Some writers end a container with up to 7 zero bytes (QuickTime's
        // 32-bit terminator); anything else is a cut header.
        std::array<uint8_t, 8> tail{};
        if (auto ok = ReadFull(r_, std::span<uint8_t>(tail).first(static_cast<size_t>(remaining))); !ok) return ok;
        // The array starts zeroed and only the remaining bytes were read into it, so testing all
        // eight judges just those bytes.
        if (!top && std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; })) return common::Ok();
        return common::Fail(common::Error(ErrBoxTruncated, "box header is truncated"));
      }
      std::array<uint8_t, 16> h{};
      if (auto ok = ReadFull(r_, std::span<uint8_t>(h).first(8)); !ok) return ok;
      BoxInfo info;
      info.Offset = pos;
      info.Type = BoxType((uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7]);
      info.HeaderSize = 8;
      uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
      // Size 1 marks a 64-bit size that follows the type, which makes the header 16 bytes long.
      if (size == 1) {
        if (remaining < 16) return common::Fail(common::Error(ErrBoxTruncated, "box header is truncated"));
        if (auto ok = ReadFull(r_, std::span<uint8_t>(h).subspan(8, 8)); !ok) return ok;
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | h[static_cast<size_t>(i)];
        info.HeaderSize = 16;
      } else if (size == 0) {
        if (!top) {
          return common::Fail(common::Error(ErrInvalidBoxSize, common::Sprintf("box '%v' has size 0", info.Type)));
        }
        // What remains is counted from the header's first byte, which matches Size including the
        // header.
        size = static_cast<uint64_t>(remaining);
      }
      // This keeps the loop advancing by at least 8 bytes and keeps Size - HeaderSize from
      // wrapping below zero in the handle's methods.
      if (size < info.HeaderSize) {
        return common::Fail(
            common::Error(ErrInvalidBoxSize, common::Sprintf("box '%v' has invalid size %d", info.Type, size)));
      }
      bool truncated = false;
      // The unsigned comparison also catches 64-bit sizes beyond the int64_t range, so the cast
      // that advances pos sees only sizes that fit in the range.
      if (size > static_cast<uint64_t>(remaining)) {
        if (!top) {
          return common::Fail(common::Error(
              ErrBoxExceedsParent, common::Sprintf("box '%v' (%d bytes) exceeds its parent", info.Type, size)));
        }
        truncated = true;
      }
      info.Size = size;

      // The box joins the path before its handle is made, so Depth counts it. It leaves before the
      // result is tested, which restores the path on failure too. A handler must not keep the
      // handle or its path span after returning, because the next box reuses that slot.
      path_.push_back(info.Type);
      ReadHandle handle(*this, info, std::span<const BoxType>(path_), truncated);
      auto ok = handler_(handle);
      path_.pop_back();
      if (!ok) return ok;
      if (truncated) return common::Ok();  // nothing follows a cut box
      pos += static_cast<int64_t>(size);
    }
    return common::Ok();
  }

  common::Status Seek(int64_t pos) {
    auto p = r_.Seek(pos, SeekStart);
    if (!p) return common::Fail(p.error());
    return common::Ok();
  }

  ReadSeeker& r_;
  const BoxHandler& handler_;
  std::vector<BoxType> path_;
};

bool ReadHandle::IsKnownType() const { return FindBoxKind(info_.Type).has_value(); }

common::Result<common::Bytes> ReadHandle::ReadBytes(uint64_t n) {
  // Both tests come before the allocation because n derives from the size the box declares. A
  // buffer is thus made only for a box that fits in the source, and never above the cap.
  if (truncated_) {
    return common::Fail(common::Error(ErrBoxTruncated, common::Sprintf("box '%v' is truncated", info_.Type)));
  }
  if (n > MaxBoxPayloadSize) {
    return common::Fail(common::Error(ErrBoxTooBig, common::Sprintf("box '%v' is too big (%d bytes)", info_.Type, n)));
  }
  if (auto ok = walker_.Seek(info_.Offset + info_.HeaderSize); !ok) return common::Fail(ok.error());
  common::Bytes buf(static_cast<size_t>(n));
  if (auto ok = ReadFull(walker_.r_, buf); !ok) return common::Fail(ok.error());
  return buf;
}

common::Status ReadHandle::ReadPayloadInto(Box& box) {
  uint64_t n = info_.Size - info_.HeaderSize;
  // The box's own type decides how much is read, not the record passed in. A record of another
  // type still gets at most 256 bytes if the box is a registered container.
  if (auto kind = FindBoxKind(info_.Type); kind && kind->HasChildren) {
    n = std::min<uint64_t>(n, MaxContainerHeadSize);
  }
  auto bytes = ReadBytes(n);
  if (!bytes) return common::Fail(bytes.error());
  if (auto ok = box.UnmarshalPayload(*bytes); !ok) {
    // Wrapping with %w keeps the kind of the inner error, so a caller can still test for
    // ErrBoxTooShort.
    return common::Fail(common::Errorf("invalid box '%v': %w", info_.Type, ok.error()));
  }
  return common::Ok();
}

common::Result<std::unique_ptr<Box>> ReadHandle::ReadPayload() {
  auto box = NewBox(info_.Type);
  if (auto ok = ReadPayloadInto(*box); !ok) return common::Fail(ok.error());
  return box;
}

common::Status ReadHandle::Expand() {
  auto kind = FindBoxKind(info_.Type);
  if (!kind || !kind->HasChildren || !kind->New) {
    return common::Fail(common::Sprintf("box '%v' has no children to visit", info_.Type));
  }
  // A box at depth 32 can still be visited and read but not expanded, which bounds both the
  // recursion and the path vector.
  if (Depth() >= MaxBoxDepth) {
    return common::Fail(
        common::Error(ErrBoxTooDeep, common::Sprintf("boxes are nested deeper than %d levels", MaxBoxDepth)));
  }
  const uint64_t payload = info_.Size - info_.HeaderSize;
  auto head = ReadBytes(std::min<uint64_t>(payload, MaxContainerHeadSize));
  if (!head) return common::Fail(head.error());
  // This record is decoded only to learn where the children begin and is then dropped; a handler
  // that wants its fields calls ReadPayload as well.
  auto record = kind->New();
  auto used = record->UnmarshalPayload(*head);
  if (!used) return common::Fail(common::Errorf("invalid box '%v': %w", info_.Type, used.error()));
  // For a box at offset 20 with an 8-byte header and no fields of its own, the children start at
  // 28. The min keeps a record that reports more than it was given from moving the start past the
  // head.
  const int64_t start = info_.Offset + info_.HeaderSize + static_cast<int64_t>(std::min<size_t>(*used, head->size()));
  return walker_.WalkRange(start, info_.Offset + static_cast<int64_t>(info_.Size), false);
}

common::Status ReadBoxStructure(ReadSeeker& r, const BoxHandler& handler) {
  Walker w(r, handler);
  return w.Run();
}

}  // namespace pelkora::mp4
