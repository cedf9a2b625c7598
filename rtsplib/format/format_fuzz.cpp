// Fuzz target: the format factory. The input is lines: the media type, the
// payload-type token, then attributes as "key:value" (for example
// "rtpmap:96 H264/90000" and "fmtp:96 sprop-parameter-sets=..."). A format
// that is read is then written out, read back, cloned, and asked about the
// input as an RTP payload.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "rtsplib/format/format.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"

namespace {

using rivelka::format::AttributeView;
using rivelka::format::Format;

void Exercise(const Format& f, common::ByteView payload) {
  (void)f.ClockRate();
  (void)f.Codec();
  (void)f.PTSEqualsDTS(payload);
  const auto rtpmap = f.RTPMap();
  const auto fmtp = f.FMTP();

  // What the format writes is read back without trouble.
  const std::string pt = std::to_string(f.PayloadType());
  std::string rtpmap_line = pt + " " + rtpmap;
  std::string fmtp_line = pt + " ";
  for (const auto& [k, v] : fmtp) fmtp_line += k + "=" + v + "; ";
  std::vector<AttributeView> attrs;
  if (!rtpmap.empty()) attrs.push_back({"rtpmap", rtpmap_line});
  if (!fmtp.empty()) attrs.push_back({"fmtp", fmtp_line});
  if (auto back = rivelka::format::Unmarshal("audio", attrs, pt)) (void)(*back)->FMTP();

  auto clone = f.Clone();
  if (clone->RTPMap() != rtpmap || clone->FMTP() != fmtp) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (lines.size() < 2) return 0;

  std::vector<AttributeView> attrs;
  for (size_t i = 2; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon != std::string_view::npos) attrs.push_back({lines[i].substr(0, colon), lines[i].substr(colon + 1)});
  }
  if (auto f = rivelka::format::Unmarshal(lines[0], attrs, lines[1])) Exercise(**f, common::AsBytes(text));

  // The packet rules of the formats that inspect payloads.
  (void)rivelka::format::H264().PTSEqualsDTS(common::AsBytes(text));
  (void)rivelka::format::H265().PTSEqualsDTS(common::AsBytes(text));
  return 0;
}
