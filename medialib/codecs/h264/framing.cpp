/*
 * Splits an access unit in either byte form into views of its NAL units, strips
 * emulation-prevention bytes and decides whether decoding can start at a unit. Both splitters walk
 * the whole buffer first and build the result only after size and count have passed.
 * IsRandomAccess takes such a list and hands SEI units to HasRecoveryPoint, which unescapes them
 * and reads message after message. No state is kept between calls.
 */
#include "medialib/codecs/h264/framing.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/format.hpp"
#include "medialib/bits/bits.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace pelkora::h264 {
namespace {

// `size` is the sum up to and including the unit that crossed the limit; units after it are not
// counted in.
common::Error TooBig(size_t size) {
  return common::Errorf("access unit size (%d) is too big, maximum is %d", size, MaxAccessUnitSize);
}

// Both splitters test the count after their scan has ended, so the number reported covers the
// whole buffer.
common::Error TooMany(size_t count) {
  return common::Errorf("NALU count (%d) exceeds maximum allowed (%d)", count, MaxNALUsPerAccessUnit);
}

// Offset of the next 00 00 01 at or after `from`, or npos. Each 01 byte is
// found with memchr (a few bytes per cycle; coded video has few of them)
// and then checked for its two zeros.
size_t FindStartCode(common::ByteView buf, size_t from) {
  constexpr size_t npos = std::string_view::npos;
  // `i` is where the 01 may stand. Starting at from + 2 keeps both zeros at or after `from`, and
  // no index below drops under 0. With 00 00 01 09 F0 00 00 00 01 and from = 3, the 01 is found at
  // 8 and the result is 6.
  for (size_t i = from + 2; i < buf.size();) {
    const auto* hit = static_cast<const uint8_t*>(std::memchr(buf.data() + i, 1, buf.size() - i));
    if (hit == nullptr) return npos;
    i = static_cast<size_t>(hit - buf.data());
    if (buf[i - 1] == 0 && buf[i - 2] == 0) return i - 2;
    ++i;
  }
  return npos;
}

uint32_t ReadUint32BE(const uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a first byte of 0x80 or more would
  // overflow when shifted by 24.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The recovery point SEI payload (ISO/IEC 14496-10 D.1.8) with
// recovery_frame_cnt 0 and nothing after its fields but byte alignment.
bool IsRecoveryPointPayload(common::ByteView payload) {
  int64_t pos = 0;
  auto frame_cnt = bits::ReadGolombUnsigned(payload, pos);
  if (!frame_cnt) return false;
  if (!bits::HasSpace(payload, pos, 4)) return false;
  pos += 4;  // exact_match_flag, broken_link_flag, changing_slice_group_idc
  // Alignment bits exist only when the fields end inside a byte. Payload 0x84 is 1 0000 1 00: the
  // count takes one bit, the flags bring pos to 5, then a one and two zeros reach 8, the payload's
  // end.
  if ((pos & 7) != 0) {
    auto one = bits::ReadFlag(payload, pos);
    if (!one || !*one) return false;
    while ((pos & 7) != 0) {
      auto zero = bits::ReadFlag(payload, pos);
      if (!zero || *zero) return false;
    }
  }
  return pos == static_cast<int64_t>(payload.size()) * 8 && *frame_cnt == 0;
}

// Reads an SEI payload type or size: bytes summed while they are 0xFF.
bool ReadSEIValue(common::ByteView rbsp, size_t& offset, uint64_t& value) {
  value = 0;
  while (true) {
    if (offset >= rbsp.size()) return false;
    const uint8_t b = rbsp[offset++];
    // Tested before adding, so the sum cannot wrap. FF FF 10 gives 255 + 255 + 16 = 526.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - b) return false;
    value += b;
    if (b != 0xFF) return true;
  }
}

}  // namespace

common::Result<NALUs> AnnexB::Unmarshal(common::ByteView buf) {
  size_t start = 0;
  // The buffer must open with a start code of three or four bytes; 00 00 00 00 01 matches neither
  // form and is refused.
  if (buf.size() >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1) {
    start = 4;
  } else if (buf.size() >= 3 && buf[0] == 0 && buf[1] == 0 && buf[2] == 1) {
    start = 3;
  } else {
    return common::Fail(ErrAnnexBNoInitialDelimiter);
  }
  if (start == buf.size()) return common::Fail(ErrAnnexBNoNALUs);

  // Positions of the first units; units past the count limit are only
  // counted, so that hostile input costs no memory beyond this array.
  std::array<std::pair<size_t, size_t>, MaxNALUsPerAccessUnit> ranges{};
  size_t count = 0;
  size_t total = 0;
  auto add = [&](size_t from, size_t to) {
    if (count < ranges.size()) ranges[count] = {from, to};
    ++count;
  };

  size_t unit_start = start;
  while (true) {
    const size_t c = FindStartCode(buf, unit_start);
    if (c == common::AsString(buf).npos) {
      // The last unit has no start code after it, so it runs to the end of the buffer and keeps
      // its trailing zeros.
      const size_t len = buf.size() - unit_start;
      if (total + len > MaxAccessUnitSize) return common::Fail(TooBig(total + len));
      if (len > 0) add(unit_start, buf.size());
      break;
    }
    // A zero just before the start code is the first byte of a 4-byte one.
    size_t end = c;
    // At most one zero is given up. In 00 00 01 AA 00 00 00 00 01 the start code is found at 6,
    // end becomes 5 and the unit is AA 00.
    if (end > unit_start && buf[end - 1] == 0) --end;
    if (end > unit_start) {
      total += end - unit_start;
      if (total > MaxAccessUnitSize) return common::Fail(TooBig(total));
      add(unit_start, end);
    }
    unit_start = c + 3;
  }

  if (count == 0) return common::Fail(ErrAnnexBNoNALUs);
  // Must come before the copy loop: past this limit, count is larger than the number of ranges
  // stored.
  if (count > MaxNALUsPerAccessUnit) return common::Fail(TooMany(count));

  NALUs out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) out.push_back(buf.subspan(ranges[i].first, ranges[i].second - ranges[i].first));
  return out;
}

common::Result<NALUs> AVCC::Unmarshal(common::ByteView buf) {
  if (buf.empty()) return common::Fail("invalid length");
  size_t count = 0;
  size_t total = 0;
  size_t pos = 0;
  while (pos != buf.size()) {
    if (buf.size() - pos < 4) return common::Fail("invalid length");
    const size_t len = ReadUint32BE(buf.data() + pos);
    pos += 4;
    if (len == 0) continue;
    // Summed before the bounds check, so an oversized length is reported as too big even when the
    // buffer is short.
    total += len;
    if (total > MaxAccessUnitSize) return common::Fail(TooBig(total));
    if (len > buf.size() - pos) return common::Fail("invalid length");
    ++count;
    pos += len;
  }
  if (count == 0) return common::Fail(ErrAVCCNoNALUs);
  if (count > MaxNALUsPerAccessUnit) return common::Fail(TooMany(count));

  NALUs out;
  out.reserve(count);
  // The first pass has shown that each length fits, so this one reads without bounds checks.
  for (pos = 0; pos < buf.size();) {
    const size_t len = ReadUint32BE(buf.data() + pos);
    pos += 4;
    if (len != 0) out.push_back(buf.subspan(pos, len));
    pos += len;
  }
  return out;
}

common::Bytes EmulationPreventionRemove(common::ByteView nalu) {
  const size_t n = nalu.size();
  size_t removed = 0;
  // This scan sizes the output and the one below fills it, so both must step alike. For 00 00 03
  // 00 00 03 the hits are at 2 and 5, leaving four bytes.
  for (size_t i = 2; i < n; ++i) {
    if (nalu[i - 2] == 0 && nalu[i - 1] == 0 && nalu[i] == 3) {
      ++removed;
      i += 2;  // the next window starts just after the 03
    }
  }
  common::Bytes out(n - removed);
  size_t w = 0;
  size_t copy_from = 0;
  for (size_t i = 2; i < n; ++i) {
    if (nalu[i - 2] == 0 && nalu[i - 1] == 0 && nalu[i] == 3) {
      std::memcpy(out.data() + w, nalu.data() + copy_from, i - copy_from);
      w += i - copy_from;
      copy_from = i + 1;
      i += 2;
    }
  }
  // Nothing is left to copy when the input is empty or ends with a removed 03.
  if (copy_from < n) std::memcpy(out.data() + w, nalu.data() + copy_from, n - copy_from);
  return out;
}

bool HasRecoveryPoint(common::ByteView sei) {
  if (sei.size() < 2) return false;
  const common::Bytes rbsp = EmulationPreventionRemove(sei.subspan(1));
  // Returned only at the stop byte, so a malformed message after a good recovery point still gives
  // false.
  bool found = false;
  size_t offset = 0;
  while (offset < rbsp.size()) {
    // Only as the last byte is 0x80 the stop byte; earlier it is read as payload type 128.
    if (rbsp[offset] == 0x80 && offset == rbsp.size() - 1) return found;  // rbsp_trailing_bits
    uint64_t type = 0;
    uint64_t size = 0;
    if (!ReadSEIValue(rbsp, offset, type) || !ReadSEIValue(rbsp, offset, size)) return false;
    // Compared with the bytes left, since offset + size could wrap for a huge size.
    if (size > rbsp.size() - offset) return false;
    if (type == 6 && IsRecoveryPointPayload(common::ByteView(rbsp).subspan(offset, size))) found = true;
    offset += size;
  }
  return false;
}

bool IsRandomAccess(const NALUs& au) {
  bool non_idr_seen = false;
  bool recovery_point_seen = false;
  for (const auto& nalu : au) {
    if (nalu.empty()) continue;
    switch (TypeOf(nalu[0])) {
      case NALUType::IDR:
        return true;
      case NALUType::NonIDR:
        // Only the first non-IDR slice can use the recovery point; after it, just an IDR slice can
        // still give true.
        if (!non_idr_seen && recovery_point_seen) return true;
        non_idr_seen = true;
        break;
      case NALUType::SEI:
        if (!non_idr_seen && HasRecoveryPoint(nalu)) recovery_point_seen = true;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace pelkora::h264
