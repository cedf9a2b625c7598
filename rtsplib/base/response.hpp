// RTSP responses (RFC 2326 section 7).
//
// A response written without `StatusMessage` takes the phrase of its code
// from `StatusMessages` (status.hpp), or none for a code without one:
//
//   base::Response res{base::StatusOK, "", {{"CSeq", {"1"}}}, {}};
//   conn.WriteResponse(res);   // "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"
//
// As for requests, writing a response with a body sets its
// "Content-Length" to the body length.
#pragma once

#include <span>
#include <string>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/status.hpp"

namespace rivelka::base {

struct Response {
  base::StatusCode StatusCode = 0;
  std::string StatusMessage;
  base::Header Header;
  common::Bytes Body;

  // Reads one response from `br`; on failure the record is to be discarded.
  // Fails with the messages of parser.hpp or the source's own error.
  [[nodiscard]] common::Status Unmarshal(common::BufferedReader& br);

  [[nodiscard]] size_t MarshalSize();
  size_t MarshalTo(std::span<uint8_t> buf);
  [[nodiscard]] common::Bytes Marshal();
  [[nodiscard]] std::string String() const;
};

}  // namespace rivelka::base
