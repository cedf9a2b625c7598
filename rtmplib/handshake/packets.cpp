#include "rtmplib/handshake/packets.hpp"

#include <algorithm>
#include <cstring>

#include "common/big_endian.hpp"
#include "common/format.hpp"
#include "common/random.hpp"

namespace marvoth::handshake {

namespace {

constexpr uint8_t kClientKeyC2[] = {
    'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',  ' ',  'F',  'l',
    'a',  's',  'h',  ' ',  'P',  'l',  'a',  'y',  'e',  'r',  ' ',  '0',  '0',  '1',  0xF0, 0xEE,
    0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC,
    0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE,
};
constexpr uint8_t kServerKeyS2[] = {
    'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',  ' ',  'F',  'l',
    'a',  's',  'h',  ' ',  'M',  'e',  'd',  'i',  'a',  ' ',  'S',  'e',  'r',  'v',  'e',  'r',
    ' ',  '0',  '0',  '1',  0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1,
    0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36,
    0xCF, 0xEB, 0x31, 0xAE,
};

using common::bigendian::Get32;
using common::bigendian::Put32;

size_t Sum4(const std::array<uint8_t, dataSize>& d, size_t pos) {
  return size_t{d[pos]} + d[pos + 1] + d[pos + 2] + d[pos + 3];
}

// Constant-time comparison of two digests.
bool Equal(common::ByteView a, common::ByteView b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

const common::ByteView clientKeyC1(kClientKeyC2, 30);
const common::ByteView serverKeyS1(kServerKeyS2, 36);
const common::ByteView randomCrud(kClientKeyC2 + 30, 32);
const common::ByteView clientKeyC2(kClientKeyC2, sizeof(kClientKeyC2));
const common::ByteView serverKeyS2(kServerKeyS2, sizeof(kServerKeyS2));

common::Status cryptoRandRead(std::span<uint8_t> out) {
  common::RandomBytes(out);
  return common::Ok();
}

common::Status C0S0::Unmarshal(uint8_t b) {
  if (b != 3 && b != 6) return common::Fail(common::Sprintf("invalid rtmp version (%d)", b));
  Version = b;
  return common::Ok();
}

size_t DigestPosition(const std::array<uint8_t, dataSize>& data, int scheme) {
  if (scheme == 1) return Sum4(data, digestPointerPos1) % digestChunkLength + digestChunkPos1;
  return Sum4(data, digestPointerPos2) % digestChunkLength + digestChunkPos2;
}

size_t PublicKeyPosition(const std::array<uint8_t, dataSize>& data, int scheme) {
  if (scheme == 1) return Sum4(data, publicKeyPointerPos1) % publicKeyChunkLength + publicKeyChunkPos1;
  return Sum4(data, publicKeyPointerPos2) % publicKeyChunkLength + publicKeyChunkPos2;
}

void C1S1::Unmarshal(std::span<const uint8_t, c1s1Size> b) {
  Time = Get32(b.data());
  Version = Get32(b.data() + 4);
  std::memcpy(Data.data(), b.data() + 8, dataSize);
}

void C1S1::MarshalTo(std::span<uint8_t, c1s1Size> out) const {
  Put32(out.data(), Time);
  Put32(out.data() + 4, Version);
  std::memcpy(out.data() + 8, Data.data(), dataSize);
}

Digest C1S1::computeDigest(common::ByteView key, size_t pos) const {
  uint8_t head[8];
  Put32(head, Time);
  Put32(head + 4, Version);
  const common::ByteView data(Data);
  return crypto::HMACSHA256(key, {common::ByteView(head), data.subspan(0, pos), data.subspan(pos + digestLength)});
}

bool C1S1::validateDigest(common::ByteView key, int scheme, Digest& digest, PublicKey& publicKey) const {
  const size_t pos = DigestPosition(Data, scheme);
  const Digest d = computeDigest(key, pos);
  if (!Equal(d, common::ByteView(Data).subspan(pos, digestLength))) return false;
  digest = d;
  const size_t kpos = PublicKeyPosition(Data, scheme);
  std::copy_n(Data.begin() + static_cast<std::ptrdiff_t>(kpos), dhKeyLength, publicKey.begin());
  return true;
}

common::Status C1S1::validate(common::ByteView key, Digest& digest, PublicKey& publicKey) const {
  if (validateDigest(key, 1, digest, publicKey) || validateDigest(key, 2, digest, publicKey)) return common::Ok();
  return common::Fail("unable to validate C1/S1 digest");
}

common::Result<Digest> C1S1::fill(common::ByteView key, const PublicKey& publicKey, const RandomSource& random) {
  if (auto ok = random(Data); !ok) return common::Fail(ok.error());
  uint8_t choice = 0;
  if (auto ok = random({&choice, 1}); !ok) return common::Fail(ok.error());
  const int scheme = choice == 0 ? 1 : 2;
  const size_t kpos = PublicKeyPosition(Data, scheme);
  std::copy(publicKey.begin(), publicKey.end(), Data.begin() + static_cast<std::ptrdiff_t>(kpos));
  const size_t pos = DigestPosition(Data, scheme);
  const Digest d = computeDigest(key, pos);
  std::copy(d.begin(), d.end(), Data.begin() + static_cast<std::ptrdiff_t>(pos));
  return d;
}

void C2S2::Unmarshal(std::span<const uint8_t, c2s2Size> b) {
  Time = Get32(b.data());
  Time2 = Get32(b.data() + 4);
  std::memcpy(Data.data(), b.data() + 8, dataSize);
}

void C2S2::MarshalTo(std::span<uint8_t, c2s2Size> out) const {
  Put32(out.data(), Time);
  Put32(out.data() + 4, Time2);
  std::memcpy(out.data() + 8, Data.data(), dataSize);
}

Digest C2S2::computeDigest(common::ByteView key, const Digest& peerDigest) const {
  const Digest k = crypto::HMACSHA256(key, {common::ByteView(peerDigest)});
  uint8_t head[8];
  Put32(head, Time);
  Put32(head + 4, Time2);
  return crypto::HMACSHA256(k, {common::ByteView(head), common::ByteView(Data).subspan(0, c2s2DigestPos)});
}

common::Status C2S2::validate(common::ByteView key, const Digest& peerDigest) const {
  const Digest d = computeDigest(key, peerDigest);
  if (!Equal(d, common::ByteView(Data).subspan(c2s2DigestPos, digestLength))) {
    return common::Fail("unable to validate C2/S2 digest");
  }
  return common::Ok();
}

common::Status C2S2::fill(common::ByteView key, const Digest& peerDigest, const RandomSource& random) {
  if (auto ok = random(Data); !ok) return ok;
  const Digest d = computeDigest(key, peerDigest);
  std::copy(d.begin(), d.end(), Data.begin() + c2s2DigestPos);
  return common::Ok();
}

}  // namespace marvoth::handshake
