/*
 * Passes reads and writes on to the wrapped stream and adds the bytes that went through to the
 * shared counters.
 */
#include "rtmplib/bytecounter/stream.hpp"

namespace marvoth::bytecounter {

common::Task<common::Result<size_t>> Stream::ReadSome(std::span<uint8_t> buf) {
  auto n = co_await rw_.ReadSome(buf);
  if (n) counters_.Reader.Add(*n);
  co_return n;
}

common::Task<common::Status> Stream::WriteAll(std::span<const common::ByteView> bufs) {
  // Summed beforehand because `WriteAll` reports only success or failure; a failed write adds
  // nothing.
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  auto ok = co_await rw_.WriteAll(bufs);
  if (ok) counters_.Writer.Add(total);
  co_return ok;
}

size_t Stream::TryWrite(std::span<const common::ByteView> bufs) {
  const size_t n = rw_.TryWrite(bufs);
  counters_.Writer.Add(n);
  return n;
}

}  // namespace marvoth::bytecounter
