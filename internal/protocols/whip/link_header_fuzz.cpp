// Fuzz target: the Link header reader. Each line of the input is one header
// value; whatever reads must be written back to values that read to the
// same servers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocols/whip/link_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velm::protocols::whip::LinkHeader;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    values.emplace_back(text.substr(start, end - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  LinkHeader lh;
  if (!lh.Unmarshal(values)) return 0;
  LinkHeader back;
  if (!back.Unmarshal(lh.Marshal()) || back.Servers != lh.Servers) std::abort();
  return 0;
}
