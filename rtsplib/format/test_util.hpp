// Helpers of the format tests: media descriptions from rtpmap and fmtp
// values, and the lines an SDP writer makes from a format.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/format.hpp"

namespace rivelka::format::testing {

struct Attribute {
  std::string Key;
  std::string Value;
};

// Reads payload type `token` of a media whose attributes are the rtpmap
// "<token> <rtpmap>" and, when given, the fmtp "<token> <fmtp>".
inline common::Result<std::shared_ptr<Format>> Read(std::string_view media, std::string_view token,
                                                    std::optional<std::string_view> rtpmap,
                                                    std::optional<std::string_view> fmtp = std::nullopt) {
  std::vector<Attribute> attrs;
  if (rtpmap) attrs.push_back({"rtpmap", std::string(token) + " " + std::string(*rtpmap)});
  if (fmtp) attrs.push_back({"fmtp", std::string(token) + " " + std::string(*fmtp)});
  return Unmarshal(media, attrs, token);
}

// The fmtp value as a session description writes it: "key=value" pieces in
// ascending key order joined by "; ".
inline std::string FMTPLine(const FMTPMap& fmtp) {
  std::string out;
  for (const auto& [k, v] : fmtp) {
    if (!out.empty()) out += "; ";
    out += k + "=" + v;
  }
  return out;
}

using common::testing::ErrorOf;

// The format of a successful read as type T, or null.
template <typename T>
std::shared_ptr<T> As(const common::Result<std::shared_ptr<Format>>& r) {
  return r ? std::dynamic_pointer_cast<T>(*r) : nullptr;
}

}  // namespace rivelka::format::testing
