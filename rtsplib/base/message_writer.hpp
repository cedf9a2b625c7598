// Helpers shared by the request and response writers (internal).
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::base::detail {

// Sets "Content-Length" to the body length when there is a body.
inline void SetContentLength(Header& h, const common::Bytes& body) {
  if (!body.empty()) h["Content-Length"] = HeaderValue{std::to_string(body.size())};
}

inline size_t PutText(std::span<uint8_t> buf, size_t pos, std::string_view s) {
  if (!s.empty()) std::memcpy(buf.data() + pos, s.data(), s.size());
  return pos + s.size();
}

// Writes the start line, the header block and the body.
inline size_t PutMessage(std::span<uint8_t> buf, std::string_view start_line, const Header& h,
                         const common::Bytes& body) {
  size_t pos = PutText(buf, 0, start_line);
  pos += HeaderMarshalTo(h, buf.subspan(pos));
  if (!body.empty()) std::memcpy(buf.data() + pos, body.data(), body.size());
  return pos + body.size();
}

}  // namespace rivelka::base::detail
