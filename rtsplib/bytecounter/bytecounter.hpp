// Counts the bytes that pass through a connection.
//
// A `ByteCounter` sits between a connection's byte streams and its readers
// and writers, adding every byte read to `received` and every byte written
// to `sent`. The counters belong to the creator (the connection record that
// reports them in its statistics) and may be read from any thread while the
// connection runs.
//
//   std::atomic<uint64_t> in{0}, out{0};
//   bytecounter::ByteCounter bc(socket, socket, &in, &out);
//   conn::Conn c(bc, bc);
#pragma once

#include <atomic>
#include <cstdint>

#include "common/io.hpp"

namespace rivelka::bytecounter {

class ByteCounter : public common::Reader, public common::Writer {
 public:
  // The streams and the counters must outlive the counter.
  ByteCounter(common::Reader& r, common::Writer& w, std::atomic<uint64_t>* received, std::atomic<uint64_t>* sent)
      : r_(r), w_(w), received_(received), sent_(sent) {}

  // The source's result; the bytes read are counted.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = r_.Read(buf);
    if (n) received_->fetch_add(*n, std::memory_order_relaxed);
    return n;
  }

  // The sink's result; the bytes are counted once written. (A sink writes all
  // of the data or fails, and does not tell how much of it went out before a
  // failure, so a failed write is not counted.)
  [[nodiscard]] common::Status Write(common::ByteView data) override {
    auto ok = w_.Write(data);
    if (ok) sent_->fetch_add(data.size(), std::memory_order_relaxed);
    return ok;
  }

  [[nodiscard]] uint64_t BytesReceived() const noexcept { return received_->load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t BytesSent() const noexcept { return sent_->load(std::memory_order_relaxed); }

 private:
  common::Reader& r_;
  common::Writer& w_;
  std::atomic<uint64_t>* received_;
  std::atomic<uint64_t>* sent_;
};

}  // namespace rivelka::bytecounter
