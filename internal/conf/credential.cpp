#include "internal/conf/credential.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace velm::conf {
namespace {

constexpr std::string_view kSha256Prefix = "sha256:";
constexpr std::string_view kArgon2Prefix = "argon2:";

bool SodiumReady() {
  // sodium_init is thread-safe and idempotent.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

bool IsPlainChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '$': case '(': case ')': case '*': case '+': case '.': case ';': case '<': case '=':
    case '>': case '[': case ']': case '^': case '_': case '-': case '{': case '}': case '@': case '#':
    case '&':
      return true;
    default:
      return false;
  }
}

bool IsBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

common::Result<std::vector<uint8_t>> RawBase64(std::string_view text) {
  std::vector<uint8_t> out(text.size() * 3 / 4 + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    return common::Fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

common::Result<uint32_t> ParseParam(std::string_view part, std::string_view name) {
  if (!part.starts_with(name) || part.size() == name.size()) return common::Fail("the encoded hash is not in the correct format");
  uint32_t v = 0;
  const std::string_view digits = part.substr(name.size());
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return common::Fail("the encoded hash is not in the correct format");
  }
  return v;
}

// Decodes "$argon2{i,id}$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<hash>"
// (salt and hash in unpadded standard base64) and checks that the
// parameters are ones that can be verified.
common::Status DecodeArgon2(std::string_view encoded) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dollar = encoded.find('$', start);
    parts.push_back(encoded.substr(start, dollar - start));
    if (dollar == std::string_view::npos) break;
    start = dollar + 1;
  }
  constexpr const char* kFormat = "the encoded hash is not in the correct format";
  if (parts.size() != 6 || !parts[0].empty()) return common::Fail(kFormat);
  if (parts[1] != "argon2i" && parts[1] != "argon2id") return common::Fail("incompatible variant of argon2");
  auto version = ParseParam(parts[2], "v=");
  if (!version) return common::Fail(version.error());
  if (*version != 19) return common::Fail("incompatible version of argon2");
  const std::string_view params = parts[3];
  const size_t c1 = params.find(',');
  const size_t c2 = c1 == std::string_view::npos ? c1 : params.find(',', c1 + 1);
  if (c2 == std::string_view::npos) return common::Fail(kFormat);
  auto memory = ParseParam(params.substr(0, c1), "m=");
  auto passes = ParseParam(params.substr(c1 + 1, c2 - c1 - 1), "t=");
  auto lanes = ParseParam(params.substr(c2 + 1), "p=");
  if (!memory || !passes || !lanes) return common::Fail(kFormat);
  auto salt = RawBase64(parts[4]);
  if (!salt) return common::Fail(salt.error());
  auto hash = RawBase64(parts[5]);
  if (!hash) return common::Fail(hash.error());
  // The limits of RFC 9106 section 3.1, and the shortest salt and output that
  // the verifier accepts. Every login repeats the hash's work, so that work
  // is bounded too: at most 2 GiB of memory, and memory times passes at most
  // 8 GiB (RFC 9106's recommended 2 GiB x 1 and 64 MiB x 3, and libsodium's
  // 1 GiB x 4, stay within it). Beyond, a login would take minutes or hang.
  constexpr uint64_t kMaxMemoryKiB = uint64_t{1} << 21;
  constexpr uint64_t kMaxWorkKiB = uint64_t{1} << 23;
  if (*passes < 1 || *lanes < 1 || *lanes > 0xFFFFFF || *memory < 8 * uint64_t{*lanes} ||
      *memory > kMaxMemoryKiB || uint64_t{*memory} * *passes > kMaxWorkKiB || salt->size() < 8 ||
      hash->size() < 16) {
    return common::Fail("unsupported argon2 parameters");
  }
  return common::Ok();
}

}  // namespace

bool Credential::IsSha256() const { return Value.starts_with(kSha256Prefix); }

bool Credential::IsArgon2() const { return Value.starts_with(kArgon2Prefix); }

common::Status Credential::Normalize(std::string& text) {
  if (text.empty()) return common::Ok();
  if (text.starts_with(kSha256Prefix)) {
    const std::string_view digest = std::string_view(text).substr(kSha256Prefix.size());
    for (const char c : digest) {
      if (!IsBase64Char(c)) {
        return common::Fail("credential contains unsupported characters, sha256 hash must be base64 encoded");
      }
    }
    if (digest.empty()) {
      return common::Fail("credential contains unsupported characters, sha256 hash must be base64 encoded");
    }
    return common::Ok();
  }
  if (text.starts_with(kArgon2Prefix)) {
    if (auto st = DecodeArgon2(std::string_view(text).substr(kArgon2Prefix.size())); !st) {
      return common::Fail(common::Errorf("invalid argon2 hash: %w", st.error()));
    }
    return common::Ok();
  }
  for (const char c : text) {
    if (!IsPlainChar(c)) {
      return common::Fail(
          "credential contains unsupported characters. Supported are: "
          "A-Z,0-9,!,$,(,),*,+,.,;,<,=,>,[,],^,_,-,\",\",@,#,&");
    }
  }
  return common::Ok();
}

bool Credential::Check(std::string_view guess) const {
  if (Value.empty()) return true;
  if (IsSha256()) {
    const std::array<uint8_t, 32> digest = Sha256(guess);
    const std::string computed = common::Base64Encode(digest);
    const std::string_view stored = std::string_view(Value).substr(kSha256Prefix.size());
    if (stored.size() != computed.size() || !SodiumReady()) return false;
    return sodium_memcmp(stored.data(), computed.data(), computed.size()) == 0;
  }
  if (IsArgon2()) {
    const std::string encoded = Value.substr(kArgon2Prefix.size());
    if (!DecodeArgon2(encoded) || !SodiumReady()) return false;
    return crypto_pwhash_str_verify(encoded.c_str(), guess.data(), guess.size()) == 0;
  }
  // Plain texts are compared through their digests, so that neither the
  // position of the first difference nor the stored length shows in the time
  // taken.
  if (!SodiumReady()) return false;
  const std::array<uint8_t, 32> a = Sha256(guess);
  const std::array<uint8_t, 32> b = Sha256(Value);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velm::conf
