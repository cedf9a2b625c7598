// Packets from a peer into the SRTP transforms. The first byte picks the
// profile and whether the rest is RTP or RTCP; the rest is unprotected as
// it comes (it must fail or give a shorter packet), then protected by a
// sender and unprotected by a receiver of the same key (it must come back
// as it was).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtsplib/srtp/context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::srtp;
  if (size < 1) return 0;
  const Profile profile = static_cast<Profile>((data[0] & 0x7f) % 3);
  const bool rtcp = (data[0] & 0x80) != 0;
  const common::Bytes mki = (data[0] & 0x40) != 0 ? common::Bytes{1, 2, 3, 4} : common::Bytes{};
  std::vector<uint8_t> key(MasterKeyLengthOf(profile) + MasterSaltLengthOf(profile), 0x5a);
  auto in = Context::New(profile, key, mki);
  auto out = Context::New(profile, key, mki);
  if (!in || !out) std::abort();
  const common::ByteView packet(data + 1, size - 1);

  std::vector<uint8_t> buf(packet.begin(), packet.end());
  auto n = rtcp ? (*in)->UnprotectRTCP(buf) : (*in)->UnprotectRTP(buf);
  if (n && *n > packet.size()) std::abort();

  buf.assign(packet.begin(), packet.end());
  buf.resize(packet.size() + MaxRTCPTrailer);
  auto p = rtcp ? (*out)->ProtectRTCP(buf, packet.size()) : (*out)->ProtectRTP(buf, packet.size());
  if (!p) return 0;
  buf.resize(*p);
  auto fresh = Context::New(profile, key, mki);
  auto back = rtcp ? (*fresh)->UnprotectRTCP(buf) : (*fresh)->UnprotectRTP(buf);
  if (!back || *back != packet.size() || std::memcmp(buf.data(), packet.data(), packet.size()) != 0) std::abort();
  return 0;
}
