// The RTMP opening handshake, on either side, as engines without socket.
//
// The server side reads C0 and runs the encrypted variant (digests, Diffie-
// Hellman keys, RC4 keys) when its version is 6, otherwise the plain one; the
// client side chooses with `encrypted`. An engine takes the bytes received
// and hands back the bytes to send; `Wanted` tells how many more bytes its
// next step needs, so the caller never reads past the handshake:
//
//   handshake::ServerHandshake hs(/*strict=*/false);
//   common::Bytes out;
//   while (!hs.Done()) {
//     read exactly hs.Wanted() bytes (or fewer) into in;
//     auto n = hs.Feed(in, out);          // error: close the connection
//     send(out); out.clear();
//   }
//   hs.KeyIn(), hs.KeyOut()              // 16 bytes each after version 6
//
// `DoServer` and `DoClient` (handshake_driver.hpp) run them over a byte
// stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/handshake/dh.hpp"
#include "rtmplib/handshake/packets.hpp"

namespace marvoth::handshake {

// The RC4 keys of an encrypted connection: keyIn deciphers what this side
// reads, keyOut enciphers what it writes. Both empty after a plain
// handshake.
struct Keys {
  common::Bytes In;
  common::Bytes Out;
};

// Shared by both sides: gathering a packet of fixed size from the input.
class Engine {
 public:
  [[nodiscard]] bool Done() const { return state_ == State::done; }
  // Bytes the next step needs (0 once done).
  [[nodiscard]] size_t Wanted() const { return state_ == State::done ? 0 : need_ - have_; }
  [[nodiscard]] const Keys& GetKeys() const { return keys_; }

  // Takes bytes up to the end of the handshake and appends the bytes to send
  // to out; returns the count taken (less than in.size() only at the end).
  [[nodiscard]] common::Result<size_t> Feed(common::ByteView in, common::Bytes& out);

 protected:
  enum class State { c0s0, c1s1, c2s2, done };
  explicit Engine(RandomSource random) : random_(std::move(random)) {}
  virtual ~Engine() = default;
  // Called with each complete packet.
  virtual common::Status OnPacket(common::ByteView packet, common::Bytes& out) = 0;
  void Expect(State s, size_t n) {
    state_ = s;
    need_ = n;
    have_ = 0;
  }
  common::Status DeriveKeys(const PrivateKey& priv, const PublicKey& own, const PublicKey& peer);

  RandomSource random_;
  State state_ = State::c0s0;
  Keys keys_;

 private:
  std::array<uint8_t, c1s1Size> buf_{};
  size_t need_ = 1;
  size_t have_ = 0;
};

class ServerHandshake : public Engine {
 public:
  // `strict` (plain variant only): C2 must echo S1.
  explicit ServerHandshake(bool strict, RandomSource random = cryptoRandRead)
      : Engine(std::move(random)), strict_(strict) {}

 private:
  common::Status OnPacket(common::ByteView packet, common::Bytes& out) override;

  bool strict_;
  bool encrypted_ = false;
  C1S1 s1_;
  Digest s1Digest_{};
  PrivateKey priv_{};
  PublicKey pub_{};
  PublicKey peerKey_{};
};

class ClientHandshake : public Engine {
 public:
  // `strict` (plain variant only): S2 must echo C1.
  ClientHandshake(bool encrypted, bool strict, RandomSource random = cryptoRandRead)
      : Engine(std::move(random)), encrypted_(encrypted), strict_(strict) {}

  // C0 and C1, to be sent first.
  [[nodiscard]] common::Status Start(common::Bytes& out);

 private:
  common::Status OnPacket(common::ByteView packet, common::Bytes& out) override;

  bool encrypted_;
  bool strict_;
  C1S1 c1_;
  Digest c1Digest_{};
  C1S1 s1_;
  Digest s1Digest_{};
  PrivateKey priv_{};
  PublicKey pub_{};
  PublicKey peerKey_{};
};

}  // namespace marvoth::handshake
