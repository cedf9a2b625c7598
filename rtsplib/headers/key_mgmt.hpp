// The RTSP "KeyMgmt" header (RFC 4567 section 3.3): a MIKEY message (RFC
// 3830) that keys the SRTP of one stream.
//
//   prot=mikey;uri="rtsp://h/p/trackID=0";data="<base64 of the message>"
//
// Errors of the reader: "value not provided", "value provided multiple times
// (%v)", "apexes not closed (%v)", "unsupported protocol: %v", "invalid
// data: %w" (base64 or MIKEY decoding, the decoder's error as cause), then,
// in this order, "protocol not provided", "URI not provided", "mikey message
// not provided".
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/mikey/message.hpp"

namespace rivelka::headers {

struct KeyMgmt {
  std::string URL;
  std::optional<mikey::Message> MikeyMessage;

  friend bool operator==(const KeyMgmt&, const KeyMgmt&) = default;

  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);
  // Fails with the MIKEY encoder's error, or "mikey message not provided".
  [[nodiscard]] common::Result<base::HeaderValue> Marshal() const;
};

}  // namespace rivelka::headers
