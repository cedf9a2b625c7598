// Frames read from a QUIC stream of HTTP/3 as they arrive: headers, then
// their payloads whole (up to a size the caller checked) or in pieces.
#pragma once

#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "internal/protocols/httpp3/wire.hpp"
#include "internal/protocols/quic/conn.hpp"

namespace velm::protocols::httpp3 {

class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}

  // The next frame's header; none at the stream's end between two frames.
  // Fails with H3_FRAME_ERROR when the stream ends inside a header, or
  // H3_REQUEST_INCOMPLETE (a stream error) when it was reset or the
  // connection ended.
  common::Task<Checked<std::optional<FrameHeader>>> NextHeader();
  // The rest of a header whose type the caller already read.
  common::Task<Checked<FrameHeader>> ReadVarintAfter(uint64_t type);
  // Up to `n` bytes of the current frame's payload (at least one unless
  // the stream ended): what has arrived, or exactly `n` when asked for a
  // whole payload that fits the buffer. Fails like NextHeader.
  common::Task<Checked<common::Bytes>> ReadPayload(size_t n);
  // Drops `n` bytes; false when the stream ended first.
  common::Task<bool> Skip(uint64_t n);

 private:
  // Reads more from the stream; false at its end (error_ tells why).
  common::Task<bool> Fill();
  [[nodiscard]] size_t Buffered() const { return buf_.size() - pos_; }
  [[nodiscard]] common::ByteView View() const { return common::ByteView(buf_).subspan(pos_); }
  void Consume(size_t n);

  std::shared_ptr<quic::Stream> s_;
  common::Bytes buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<std::string> error_;  // how the stream failed, if it did
};

}  // namespace velm::protocols::httpp3
