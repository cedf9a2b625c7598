// Opus in MPEG-TS (ETSI TS 102 366 annex A, as ffmpeg and hardware encoders
// write it): the Opus audio descriptor of the PMT entry (carried in an
// extension descriptor with extension tag 0x80) and the access unit of the
// PES payload, one Opus packet behind a control header.
//
//   OpusAccessUnit au;
//   auto n = au.Unmarshal(payload);    // au.Packet: view into payload
//   payload = payload.subspan(*n);
//
//   OpusAudioDescriptor d;
//   auto ok = d.Unmarshal(body);       // d.ChannelCount()
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpegts::substructs {

struct OpusAudioDescriptor {
  // 0x00 to 0x08 and 0x80 to 0x88; 0x81 announces the explicit fields below.
  uint8_t ChannelConfigCode = 0;
  int ExplicitChannelCount = 0;
  int MappingFamily = 0;
  int StreamCount = 0;
  int CoupledStreamCount = 0;
  common::Bytes ChannelMapping;  // one entry per channel

  // Errors: "buffer is too short", "unsupported channel_config_code: 0x%02X",
  // "channel_count must not be zero", "unsupported channel_count for
  // mapping_family 0: %d", and the bit reader's "not enough bits".
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const;
  // Never fails: a value too wide for its bit field keeps its low bits, and
  // missing ChannelMapping entries are written as 0.
  [[nodiscard]] common::Bytes Marshal() const;

  // ExplicitChannelCount for code 0x81, else the count of the code, else 0.
  [[nodiscard]] int ChannelCount() const;
};

struct OpusControlHeader {
  int PayloadSize = 0;  // bytes of the Opus packet that follows
  bool StartTrimFlag = false;
  bool EndTrimFlag = false;
  bool ControlExtensionFlag = false;
  uint16_t StartTrim = 0;  // 13 bits
  uint16_t EndTrim = 0;    // 13 bits
  uint8_t ControlExtensionLength = 0;
};

struct OpusAccessUnit {
  OpusControlHeader ControlHeader;
  common::ByteView Packet;

  // Reads one access unit and returns the bytes it takes. Errors: "invalid
  // control header: %w" (with "invalid prefix", "invalid payload size" or
  // the bit reader's "not enough bits"), "buffer is too small".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const;

  // Writes the access unit at the start of buf and returns the bytes
  // written. Errors: "invalid packet" (Packet's length is not PayloadSize),
  // "buffer is too small".
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace pelkora::mpegts::substructs
