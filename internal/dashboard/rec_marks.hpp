// The bodies of the requests that place markers, keep stretches of a path's
// recordings and title takes. Other keys are ignored; a missing key is
// empty, false or the unset time; a value of the wrong kind, or a time that
// is not RFC 3339, is refused with the decoder's message.
//
//   auto req = decodeMarkerRequest(R"({"label":"goal","at":"2026-05-01T10:00:00Z"})");
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/dashboard/rec_meta.hpp"

namespace velm::dashboard {

// {"id", "label", "at" (time or null), "remove"}
struct markerRequest {
  std::string id;
  std::string label;
  std::optional<recTime> at;  // none: null or missing
  bool remove = false;
};
[[nodiscard]] common::Result<markerRequest> decodeMarkerRequest(std::string_view body);

// {"path", "start", "end", "kept"} and {"path", "start", "end", "title"}
struct stretchRequest {
  std::string path;
  recTime start;
  recTime end;  // unset: still recording
  bool kept = false;
  std::string title;
};
[[nodiscard]] common::Result<stretchRequest> decodeStretchRequest(std::string_view body);

}  // namespace velm::dashboard
