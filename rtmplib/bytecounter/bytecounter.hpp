// Counters of the bytes an RTMP connection received and sent.
//
// The connection adds every byte it reads from or writes to the socket,
// handshake included, and reports the totals as its traffic figures; the
// chunk reader compares the received total with the acknowledgement window.
// Totals are atomic: other tasks read them for statistics while the
// connection runs.
//
//   bytecounter::ReadWriter bc;
//   bytecounter::Stream counted(socket_stream, bc);   // stream.hpp
//   uint64_t in = bc.Reader.Count();
#pragma once

#include <atomic>
#include <cstdint>

namespace marvoth::bytecounter {

class Counter {
 public:
  [[nodiscard]] uint64_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }
  void SetCount(uint64_t v) noexcept { count_.store(v, std::memory_order_relaxed); }
  void Add(uint64_t n) noexcept { count_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

// Bytes received.
class Reader : public Counter {};
// Bytes sent.
class Writer : public Counter {};

// Both directions of one connection.
struct ReadWriter {
  bytecounter::Reader Reader;
  bytecounter::Writer Writer;
};

}  // namespace marvoth::bytecounter
