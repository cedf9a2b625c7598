/*
 * Pulls bytes from a QUIC stream into one growing buffer and cuts frame headers and payloads out
 * of it. Each reader parses what is buffered and awaits Fill only when that falls short. State
 * carries over between calls, so calls must run one after another, in frame order: header, then
 * its payload or a skip.
 */
#include "internal/protocols/httpp3/frame_reader.hpp"

#include <algorithm>

namespace velm::protocols::httpp3 {

namespace {
constexpr size_t kReadSize = 16 * 1024;
}

common::Task<bool> FrameReader::Fill() {
  if (eof_) co_return false;
  // Compacts only once half the buffer is consumed, so a move never copies more bytes than were
  // used up: with 10000 of 16384 consumed, 6384 move.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  const size_t at = buf_.size();
  buf_.resize(at + kReadSize);
  // The read writes straight into buf_ across the suspension, so nothing else may touch the buffer
  // until it resumes.
  auto n = co_await s_->Read(std::span(buf_).subspan(at));
  if (!n) {
    buf_.resize(at);
    // Sticky for a clean end and a failure alike; only a failure also sets error_.
    eof_ = true;
    if (!n.error().Is(common::ErrEOF)) error_ = std::string(n.error().Message());
    co_return false;
  }
  buf_.resize(at + *n);
  co_return true;
}

void FrameReader::Consume(size_t n) {
  pos_ += n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
}

common::Task<Checked<std::optional<FrameHeader>>> FrameReader::NextHeader() {
  while (true) {
    if (auto h = ReadFrameHeader(View())) {
      Consume(h->Size);
      co_return std::optional<FrameHeader>(*h);
    }
    if (!co_await Fill()) {
      if (error_) co_return StreamError(h3error::kRequestIncomplete, *error_);
      if (Buffered() == 0) co_return std::optional<FrameHeader>();
      co_return ConnectionError(h3error::kFrame, "stream ended inside a frame header");
    }
  }
}

common::Task<Checked<FrameHeader>> FrameReader::ReadVarintAfter(uint64_t type) {
  while (true) {
    if (auto len = ReadVarint(View())) {
      Consume(len->Size);
      co_return FrameHeader{type, len->Value, VarintSize(type) + len->Size};
    }
    if (!co_await Fill()) {
      if (error_) co_return StreamError(h3error::kRequestIncomplete, *error_);
      co_return ConnectionError(h3error::kFrame, "stream ended inside a frame header");
    }
  }
}

common::Task<Checked<common::Bytes>> FrameReader::ReadPayload(size_t n) {
  // Callers ask for a whole payload they capped, or a piece of one.
  const size_t want = n;
  while (Buffered() < want) {
    if (!co_await Fill()) {
      if (error_) co_return StreamError(h3error::kRequestIncomplete, *error_);
      if (Buffered() == 0) co_return ConnectionError(h3error::kFrame, "stream ended inside a frame");
      break;
    }
  }
  // A clean end with bytes still buffered gives a short result: asked for 5 with 3 left, it
  // returns 3.
  const size_t take = std::min(n, Buffered());
  common::Bytes out(View().begin(), View().begin() + static_cast<std::ptrdiff_t>(take));
  Consume(take);
  co_return out;
}

common::Task<bool> FrameReader::Skip(uint64_t n) {
  while (n > 0) {
    if (Buffered() == 0 && !co_await Fill()) co_return false;
    // The minimum is taken in 64 bits before narrowing, so a huge length is not truncated.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, Buffered()));
    Consume(take);
    n -= take;
  }
  co_return true;
}

}  // namespace velm::protocols::httpp3
