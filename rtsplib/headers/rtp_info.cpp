/*
 * Writes the whole list as one header value, leaving out unset numbers; an empty list gives a
 * single empty string.
 */
#include "rtsplib/headers/rtp_info.hpp"

#include "common/format.hpp"

namespace rivelka::headers {

base::HeaderValue RTPInfo::Marshal() const {
  std::string out;
  for (const auto& e : *this) {
    if (!out.empty()) out += ',';
    out += "url=" + e.URL;
    if (e.SequenceNumber) out += common::Sprintf(";seq=%d", *e.SequenceNumber);
    if (e.Timestamp) out += common::Sprintf(";rtptime=%d", *e.Timestamp);
  }
  return {out};
}

}  // namespace rivelka::headers
