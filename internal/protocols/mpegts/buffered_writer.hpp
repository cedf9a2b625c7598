// A writer with a buffer of fixed capacity in front of a connection.
//
//   mpegts::BufferedWriter bw(conn, conn.PayloadSize());   // SRT: one payload
//   ... bw.Write(ts_packets) ...                           // many small writes
//   if (auto st = bw.Flush(); !st) ...                     // once per unit
//
// Bytes collect in the buffer; a buffer that fills is passed on whole, and
// `Flush` passes on the rest. A write that meets an empty buffer and is at
// least as long as the buffer goes to the connection directly, in one write.
// So with a capacity that is a multiple of 188 and MPEG-TS writes of whole
// packets, every write that reaches the connection is made of whole packets,
// and with the capacity of an SRT payload a full buffer is one SRT message.
//
// The first error of the connection sticks: every later `Write` and `Flush`
// returns it and passes nothing on. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace velm::protocols::mpegts {

class BufferedWriter final : public common::Writer {
 public:
  // `w` outlives the buffered writer; `capacity` is at least 1.
  BufferedWriter(common::Writer& w, size_t capacity);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Takes all of data, passing full buffers on as they fill. Fails with the
  // connection's error.
  [[nodiscard]] common::Status Write(common::ByteView data) override;

  // Passes the buffered bytes on (nothing when the buffer is empty).
  [[nodiscard]] common::Status Flush();

  [[nodiscard]] size_t Capacity() const noexcept { return capacity_; }
  // Bytes waiting in the buffer.
  [[nodiscard]] size_t Buffered() const noexcept { return n_; }

 private:
  common::Writer& w_;  // not owned
  const size_t capacity_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t n_ = 0;
  std::optional<common::Error> err_;
};

}  // namespace velm::protocols::mpegts
