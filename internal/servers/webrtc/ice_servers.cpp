/*
 * Turns the configured ICE servers into the entries given to WebRTC peers, passing fixed
 * credentials through and deriving time-limited ones where an entry asks for them. The user name's
 * random part is built one character at a time from uniform draws. Randomness and the current time
 * are passed in, so fixed inputs give fixed output.
 */
#include "internal/servers/webrtc/ice_servers.hpp"

#include <array>
#include <chrono>

#include <openssl/evp.h>

#include "common/bytes.hpp"
#include "common/encoding.hpp"

namespace velm::servers::webrtc {

namespace {

constexpr std::string_view turnUserAlphabet = "abcdefghijklmnopqrstuvwxyz1234567890";
constexpr size_t turnUserLength = 20;
// TURN REST user names stay valid for a day.
constexpr auto turnCredentialLifetime = std::chrono::hours(24);

}  // namespace

uint64_t randInt63(const RandomSource& rnd) {
  std::array<uint8_t, 8> b{};
  rnd(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v & ~(uint64_t{1} << 63);
}

uint64_t randInt63n(uint64_t n, const RandomSource& rnd) {
  // A power of two has a single set bit, so the low bits of a draw are already uniform: n = 16
  // keeps v & 15.
  if ((n & (n - 1)) == 0) return randInt63(rnd) & (n - 1);
  constexpr uint64_t maxInt63 = (uint64_t{1} << 63) - 1;
  // 2^63 mod n, computed without overflowing.
  const uint64_t rem = (maxInt63 % n + 1) % n;
  // The values 0 to limit number a multiple of n, so the final modulo favours no remainder. For n
  // = 36, rem is 8 and the top 8 values are drawn again.
  const uint64_t limit = maxInt63 - rem;
  uint64_t v = randInt63(rnd);
  while (v > limit) v = randInt63(rnd);
  return v % n;
}

std::string randomTurnUser(const RandomSource& rnd) {
  std::string out(turnUserLength, ' ');
  for (auto& c : out) c = turnUserAlphabet[randInt63n(turnUserAlphabet.size(), rnd)];
  return out;
}

common::Result<std::vector<webrtclib::transport::ICEServer>> generateICEServers(
    const std::vector<conf::WebRTCICEServer>& servers, bool clientConfig, common::WallTime now,
    const RandomSource& rnd) {
  std::vector<webrtclib::transport::ICEServer> out;
  for (const auto& s : servers) {
    if (s.ClientOnly && !clientConfig) continue;
    webrtclib::transport::ICEServer e;
    e.URLs = {s.URL};
    if (s.Username == turnRESTUser) {
      const auto expiry =
          std::chrono::duration_cast<std::chrono::seconds>((now + turnCredentialLifetime).time_since_epoch());
      // The MAC below covers this exact text, expiry and colon included, so the name must be
      // complete before signing.
      e.Username = std::to_string(expiry.count()) + ":" + randomTurnUser(rnd);
      std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
      size_t len = 0;
      if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, s.Password.data(), s.Password.size(),
                    reinterpret_cast<const unsigned char*>(e.Username.data()), e.Username.size(), mac.data(),
                    mac.size(), &len) == nullptr) {
        return common::Fail("unable to compute TURN credentials");
      }
      e.Credential = common::Base64Encode(common::ByteView(mac.data(), len));
    } else {
      e.Username = s.Username;
      e.Credential = s.Password;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velm::servers::webrtc
