// RTSP requests (RFC 2326 section 6).
//
// Reading takes the request line, the header block and, when the header has
// exactly one "Content-Length", that many body bytes, within the limits of
// parser.hpp. Writing gives the request line with the target built from the
// URL's scheme, host, encoded path and query (never its user information),
// the header block sorted by key, and the body.
//
//   base::Request req{"OPTIONS", *base::ParseURL("rtsp://host/cam"), {{"CSeq", {"1"}}}, {}};
//   common::Bytes wire = req.Marshal();
//
// Writing a request with a body first sets its "Content-Length" to the body
// length, replacing any value the caller left: the write changes `Header`.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/url.hpp"

namespace rivelka::base {

// The request method word; any word is read.
using Method = std::string;

inline const Method Announce = "ANNOUNCE";
inline const Method Describe = "DESCRIBE";
inline const Method GetParameter = "GET_PARAMETER";
inline const Method Options = "OPTIONS";
inline const Method Pause = "PAUSE";
inline const Method Play = "PLAY";
inline const Method Record = "RECORD";
inline const Method Setup = "SETUP";
inline const Method SetParameter = "SET_PARAMETER";
inline const Method Teardown = "TEARDOWN";

struct Request {
  base::Method Method;
  std::optional<base::URL> URL;  // none: the target "*"
  base::Header Header;
  common::Bytes Body;

  // Reads one request from `br`; on failure the record is to be discarded
  // and the stream is left in the middle of the message. Fails with the
  // messages of parser.hpp or the source's own error.
  [[nodiscard]] common::Status Unmarshal(common::BufferedReader& br);

  // The exact size of the written form (sets "Content-Length" as above).
  [[nodiscard]] size_t MarshalSize();
  // Writes into `buf` of at least MarshalSize() bytes; returns the count.
  size_t MarshalTo(std::span<uint8_t> buf);
  [[nodiscard]] common::Bytes Marshal();
  // The written form as text, leaving this request unchanged.
  [[nodiscard]] std::string String() const;
};

// The request target: "*" without a URL, else scheme, host, encoded path and
// "?" with the raw query when there is one (or ForceQuery is set).
[[nodiscard]] std::string RequestTarget(const std::optional<URL>& u);

}  // namespace rivelka::base
