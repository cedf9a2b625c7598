#include "rtmplib/handshake/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "common/format.hpp"

namespace marvoth::handshake {

namespace {

void Append(common::Bytes& out, const C1S1& p) {
  const size_t at = out.size();
  out.resize(at + c1s1Size);
  p.MarshalTo(std::span<uint8_t, c1s1Size>(out.data() + at, c1s1Size));
}

void Append(common::Bytes& out, const C2S2& p) {
  const size_t at = out.size();
  out.resize(at + c2s2Size);
  p.MarshalTo(std::span<uint8_t, c2s2Size>(out.data() + at, c2s2Size));
}

std::span<const uint8_t, c1s1Size> Packet(common::ByteView b) { return std::span<const uint8_t, c1s1Size>(b.data(), c1s1Size); }

}  // namespace

common::Result<size_t> Engine::Feed(common::ByteView in, common::Bytes& out) {
  size_t pos = 0;
  while (state_ != State::done && pos < in.size()) {
    const size_t take = std::min(need_ - have_, in.size() - pos);
    std::memcpy(buf_.data() + have_, in.data() + pos, take);
    have_ += take;
    pos += take;
    if (have_ < need_) break;
    if (auto ok = OnPacket({buf_.data(), need_}, out); !ok) return common::Fail(ok.error());
  }
  return pos;
}

common::Status Engine::DeriveKeys(const PrivateKey& priv, const PublicKey& own, const PublicKey& peer) {
  auto secret = dhComputeSharedSecret(priv, peer);
  if (!secret) return common::Fail(secret.error());
  const auto in = crypto::HMACSHA256(*secret, {common::ByteView(own)});
  const auto outKey = crypto::HMACSHA256(*secret, {common::ByteView(peer)});
  keys_.In.assign(in.begin(), in.begin() + 16);
  keys_.Out.assign(outKey.begin(), outKey.begin() + 16);
  return common::Ok();
}

common::Status ServerHandshake::OnPacket(common::ByteView packet, common::Bytes& out) {
  switch (state_) {
    case State::c0s0: {
      C0S0 c0;
      if (auto ok = c0.Unmarshal(packet[0]); !ok) return ok;
      encrypted_ = c0.Version == 6;
      Expect(State::c1s1, c1s1Size);
      return common::Ok();
    }
    case State::c1s1: {
      C1S1 c1;
      c1.Unmarshal(Packet(packet));
      if (!encrypted_) {
        // A client of the digest scheme (non-zero version) is answered
        // plainly too: nothing of C1 is examined.
        out.push_back(3);
        s1_ = C1S1{};
        if (auto ok = random_(s1_.Data); !ok) return ok;
        Append(out, s1_);
        C2S2 s2;
        s2.Data = c1.Data;
        Append(out, s2);
        Expect(State::c2s2, c2s2Size);
        return common::Ok();
      }
      Digest c1Digest{};
      if (auto ok = c1.validate(clientKeyC1, c1Digest, peerKey_); !ok) return ok;
      if (auto ok = dhValidatePublicKey(peerKey_); !ok) return ok;
      if (auto ok = dhGenerateKeyPair(random_, priv_, pub_); !ok) return ok;
      out.push_back(6);
      s1_ = C1S1{};
      s1_.Version = encryptedVersion;
      auto d = s1_.fill(serverKeyS1, pub_, random_);
      if (!d) return common::Fail(d.error());
      s1Digest_ = *d;
      Append(out, s1_);
      C2S2 s2;
      s2.Time2 = encryptedVersion;
      if (auto ok = s2.fill(serverKeyS2, c1Digest, random_); !ok) return ok;
      Append(out, s2);
      Expect(State::c2s2, c2s2Size);
      return common::Ok();
    }
    case State::c2s2: {
      C2S2 c2;
      c2.Unmarshal(Packet(packet));
      if (!encrypted_) {
        if (strict_ && c2.Data != s1_.Data) return common::Fail("data in C2 does not correspond");
        Expect(State::done, 0);
        return common::Ok();
      }
      if (auto ok = c2.validate(clientKeyC2, s1Digest_); !ok) return ok;
      if (auto ok = DeriveKeys(priv_, pub_, peerKey_); !ok) return ok;
      Expect(State::done, 0);
      return common::Ok();
    }
    case State::done:
      break;
  }
  return common::Ok();
}

common::Status ClientHandshake::Start(common::Bytes& out) {
  c1_ = C1S1{};
  if (!encrypted_) {
    out.push_back(3);
    if (auto ok = random_(c1_.Data); !ok) return ok;
  } else {
    out.push_back(6);
    if (auto ok = dhGenerateKeyPair(random_, priv_, pub_); !ok) return ok;
    auto d = c1_.fill(clientKeyC1, pub_, random_);
    if (!d) return common::Fail(d.error());
    c1Digest_ = *d;
  }
  Append(out, c1_);
  Expect(State::c0s0, 1);
  return common::Ok();
}

common::Status ClientHandshake::OnPacket(common::ByteView packet, common::Bytes& out) {
  switch (state_) {
    case State::c0s0: {
      C0S0 s0;
      if (auto ok = s0.Unmarshal(packet[0]); !ok) return ok;
      if (s0.Version != (encrypted_ ? 6 : 3)) {
        return common::Fail(common::Sprintf("server replied with unexpected version %d", s0.Version));
      }
      Expect(State::c1s1, c1s1Size);
      return common::Ok();
    }
    case State::c1s1: {
      s1_.Unmarshal(Packet(packet));
      if (encrypted_) {
        if (auto ok = s1_.validate(serverKeyS1, s1Digest_, peerKey_); !ok) return ok;
        if (auto ok = dhValidatePublicKey(peerKey_); !ok) return ok;
      }
      Expect(State::c2s2, c2s2Size);
      return common::Ok();
    }
    case State::c2s2: {
      C2S2 s2;
      s2.Unmarshal(Packet(packet));
      C2S2 c2;
      if (!encrypted_) {
        if (strict_ && s2.Data != c1_.Data) return common::Fail("data in S2 does not correspond");
        c2.Data = s1_.Data;
      } else {
        if (auto ok = s2.validate(serverKeyS2, c1Digest_); !ok) return ok;
        if (auto ok = c2.fill(clientKeyC2, s1Digest_, random_); !ok) return ok;
        if (auto ok = DeriveKeys(priv_, pub_, peerKey_); !ok) return ok;
      }
      Append(out, c2);
      Expect(State::done, 0);
      return common::Ok();
    }
    case State::done:
      break;
  }
  return common::Ok();
}

}  // namespace marvoth::handshake
