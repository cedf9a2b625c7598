/*
 * Generates RC4 keystream and applies it to a stream in both directions. Key setup fills a
 * permutation of 256 bytes, and each byte processed then changes that permutation. A cipher
 * therefore has to see its direction's bytes once and in order, across calls.
 */
#include "rtmplib/rc4.hpp"

#include "common/format.hpp"

namespace marvoth {

common::Result<RC4> RC4::New(common::ByteView key) {
  if (key.empty() || key.size() > 256) return common::Fail(common::Sprintf("invalid key size %d", key.size()));
  RC4 c;
  for (size_t i = 0; i < 256; ++i) c.s_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The uint8_t wraps modulo 256, and a short key repeats: with 16 bytes, step 17 uses key[1].
    j = static_cast<uint8_t>(j + c.s_[i] + key[i % key.size()]);
    std::swap(c.s_[i], c.s_[j]);
  }
  return c;
}

void RC4::XORKeyStream(std::span<uint8_t> dst, common::ByteView src) {
  uint8_t i = i_;
  uint8_t j = j_;
  for (size_t k = 0; k < src.size(); ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    dst[k] = static_cast<uint8_t>(src[k] ^ s_[static_cast<uint8_t>(s_[i] + s_[j])]);
  }
  i_ = i;
  j_ = j;
}

void RC4::Skip(size_t n) {
  uint8_t scratch[256];
  while (n > 0) {
    // The keystream can't jump ahead, so it is generated and discarded in blocks: 1,536 bytes take
    // six rounds of 256.
    const size_t k = std::min(n, sizeof(scratch));
    std::fill_n(scratch, k, 0);
    XORKeyStream({scratch, k}, {scratch, k});
    n -= k;
  }
}

common::Result<std::pair<RC4, RC4>> newRC4Ciphers(common::ByteView keyIn, common::ByteView keyOut) {
  auto in = RC4::New(keyIn);
  if (!in) return common::Fail(in.error());
  auto out = RC4::New(keyOut);
  if (!out) return common::Fail(out.error());
  // Both keystreams start at byte 1,536, as the handshake's length.
  in->Skip(1536);
  out->Skip(1536);
  return std::pair<RC4, RC4>(std::move(*in), std::move(*out));
}

common::Task<common::Result<size_t>> RC4ReadWriter::ReadSome(std::span<uint8_t> buf) {
  auto n = co_await rw_.ReadSome(buf);
  // Deciphers just the bytes received, so the keystream stays level with the peer's.
  if (n && *n > 0) in_.XORKeyStream(buf.subspan(0, *n), buf.subspan(0, *n));
  co_return n;
}

common::Task<common::Status> RC4ReadWriter::WriteAll(std::span<const common::ByteView> bufs) {
  size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  // One buffer serves successive writes, so a write must finish before the next begins.
  buf_.resize(total);
  size_t pos = 0;
  for (const auto& b : bufs) {
    out_.XORKeyStream({buf_.data() + pos, b.size()}, b);
    pos += b.size();
  }
  co_return co_await netconn::WriteOne(rw_, buf_);
}

}  // namespace marvoth
