/*
 * Turns a fingerprint attribute into a hash name plus raw bytes and prints it back. Parse lowers
 * the name, gets the byte count from the hash table through FingerprintLength, then holds the
 * hexadecimal text to that count; String needs no table.
 */
#include "webrtclib/dtls/fingerprint.hpp"

#include <cctype>

#include "common/format.hpp"

namespace webrtclib::dtls {
namespace {

struct Hash {
  std::string_view name;
  size_t length;
};
constexpr Hash kHashes[] = {{"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}};

// Longer inputs are cut in error messages: the text comes from a peer.
constexpr size_t kQuoted = 128;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Compares the name as it stands, so "SHA-256" gives 0; Parse lowers the name before it asks.
size_t FingerprintLength(std::string_view algorithm) {
  for (const Hash& h : kHashes) {
    if (h.name == algorithm) return h.length;
  }
  return 0;
}

common::Result<Fingerprint> Fingerprint::Parse(std::string_view text) {
  auto invalid = [&] { return common::Fail(common::Sprintf("invalid fingerprint %q", text.substr(0, kQuoted))); };
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return invalid();
  Fingerprint fp;
  fp.Algorithm = Lower(text.substr(0, space));
  const size_t want = FingerprintLength(fp.Algorithm);
  if (want == 0) {
    return common::Fail(
        common::Sprintf("unsupported fingerprint algorithm %q", text.substr(0, std::min(space, kQuoted))));
  }
  // Exactly "XX:XX:...:XX": 3 characters a byte but the last.
  const std::string_view hex = text.substr(space + 1);
  // For sha-1 that is 20 * 3 - 1 = 59 characters. With the size fixed here, the loop below can
  // index without further bounds checks.
  if (hex.size() != want * 3 - 1) return invalid();
  fp.Value.reserve(want);
  for (size_t i = 0; i < want; ++i) {
    const int hi = HexDigit(hex[3 * i]);
    const int lo = HexDigit(hex[3 * i + 1]);
    // The last byte has no colon after it: for sha-256 at i = 31, index 95 would lie just past the
    // 95 characters, hence the test of i first.
    if (hi < 0 || lo < 0 || (i + 1 < want && hex[3 * i + 2] != ':')) return invalid();
    fp.Value.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return fp;
}

std::string Fingerprint::String() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = Algorithm;
  out += ' ';
  for (size_t i = 0; i < Value.size(); ++i) {
    if (i > 0) out += ':';
    out += kDigits[Value[i] >> 4];
    out += kDigits[Value[i] & 0x0f];
  }
  return out;
}

}  // namespace webrtclib::dtls
