// Segment file names against record patterns: the input is a pattern, a
// newline and a file path. Decode and CommonPath take anything; what Decode
// accepts is written back with Encode and decoded again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/recordstore/path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // names are short; long ones only slow the expression
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view file = in.substr(nl + 1);
  (void)velm::recordstore::CommonPath(pattern);

  velm::recordstore::Path p;
  if (!p.Decode(pattern, file)) return 0;
  const std::string again = p.Encode(pattern);
  velm::recordstore::Path q;
  (void)q.Decode(pattern, again);
  return 0;
}
