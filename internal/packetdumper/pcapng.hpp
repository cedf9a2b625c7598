// The pcapng capture file format (draft-ietf-opsawg-pcapng), as written by
// the packet dumper: one section with one Ethernet interface, Enhanced
// Packet Blocks for frames and Decryption Secrets Blocks for TLS key-log
// lines. Every number is little-endian; every block is padded to a multiple
// of 4 bytes and ends with its total length again.
//
//   PcapngWriter w(file);               // the file is not owned
//   w.WriteHeader();                    // section header, interface description
//   w.WritePacket(ns, frame);           // one Enhanced Packet Block
//   w.WriteSecrets("CLIENT_RANDOM ...\n");
//   w.Flush();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "platform/file.hpp"

namespace velm::packetdumper {

// The block types and codes used.
inline constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceDescriptionBlock = 0x00000001;
inline constexpr uint32_t kEnhancedPacketBlock = 0x00000006;
inline constexpr uint32_t kDecryptionSecretsBlock = 0x0000000A;
inline constexpr uint32_t kSecretsTypeTLSKeyLog = 0x544C534B;
inline constexpr uint16_t kLinkTypeEthernet = 1;

class PcapngWriter {
 public:
  explicit PcapngWriter(platform::File& file) : file_(file) {}

  // The section header (application "velmlive", hardware "amd64", system
  // "windows") and the interface description of interface 0 (Ethernet, no
  // snapshot limit, name "intf0", nanosecond timestamps).
  [[nodiscard]] common::Status WriteHeader();
  // A frame seen at `unix_nanos` on interface 0.
  [[nodiscard]] common::Status WritePacket(int64_t unix_nanos, common::ByteView frame);
  // A TLS key-log line, as the TLS stack wrote it.
  [[nodiscard]] common::Status WriteSecrets(std::string_view keylog);
  // Writes what the 4096-byte buffer holds.
  [[nodiscard]] common::Status Flush();

 private:
  common::Status Append(common::ByteView bytes);
  platform::File& file_;
  common::Bytes buf_;
};

// Builds blocks (exposed for tests).
[[nodiscard]] common::Bytes SectionHeaderBlock();
[[nodiscard]] common::Bytes InterfaceDescriptionBlock();
[[nodiscard]] common::Bytes EnhancedPacketBlock(int64_t unix_nanos, common::ByteView frame);
[[nodiscard]] common::Bytes DecryptionSecretsBlock(std::string_view keylog);

}  // namespace velm::packetdumper
