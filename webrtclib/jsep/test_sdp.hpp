// Helpers of the offer and answer tests: edits of SDP text and reading the
// result back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "rtsplib/sdp/session_description.hpp"

namespace webrtclib::jsep::testing {

// Replaces the first `from` (which must be there) in `text`.
inline std::string Replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

inline rivelka::sdp::SessionDescription Parse(const std::string& text) {
  rivelka::sdp::SessionDescription sd;
  EXPECT_TRUE(sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return sd;
}

// The values of every attribute `key` of a section, in order.
inline std::vector<std::string> Values(const rivelka::sdp::MediaDescription& m, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& a : m.Attributes) {
    if (a.Key == key) out.push_back(a.Value);
  }
  return out;
}

}  // namespace webrtclib::jsep::testing
