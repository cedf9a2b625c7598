#include "rtsplib/base/header.hpp"

#include <cstring>

namespace rivelka::base {
namespace {

// RFC 7230 section 3.2.6.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

size_t Put(std::span<uint8_t> buf, size_t pos, std::string_view s) {
  if (!s.empty()) std::memcpy(buf.data() + pos, s.data(), s.size());
  return pos + s.size();
}

}  // namespace

std::string HeaderKeyNormalize(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = Lower(c);
  if (lower == "cseq") return "CSeq";
  if (lower == "keymgmt") return "KeyMgmt";
  if (lower == "rtp-info") return "RTP-Info";
  if (lower == "www-authenticate") return "WWW-Authenticate";

  for (char c : key) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

size_t HeaderMarshalSize(const Header& h) {
  size_t n = 0;
  for (const auto& [key, values] : h) {
    for (const auto& v : values) n += key.size() + 2 + v.size() + 2;
  }
  return n + 2;
}

size_t HeaderMarshalTo(const Header& h, std::span<uint8_t> buf) {
  size_t pos = 0;
  for (const auto& [key, values] : h) {
    for (const auto& v : values) {
      pos = Put(buf, pos, key);
      pos = Put(buf, pos, ": ");
      pos = Put(buf, pos, v);
      pos = Put(buf, pos, "\r\n");
    }
  }
  return Put(buf, pos, "\r\n");
}

}  // namespace rivelka::base
