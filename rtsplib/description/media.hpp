// One media of a stream description: its type, identity, transport profile,
// SRTP keys, control URL and RTP formats.
//
// A `Media` is read from and written to one SDP media description (m= line
// and its attributes). Reading builds each format of the m= line with the
// format factory; writing emits exactly these lines, in this order:
//
//   m=<type> 0 RTP/AVP|RTP/SAVP <payload types...>
//   a=mid:<ID>                   when ID is set
//   a=sendonly                   for a back channel
//   a=key-mgmt:mikey <base64>    when KeyMgmtMikey is set
//   a=control[:<Control>]        always
//   a=rtpmap / a=fmtp            per format, as the format writes them
//
// SDES keys are read but never written. Medias are shared by
// `std::shared_ptr`; a pointer is the identity of a media of a session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/mikey/message.hpp"
#include "rtsplib/sdes/sdes.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace rivelka::description {

// The media type of an m= line as written; the rest of the system uses the
// three below.
using MediaType = std::string;
inline constexpr std::string_view MediaTypeVideo = "video";
inline constexpr std::string_view MediaTypeAudio = "audio";
inline constexpr std::string_view MediaTypeApplication = "application";

struct Media {
  MediaType Type;
  std::string ID;  // "a=mid"; empty when absent
  // The media flows from the reader to the publisher (an ONVIF-style back
  // channel, "a=sendonly").
  bool IsBackChannel = false;
  headers::TransportProfile Profile = headers::TransportProfileAVP;
  std::optional<mikey::Message> KeyMgmtMikey;  // "a=key-mgmt"
  std::optional<sdes::SDES> KeyMgmtSDES;       // "a=crypto"
  std::string Control;                         // "a=control"; empty when absent
  std::vector<std::shared_ptr<format::Format>> Formats;  // in m= line order

  // Fills the media from a media description: one format per token of the
  // m= line, in order, each its own track (a repeated payload type gives
  // formats of equal fields). Fails with "invalid mid: %v",
  // "unsupported key-mgmt: %v", "no formats found", or the error of base64
  // decoding, of the MIKEY or SDES reader or of the format factory.
  [[nodiscard]] common::Status Unmarshal(const sdp::MediaDescription& md);

  // A new media description, or the error of the MIKEY writer.
  [[nodiscard]] common::Result<sdp::MediaDescription> Marshal() const;

  // The URL to which SETUP for this media is sent: the base URL (the
  // Content-Base of the DESCRIBE answer) for an empty control; an absolute
  // control with the base URL's host and user information; a relative one
  // appended to the base URL (a control "/trackID=1" is appended too, not put
  // in place of the base path). Fails with "Content-Base header not provided"
  // without a base URL, or with the URL parser's error.
  [[nodiscard]] common::Result<base::URL> URL(const std::optional<base::URL>& base_url) const;

  // The first format of exactly type T (H264, Opus, ...): true with `out`
  // set, or false with `out` untouched.
  template <typename T>
  bool FindFormat(std::shared_ptr<T>& out) const {
    for (const auto& f : Formats) {
      if (auto t = format::As<T>(f)) {
        out = std::move(t);
        return true;
      }
    }
    return false;
  }
};

namespace detail {
// The text as one SDP value: line feeds and carriage returns become blanks,
// so that a value taken from outside (a stream's name, a control attribute)
// cannot add lines of its own to the description.
[[nodiscard]] std::string OneLine(std::string_view text);

// The "key-mgmt" attribute of RFC 4567 with the MIKEY protocol: "mikey "
// followed by the base64 of the message. An empty value gives no message.
[[nodiscard]] common::Result<std::optional<mikey::Message>> UnmarshalKeyMgmt(std::string_view value);
[[nodiscard]] common::Result<std::string> MarshalKeyMgmt(const mikey::Message& m);

}  // namespace detail

}  // namespace rivelka::description
