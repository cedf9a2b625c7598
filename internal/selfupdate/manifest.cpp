/*
 * Decides whether a served manifest is accepted and whether its version is an upgrade. Verify
 * checks the signature over the raw bytes before the JSON is parsed, then checks the fields the
 * download relies on, so its caller gets either a usable manifest or one error. SemVer splits a
 * version into text parts, and Newer parses two versions and orders them with Compare. Nothing
 * here keeps state between calls.
 */
#include "internal/selfupdate/manifest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace velm::selfupdate {

namespace {

using Json = nlohmann::json;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool VerifyEd25519(common::ByteView message, common::ByteView signature, const PublicKey& key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 hashes the message itself, in one call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Just 1 means a match. A mismatch gives 0 and other errors may give a negative value, which a
  // plain truth test would accept.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The manifest's fields from a JSON document, keys in any letter case (a
// later key of the same name wins), null values left unset.
common::Result<Manifest> DecodeManifest(common::ByteView bytes) {
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return common::Fail("the manifest is not valid JSON");
  if (!doc.is_object()) return common::Fail("the manifest is not a JSON object");
  Manifest m;
  const auto text = [](const Json& v, std::string_view key, std::string& out) -> common::Status {
    if (!v.is_string()) return common::Fail(common::Sprintf("\"%s\" must be a string", key));
    out = v.get<std::string>();
    return common::Ok();
  };
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (EqualFold(key, "version")) {
      COMMON_RETURN_IF_ERROR(text(value, "version", m.Version));
    } else if (EqualFold(key, "file")) {
      COMMON_RETURN_IF_ERROR(text(value, "file", m.File));
    } else if (EqualFold(key, "sha256")) {
      COMMON_RETURN_IF_ERROR(text(value, "sha256", m.SHA256));
    } else if (EqualFold(key, "notes")) {
      COMMON_RETURN_IF_ERROR(text(value, "notes", m.Notes));
    } else if (EqualFold(key, "size")) {
      // is_number_integer also holds for unsigned values, and one above INT64_MAX, such as
      // 9223372036854775808, would not fit the int64_t read below. A size of -5 passes here and is
      // refused by Verify's range check, while 1.0 is a float and fails here.
      if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
        return common::Fail("\"size\" must be an integer");
      }
      m.Size = value.get<int64_t>();
    } else if (EqualFold(key, "date")) {
      std::string date;
      COMMON_RETURN_IF_ERROR(text(value, "date", date));
      auto t = common::ParseRFC3339(date);
      if (!t) return common::Fail(common::Sprintf("\"date\": %s", t.error().Message()));
      m.Date = *t;
    }
  }
  return m;
}

// Download appends the name to the update folder's URL, so names such as "a/b" and "c:x" are
// refused.
bool ValidFileName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find(':') == std::string_view::npos;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" and "10" but not "01" or an empty text. CompareNumbers relies on this form.
bool IsNumber(std::string_view s) { return IsDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool IsIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when `numbers_strict` (pre-release identifiers).
bool ValidIdentifiers(std::string_view s, bool numbers_strict) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier comes from "a..b" between the dots, or from "a." after the last one,
    // where substr at the end gives an empty view.
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentifierChar)) return false;
    // Strict mode refuses "rc.01" but takes "rc.01a", whose second identifier is not all digits.
    if (numbers_strict && IsDigits(id) && !IsNumber(id)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Numbers of any length without leading zeros: the longer is larger.
int CompareNumbers(std::string_view a, std::string_view b) {
  // Numbers stay text, so none can overflow: "10" beats "9" by its length, and texts of equal
  // length order by their digits.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Walks both lists one identifier at a time until a pair differs or a list ends. For "rc.2"
// against "rc.10", "rc" ties and then 2 is below 10 as a number, giving -1. For "beta" against
// "beta.1" the first pair ties and the shorter list ranks below.
int ComparePrerelease(std::string_view a, std::string_view b) {
  // A version without pre-release identifiers ranks above one with them.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  while (true) {
    const size_t da = a.find('.');
    const size_t db = b.find('.');
    const std::string_view ia = a.substr(0, da);
    const std::string_view ib = b.substr(0, db);
    const bool na = IsDigits(ia);
    const bool nb = IsDigits(ib);
    int c = 0;
    if (na && nb) {
      c = CompareNumbers(ia, ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = ia.compare(ib) < 0 ? -1 : (ia == ib ? 0 : 1);
    }
    if (c != 0) return c;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      // Both are npos here: the lists ended together with equal pairs throughout.
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;  // the longer list ranks above
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

common::Result<Manifest> Verify(common::ByteView manifest, common::ByteView signature, const PublicKey& key) {
  const std::string_view sig_text(reinterpret_cast<const char*>(signature.data()), signature.size());
  auto sig = common::Base64Decode(TrimSpace(sig_text));
  if (!sig || sig->size() != 64) return common::Fail("invalid signature");
  if (!VerifyEd25519(manifest, *sig, key))
    return common::Fail("the update is not signed by the publisher of VELM Live");
  auto m = DecodeManifest(manifest);
  if (!m) return common::Fail(common::Sprintf("invalid manifest: %s", m.error().Message()));
  // Fields that were absent or null still hold their defaults, and these checks catch them too: an
  // empty version does not parse, an empty file name is refused, and a size of 0 is out of range.
  if (!SemVer::Parse(m->Version)) return common::Fail(common::Sprintf("invalid version '%s'", m->Version));
  if (!ValidFileName(m->File)) return common::Fail(common::Sprintf("invalid file name '%s'", m->File));
  if (m->Size < 1 || m->Size > kMaxFileSize) return common::Fail("invalid size");
  auto hash = common::HexDecode(m->SHA256);
  if (!hash || hash->size() != 32) return common::Fail("invalid hash");
  return m;
}

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer v;
  // The build part is cut off first because it may hold a dash itself: in "1.2.3+a-b", looking for
  // the dash first would take "b" for a pre-release.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.Build = std::string(text.substr(plus + 1));
    if (!ValidIdentifiers(v.Build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash ends the numbers and later ones belong to the identifiers, so "1.2.3-rc-1" has
  // the pre-release "rc-1". "1.2.3-" fails, its pre-release being empty.
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.Prerelease = std::string(text.substr(dash + 1));
    if (!ValidIdentifiers(v.Prerelease, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  v.Major = std::string(text.substr(0, d1));
  v.Minor = std::string(text.substr(d1 + 1, d2 - d1 - 1));
  v.Patch = std::string(text.substr(d2 + 1));
  if (!IsNumber(v.Major) || !IsNumber(v.Minor) || !IsNumber(v.Patch)) return std::nullopt;
  return v;
}

int SemVer::Compare(const SemVer& other) const {
  // The first part that differs decides: 1.10.0 ranks above 1.9.5 on Minor, and Patch is not
  // looked at.
  if (int c = CompareNumbers(Major, other.Major)) return c;
  if (int c = CompareNumbers(Minor, other.Minor)) return c;
  if (int c = CompareNumbers(Patch, other.Patch)) return c;
  return ComparePrerelease(Prerelease, other.Prerelease);
}

bool Newer(std::string_view candidate, std::string_view reference) {
  const auto c = SemVer::Parse(candidate);
  if (!c) return false;
  const auto r = SemVer::Parse(reference);
  if (!r) return true;
  return c->Compare(*r) > 0;
}

std::string SHA256Hex(common::ByteView data) {
  uint8_t digest[32];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return common::HexEncode(common::ByteView(digest, len));
}

}  // namespace velm::selfupdate
