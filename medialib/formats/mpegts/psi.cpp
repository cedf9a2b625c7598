/*
 * Builds and parses PSI sections and the PAT and PMT tables carried inside them. A table's Marshal
 * yields only the body; PSISection adds the header and a trailing CRC, and on reading checks that
 * CRC before handing the body out as Data for a table's Unmarshal. Multi-byte values go through
 * Put16 and Get16, big-endian. Get16 has no bounds check, so each parser must compare lengths
 * before calling it.
 */
#include "medialib/formats/mpegts/psi.hpp"

#include <array>

#include "common/format.hpp"

namespace pelkora::mpegts {
namespace {

// Entry i is the CRC register after shifting byte i through it, most significant bit first. For i
// = 1 the bit reaches the top after 7 shifts and the eighth leaves 0x04C11DB7.
constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) != 0 ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> CRCTable = MakeCRCTable();

// Bytes of a long section header after section_length, and of the CRC.
constexpr size_t SectionHeaderRest = 5;
constexpr size_t CRCSize = 4;
constexpr size_t MaxInfoLength = 0x3FF;  // program_info_length and ES_info_length: 10 bits used

void Put16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t Get16(common::ByteView b, size_t pos) { return static_cast<uint16_t>((b[pos] << 8) | b[pos + 1]); }

// Writes a descriptor loop after its 12-bit length field (4 reserved bits set).
common::Status PutDescriptorLoop(common::Bytes& out, const std::vector<Descriptor>& list) {
  // The length is known only once the descriptors are written, so two zero bytes hold its place
  // and are patched afterwards. A loop of 300 bytes (0x12C) gets F1 2C. On failure out keeps the
  // partial bytes, so the caller must discard it.
  const size_t at = out.size();
  Put16(out, 0);
  if (auto ok = MarshalDescriptors(list, out); !ok) return ok;
  const size_t len = out.size() - at - 2;
  if (len > MaxInfoLength) return common::Fail(common::Errorf("descriptor loop is too long (%d bytes)", len));
  out[at] = static_cast<uint8_t>(0xF0 | (len >> 8));
  out[at + 1] = static_cast<uint8_t>(len);
  return common::Ok();
}

}  // namespace

uint32_t CRC32(common::ByteView data) {
  // This variant starts from all ones, works from the top bit down and applies no final inversion,
  // so a reflected CRC-32 as used by zip gives different results.
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) crc = (crc << 8) ^ CRCTable[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

common::Result<common::Bytes> PSISection::Marshal() const {
  // Counts everything after the length field, CRC included. A PAT with one program has 4 data
  // bytes, so the length is 5 + 4 + 4 = 13 and the whole section takes 16 bytes.
  const size_t section_length = SectionHeaderRest + Data.size() + CRCSize;
  if (section_length > MaxSectionLength) {
    return common::Fail(common::Errorf("section is too long (%d bytes)", section_length + 3));
  }
  common::Bytes out;
  out.reserve(3 + section_length);
  out.push_back(TableID);
  // section_syntax_indicator 1, '0', two reserved bits, 12-bit length.
  Put16(out, static_cast<uint16_t>(0xB000 | section_length));
  Put16(out, TableIDExtension);
  out.push_back(static_cast<uint8_t>(0xC0 | ((VersionNumber & 0x1F) << 1) | (CurrentNextIndicator ? 1 : 0)));
  out.push_back(SectionNumber);
  out.push_back(LastSectionNumber);
  out.insert(out.end(), Data.begin(), Data.end());
  // Must run before the CRC bytes are appended, since it covers the section from the table id to
  // the end of the data.
  const uint32_t crc = CRC32(out);
  Put16(out, static_cast<uint16_t>(crc >> 16));
  Put16(out, static_cast<uint16_t>(crc));
  return out;
}

common::Result<size_t> PSISection::Unmarshal(common::ByteView buf) {
  if (buf.size() < 3) return common::Fail("section is too short");
  // Without this bit a section uses the short form, which lacks the extension and version fields
  // read below.
  if ((buf[1] & 0x80) == 0) return common::Fail("section syntax indicator is not set");
  const size_t section_length = Get16(buf, 1) & 0x0FFF;
  if (section_length > MaxSectionLength) {
    return common::Fail(common::Errorf("section length %d is too big", section_length));
  }
  // The minimum of 9 leaves room for the header rest and the CRC, so the data size computed at the
  // end cannot wrap; at exactly 9 the data is empty.
  if (section_length < SectionHeaderRest + CRCSize) {
    return common::Fail(common::Errorf("section length %d is too small", section_length));
  }
  if (buf.size() - 3 < section_length) return common::Fail("section is too short");
  const size_t total = 3 + section_length;
  // Checked before any member is assigned, so a rejected section leaves the object as it was.
  const uint32_t want = CRC32(buf.first(total - CRCSize));
  const uint32_t got = (uint32_t{Get16(buf, total - 4)} << 16) | Get16(buf, total - 2);
  if (got != want) return common::Fail(common::Errorf("CRC mismatch: got %08x, expected %08x", got, want));
  TableID = buf[0];
  TableIDExtension = Get16(buf, 3);
  VersionNumber = (buf[5] >> 1) & 0x1F;
  CurrentNextIndicator = (buf[5] & 1) != 0;
  SectionNumber = buf[6];
  LastSectionNumber = buf[7];
  Data = buf.subspan(8, total - 8 - CRCSize);
  // Bytes of buf beyond the section are ignored; the returned size tells the caller where they
  // start.
  return total;
}

common::Bytes PATData::Marshal() const {
  common::Bytes out;
  out.reserve(4 * Programs.size());
  for (const auto& p : Programs) {
    Put16(out, p.ProgramNumber);
    // The top three bits are reserved and set to 1. Program 1 with map PID 0x1000 becomes 00 01 F0
    // 00.
    Put16(out, static_cast<uint16_t>(0xE000 | (p.ProgramMapID & 0x1FFF)));
  }
  return out;
}

common::Status PATData::Unmarshal(common::ByteView data) {
  // Whole 4-byte entries keep both reads in the loop within data. Empty data is accepted and gives
  // no programs.
  if (data.size() % 4 != 0) return common::Fail("invalid PAT length");
  Programs.clear();
  for (size_t pos = 0; pos < data.size(); pos += 4) {
    Programs.push_back({Get16(data, pos), static_cast<uint16_t>(Get16(data, pos + 2) & 0x1FFF)});
  }
  return common::Ok();
}

common::Result<common::Bytes> PMTData::Marshal() const {
  common::Bytes out;
  Put16(out, static_cast<uint16_t>(0xE000 | (PCRPID & 0x1FFF)));
  if (auto ok = PutDescriptorLoop(out, ProgramDescriptors); !ok) return common::Fail(ok.error());
  for (const auto& es : ElementaryStreams) {
    out.push_back(es.StreamType);
    // A stream without descriptors takes 5 bytes: its type, the PID and a loop length of F0 00.
    Put16(out, static_cast<uint16_t>(0xE000 | (es.ElementaryPID & 0x1FFF)));
    if (auto ok = PutDescriptorLoop(out, es.ElementaryStreamDescriptors); !ok) return common::Fail(ok.error());
  }
  return out;
}

common::Status PMTData::Unmarshal(common::ByteView data) {
  if (data.size() < 4) return common::Fail("PMT is too short");
  PCRPID = Get16(data, 0) & 0x1FFF;
  const size_t info_length = Get16(data, 2) & 0x0FFF;
  // The comparison subtracts from data.size() after the 4-byte check, so it cannot wrap, and it
  // keeps the subspan below in range.
  if (info_length > data.size() - 4) return common::Fail(common::Errorf("program info length %d is too big", info_length));
  auto program = UnmarshalDescriptors(data.subspan(4, info_length));
  if (!program) return common::Fail(program.error());
  ProgramDescriptors = std::move(*program);
  // Drops streams from an earlier call. An error further down leaves the streams read so far in
  // place, so the result should be used only on success.
  ElementaryStreams.clear();
  size_t pos = 4 + info_length;
  while (pos < data.size()) {
    // The loop must end exactly at the end of data; 1 to 4 leftover bytes cannot hold a stream
    // entry and are an error.
    if (data.size() - pos < 5) return common::Fail("PMT is too short");
    PMTElementaryStream es;
    es.StreamType = data[pos];
    es.ElementaryPID = Get16(data, pos + 1) & 0x1FFF;
    const size_t es_length = Get16(data, pos + 3) & 0x0FFF;
    pos += 5;
    if (es_length > data.size() - pos) {
      return common::Fail(common::Errorf("elementary stream info length %d is too big", es_length));
    }
    auto list = UnmarshalDescriptors(data.subspan(pos, es_length));
    if (!list) return common::Fail(list.error());
    es.ElementaryStreamDescriptors = std::move(*list);
    ElementaryStreams.push_back(std::move(es));
    // Steps over the descriptors to the next entry. With no descriptors at all and one stream, pos
    // goes from 4 to 9 and the loop ends.
    pos += es_length;
  }
  return common::Ok();
}

}  // namespace pelkora::mpegts
