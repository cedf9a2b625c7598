/*
 * Writes and reads PES headers, whose size depends on two choices: whether the stream id allows an
 * optional header, and which timestamps the indicator announces. TimestampBytes turns the
 * indicator into a byte count that sizing, writing and reading share, which keeps the three in
 * agreement. Callers size the buffer with MarshalSize before calling MarshalTo, which does no
 * bounds checks of its own.
 */
#include "medialib/formats/mpegts/pes.hpp"

#include "common/format.hpp"
#include "medialib/formats/mpegts/time_decoder.hpp"

namespace pelkora::mpegts {
namespace {

constexpr size_t TimestampSize = 5;

// A 4-bit prefix and a 33-bit timestamp with three marker bits (2.4.3.7).
void WriteTimestamp(uint8_t* p, uint8_t prefix, int64_t ts) {
  const uint64_t v = static_cast<uint64_t>(ts) & Mask33;
  // The 33 bits are split 3, 8, 7, 8 and 7, with a marker bit of 1 ending the first, third and
  // fifth bytes. With prefix 2, a timestamp of 90000 becomes 21 00 05 BF 21.
  p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
  p[1] = static_cast<uint8_t>(v >> 22);
  p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(v >> 7);
  p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

int64_t ReadTimestamp(const uint8_t* p) {
  // The masks strip the prefix and marker bits without checking them. For 21 00 05 BF 21 the parts
  // are 65536 + 24448 + 16 = 90000.
  const uint64_t v = (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) | (uint64_t{p[2] & 0xFEu} << 14) |
                     (uint64_t{p[3]} << 7) | (uint64_t{p[4]} >> 1);
  return static_cast<int64_t>(v);
}

size_t TimestampBytes(uint8_t indicator) {
  if (indicator == PTSDTSIndicatorBoth) return 2 * TimestampSize;
  if (indicator == PTSDTSIndicatorOnlyPTS) return TimestampSize;
  // Indicator 1, a DTS without a PTS, is not a valid combination and counts as no timestamps.
  return 0;
}

}  // namespace

bool StreamIDHasOptionalHeader(uint8_t id) {
  switch (id) {
    case 0xBC:  // program stream map
    case StreamIDPaddingStream:
    case StreamIDPrivateStream2:
    case 0xF0:  // ECM
    case 0xF1:  // EMM
    case 0xF2:  // DSM-CC
    case 0xF8:  // H.222.1 type E
    case 0xFF:  // program stream directory
      return false;
    default:
      return true;
  }
}

size_t PESHeader::MarshalSize() const {
  if (!OptionalHeader) return 6;
  // Gives 9, 14 or 19 bytes for no timestamp, a PTS, or both.
  return 9 + TimestampBytes(OptionalHeader->PTSDTSIndicator);
}

void PESHeader::MarshalTo(std::span<uint8_t> buf) const {
  buf[0] = 0, buf[1] = 0, buf[2] = 1;
  buf[3] = StreamID;
  buf[4] = static_cast<uint8_t>(PacketLength >> 8);
  buf[5] = static_cast<uint8_t>(PacketLength);
  if (!OptionalHeader) return;
  const auto& o = *OptionalHeader;
  // An indicator that carries no timestamps is written as none, so the flags byte cannot announce
  // data that is absent.
  const uint8_t indicator = TimestampBytes(o.PTSDTSIndicator) != 0 ? o.PTSDTSIndicator : PTSDTSIndicatorNone;
  buf[6] = static_cast<uint8_t>((o.MarkerBits & 0x3) << 6);
  buf[7] = static_cast<uint8_t>(indicator << 6);
  buf[8] = static_cast<uint8_t>(TimestampBytes(indicator));
  if (indicator == PTSDTSIndicatorOnlyPTS) {
    // The prefix tells the layouts apart: 2 for a lone PTS, 3 for a PTS followed by a DTS, and 1
    // for the DTS itself.
    WriteTimestamp(&buf[9], 0x2, o.PTS);
  } else if (indicator == PTSDTSIndicatorBoth) {
    WriteTimestamp(&buf[9], 0x3, o.PTS);
    WriteTimestamp(&buf[9 + TimestampSize], 0x1, o.DTS);
  }
}

common::Result<size_t> PESHeader::Unmarshal(common::ByteView buf) {
  if (buf.size() < 6) return common::Fail("PES header is too short");
  if (buf[0] != 0 || buf[1] != 0 || buf[2] != 1) return common::Fail("invalid PES start code");
  StreamID = buf[3];
  PacketLength = static_cast<uint16_t>((buf[4] << 8) | buf[5]);
  if (!StreamIDHasOptionalHeader(StreamID)) return size_t{6};
  if (buf.size() < 9) return common::Fail("PES header is too short");
  PESOptionalHeader o;
  o.MarkerBits = buf[6] >> 6;
  o.DataAlignmentIndicator = (buf[6] & 0x04) != 0;
  o.PTSDTSIndicator = buf[7] >> 6;
  o.DataLength = buf[8];
  // The size check above keeps buf.size() - 9 from wrapping. Together the two conditions guarantee
  // that the 5 or 10 timestamp bytes lie inside buf, so the reads below need no checks.
  if (o.DataLength > buf.size() - 9 || TimestampBytes(o.PTSDTSIndicator) > o.DataLength) {
    return common::Fail(common::Errorf("invalid PES header data length %d", o.DataLength));
  }
  if (o.PTSDTSIndicator == PTSDTSIndicatorOnlyPTS || o.PTSDTSIndicator == PTSDTSIndicatorBoth) {
    o.PTS = ReadTimestamp(&buf[9]);
  }
  if (o.PTSDTSIndicator == PTSDTSIndicatorBoth) o.DTS = ReadTimestamp(&buf[9 + TimestampSize]);
  OptionalHeader = o;
  // Uses the declared length rather than the timestamp size, which also steps over other optional
  // fields and stuffing.
  return size_t{9} + o.DataLength;
}

}  // namespace pelkora::mpegts
