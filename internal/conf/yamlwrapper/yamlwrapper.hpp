// Reading YAML configuration documents.
//
// `Unmarshal` reads a YAML text into a destination with the strict JSON
// decoder of jsonwrapper: the text must hold exactly one document (at most
// one "---" marker; a document that is only a directive does not count),
// and it is turned into plain JSON values first. In that step the words yes,
// Yes, YES, on, On, ON (true) and no, No, NO, off, Off, OFF (false) written
// plainly become booleans, as in YAML 1.1; quoted texts, tagged values,
// anchored nodes, aliases and block texts keep their text. Mapping keys are
// converted too, so a path written plainly as "on:" is named "true".
//
// Failures: "invalid YAML" (two "---" markers, no document, two documents),
// "yaml: control characters are not allowed" (a byte below 0x20 other than
// tab and line ends, or 0x7F), the YAML reader's syntax message
// ("yaml: line 3: ..."), or the decoder's
// messages. Aliases are expanded; a document that would expand to more than
// `MaxValues` values is refused.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf::yamlwrapper {

inline constexpr size_t MaxValues = 1'000'000;

// The one document of the text as a JSON value (null for an empty document).
[[nodiscard]] common::Result<jsonwrapper::JSON> ToJSON(std::string_view text);

template <typename T>
[[nodiscard]] common::Status Unmarshal(std::string_view text, T& dst) {
  auto value = ToJSON(text);
  if (!value) return common::Fail(value.error());
  return jsonwrapper::DecodeValue(*value, dst);
}

}  // namespace velm::conf::yamlwrapper
