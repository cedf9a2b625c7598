// Metadata carriage structures of ISO/IEC 13818-1 2.6.60, 2.6.62 and 2.12.4,
// as synchronous KLV (SMPTE RP 217) uses them: the metadata descriptor and
// the metadata STD descriptor of the PMT entry, and the cells of the
// metadata access-unit wrapper that make up the PES payload.
//
//   MetadataAUCell cell;
//   auto n = cell.Unmarshal(payload);      // cell.AUCellData: view into payload
//
//   MetadataDescriptor d;
//   auto ok = d.Unmarshal(descriptor_body);
//
// Byte strings read from a buffer are views into it: the caller keeps the
// buffer unchanged while the record is in use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpegts::substructs {

// The body of a metadata descriptor (tag 0x26).
struct MetadataDescriptor {
  uint16_t MetadataApplicationFormat = 0;
  uint32_t MetadataApplicationFormatIdentifier = 0;  // present when the format is 0xFFFF
  uint8_t MetadataFormat = 0;
  uint32_t MetadataFormatIdentifier = 0;  // present when the format is 0xFF
  uint8_t MetadataServiceID = 0;
  uint8_t DecoderConfigFlags = 0;  // 3 bits
  bool DSMCCFlag = false;
  common::ByteView ServiceIdentification;  // present when DSMCCFlag
  common::ByteView DecoderConfig;          // present when DecoderConfigFlags is 1
  common::ByteView DecConfigIdentification;  // present when DecoderConfigFlags is 3
  uint8_t DecoderConfigMetadataServiceID = 0;  // present when DecoderConfigFlags is 4
  common::ByteView PrivateData;

  // Errors: "buffer too short", "DecoderConfigFlags %v is unsupported" (5 and 6).
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Fails with "%s is too long (%d bytes)" for a length-prefixed string of
  // more than 255 bytes, which its length byte cannot describe.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  [[nodiscard]] size_t MarshalSize() const;
};

// The body of a metadata STD descriptor (tag 0x27): three 22-bit values.
struct MetadataSTDDescriptor {
  uint32_t MetadataInputLeakRate = 0;
  uint32_t MetadataBufferSize = 0;
  uint32_t MetadataOutputLeakRate = 0;

  [[nodiscard]] std::array<uint8_t, 9> Marshal() const;
};

// One cell of a metadata access-unit wrapper.
struct MetadataAUCell {
  uint8_t MetadataServiceID = 0;
  uint8_t SequenceNumber = 0;
  // 3 a complete unit, 2 the first cell, 0 a middle cell, 1 the last cell.
  uint8_t CellFragmentIndication = 0;
  bool DecoderConfigFlag = false;
  bool RandomAccessIndicator = false;
  common::ByteView AUCellData;  // 1 to 65,535 bytes

  // Reads one cell and returns the bytes it takes (5 + data length). Errors:
  // "buffer is too small", "AUCellData length is zero".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const { return 5 + AUCellData.size(); }

  // Writes the cell at the start of buf and returns the bytes written.
  // Errors: "buffer is too small", "invalid AUCellData length %d" (0 or
  // above 65,535).
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace pelkora::mpegts::substructs
