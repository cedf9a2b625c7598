// The RTSP "Session" header (RFC 2326 section 12.37): the session
// identifier, optionally followed by ";timeout=" and seconds.
//
//   headers::Session s{"12345678", 60};
//   res.Header["Session"] = s.Marshal();   // "12345678;timeout=60"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

struct Session {
  std::string Session;
  std::optional<uint32_t> Timeout;  // seconds

  friend bool operator==(const headers::Session&, const headers::Session&) = default;

  // Without ";" the whole value is the identifier (not trimmed). Otherwise
  // the text before the first ";" is, and the rest is a key=value list whose
  // "timeout" is read (its number error returned); other keys are ignored.
  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);
  [[nodiscard]] base::HeaderValue Marshal() const;
};

}  // namespace rivelka::headers
