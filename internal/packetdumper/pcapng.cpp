/*
 * Encodes packets and TLS key-log text as pcapng blocks and gathers them in memory in front of a
 * file. Each block function fills a body and hands it to Block for the framing; the writer passes
 * the result to Append, which flushes once the buffer reaches its threshold. WriteHeader has to
 * come first, because the packet blocks refer to the interface it describes.
 */
#include "internal/packetdumper/pcapng.hpp"

#include "common/format.hpp"

namespace velm::packetdumper {

namespace {

constexpr size_t kBufferSize = 4096;

void Put16(common::Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(common::Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pads by the size of the whole buffer, not of data alone, so b must already be a multiple of 4
// long when the value starts. The callers' fixed fields see to that.
void PutPadded(common::Bytes& b, common::ByteView data) {
  b.insert(b.end(), data.begin(), data.end());
  while (b.size() % 4 != 0) b.push_back(0);
}

void PutOption(common::Bytes& b, uint16_t code, common::ByteView value) {
  Put16(b, code);
  // The length leaves out the padding: "amd64" is stored as 5, followed by its 5 bytes and 3
  // zeros.
  Put16(b, static_cast<uint16_t>(value.size()));
  PutPadded(b, value);
}

// type, total length, body, total length.
common::Bytes Block(uint32_t type, const common::Bytes& body) {
  // The 12 covers the type and the two length fields. A 60-byte frame has a body of 20 + 60 = 80
  // bytes, so the total is 92.
  const uint32_t total = static_cast<uint32_t>(12 + body.size());
  common::Bytes b;
  b.reserve(total);
  Put32(b, type);
  Put32(b, total);
  b.insert(b.end(), body.begin(), body.end());
  Put32(b, total);
  return b;
}

}  // namespace

common::Bytes SectionHeaderBlock() {
  common::Bytes body;
  Put32(body, 0x1A2B3C4D);  // byte-order magic
  Put16(body, 1);           // version 1.0
  Put16(body, 0);
  for (int i = 0; i < 8; ++i) body.push_back(0xFF);  // section length: not given (-1)
  PutOption(body, 4, common::AsBytes("velmlive"));  // shb_userappl
  PutOption(body, 2, common::AsBytes("amd64"));     // shb_hardware
  PutOption(body, 3, common::AsBytes("windows"));   // shb_os
  PutOption(body, 0, {});                           // opt_endofopt
  return Block(kSectionHeaderBlock, body);
}

common::Bytes InterfaceDescriptionBlock() {
  common::Bytes body;
  Put16(body, kLinkTypeEthernet);
  Put16(body, 0);  // reserved
  Put32(body, 0);  // snapshot length: no limit
  PutOption(body, 2, common::AsBytes("intf0"));    // if_name
  PutOption(body, 12, common::AsBytes("windows"));  // if_os
  static constexpr uint8_t kNanoseconds[] = {9};
  PutOption(body, 9, kNanoseconds);  // if_tsresol: 10^-9
  PutOption(body, 0, {});
  return Block(kInterfaceDescriptionBlock, body);
}

common::Bytes EnhancedPacketBlock(int64_t unix_nanos, common::ByteView frame) {
  common::Bytes body;
  const auto ts = static_cast<uint64_t>(unix_nanos);
  Put32(body, 0);  // interface 0
  // The high half goes first, although each half is itself little-endian.
  Put32(body, static_cast<uint32_t>(ts >> 32));
  Put32(body, static_cast<uint32_t>(ts));
  Put32(body, static_cast<uint32_t>(frame.size()));  // captured
  Put32(body, static_cast<uint32_t>(frame.size()));  // on the wire
  PutPadded(body, frame);
  return Block(kEnhancedPacketBlock, body);
}

common::Bytes DecryptionSecretsBlock(std::string_view keylog) {
  common::Bytes body;
  Put32(body, kSecretsTypeTLSKeyLog);
  Put32(body, static_cast<uint32_t>(keylog.size()));
  PutPadded(body, common::AsBytes(keylog));
  return Block(kDecryptionSecretsBlock, body);
}

common::Status PcapngWriter::Append(common::ByteView bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // Checked after the insert, so a block is never split between two writes and the buffer may grow
  // past kBufferSize.
  if (buf_.size() >= kBufferSize) return Flush();
  return common::Ok();
}

common::Status PcapngWriter::Flush() {
  auto st = file_.WriteAll(common::AsString(buf_));
  // Emptied even when the write failed, so a later Flush does not send these bytes again.
  buf_.clear();
  return st;
}

common::Status PcapngWriter::WriteHeader() {
  if (auto st = Append(SectionHeaderBlock()); !st) return st;
  if (auto st = Append(InterfaceDescriptionBlock()); !st) return st;
  return Flush();
}

common::Status PcapngWriter::WritePacket(int64_t unix_nanos, common::ByteView frame) {
  return Append(EnhancedPacketBlock(unix_nanos, frame));
}

common::Status PcapngWriter::WriteSecrets(std::string_view keylog) {
  // Straight to the file, behind what was buffered before it.
  if (auto st = Flush(); !st) return st;
  if (auto st = Append(DecryptionSecretsBlock(keylog)); !st) return st;
  return Flush();
}

}  // namespace velm::packetdumper
