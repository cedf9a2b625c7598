// RC4, the stream cipher of encrypted RTMP connections, and the read-writer
// that enciphers every byte of such a connection after its handshake.
//
// Both directions have their own cipher state, keyed with the handshake's
// keyIn and keyOut and advanced past 1,536 keystream bytes first. Received
// bytes are deciphered in place, in the connection's own read buffer; bytes
// to send are enciphered into the read-writer's own buffer, never in place,
// since message bodies are shared between connections.
//
//   RC4ReadWriter rw(counted_stream, keys.In, keys.Out);
//   co_await rw.ReadSome(buf);      // plain bytes
//   co_await rw.WriteAll(segments); // sent enciphered, segments unchanged
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/netconn/stream.hpp"

namespace marvoth {

// RC4 (the keystream generator of the "arcfour" algorithm).
class RC4 {
 public:
  // Keys of 1 to 256 bytes; fails with "invalid key size %d" otherwise.
  [[nodiscard]] static common::Result<RC4> New(common::ByteView key);

  // dst[i] = src[i] XOR the next keystream byte; dst may be src.
  void XORKeyStream(std::span<uint8_t> dst, common::ByteView src);
  // Advances the keystream by n bytes.
  void Skip(size_t n);

 private:
  RC4() = default;
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

class RC4ReadWriter : public netconn::Stream {
 public:
  // `rw` outlives the read-writer.
  RC4ReadWriter(netconn::Stream& rw, RC4 in, RC4 out) : rw_(rw), in_(std::move(in)), out_(std::move(out)) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // The cipher keeps no bytes of its own.
  common::Task<common::Status> WaitReadable() override { return rw_.WaitReadable(); }
  void StartWaitReadable(std::function<void(common::Status)> done) override { rw_.StartWaitReadable(std::move(done)); }
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override;
  void Close() override { rw_.Close(); }
  boost::asio::any_io_executor GetExecutor() override { return rw_.GetExecutor(); }

 private:
  netconn::Stream& rw_;
  RC4 in_;
  RC4 out_;
  common::Bytes buf_;  // enciphered output of the write in progress
};

// Both cipher states keyed and advanced by 1,536 bytes. Fails only for key
// sizes RC4 refuses, which 16-byte keys never meet.
[[nodiscard]] common::Result<std::pair<RC4, RC4>> newRC4Ciphers(common::ByteView keyIn, common::ByteView keyOut);

}  // namespace marvoth
