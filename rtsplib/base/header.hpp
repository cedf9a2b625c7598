// RTSP headers (RFC 2326 section 12).
//
// A `Header` maps a key to its `HeaderValue`, the values of the key in order
// of arrival (one per header line, so a key sent on two lines has two
// values). Keys are stored in their normalised form (`HeaderKeyNormalize`),
// and code that fills a header uses those forms itself: "CSeq",
// "Content-Length", "Session", "WWW-Authenticate", "RTP-Info", "KeyMgmt".
// The map keeps its keys in ascending byte order, which is the order in
// which they are written.
//
//   base::Header h;
//   h["CSeq"] = {"1"};
//   h["Require"].push_back("implicit-play");
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rivelka::base {

using HeaderValue = std::vector<std::string>;
using Header = std::map<std::string, HeaderValue>;

// Lower-cases the key, then: "cseq", "keymgmt", "rtp-info" and
// "www-authenticate" become "CSeq", "KeyMgmt", "RTP-Info" and
// "WWW-Authenticate"; a key made only of RFC 7230 token characters takes
// the canonical form of the key as received (first letter and each letter
// after a hyphen upper case, the others lower case: "Content-Length"); any
// other key (with a blank, say) is kept as received.
[[nodiscard]] std::string HeaderKeyNormalize(std::string_view key);

// The written form of a header block: for each key in ascending byte order
// and each of its values, "key: value" CR LF; then a final CR LF. Keys are
// written as stored; a key without values writes no line.
[[nodiscard]] size_t HeaderMarshalSize(const Header& h);
// Writes into `buf` of at least HeaderMarshalSize(h) bytes; returns the count.
size_t HeaderMarshalTo(const Header& h, std::span<uint8_t> buf);

}  // namespace rivelka::base
