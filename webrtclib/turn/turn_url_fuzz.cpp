// Fuzz target: STUN and TURN server URLs, as a remote endpoint's "Link"
// header may carry them. A URL that reads is written back and reads again
// to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webrtclib/turn/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webrtclib::turn;
  auto u = ParseServerURL(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) return 0;
  auto again = ParseServerURL(u->String());
  if (!again || again->Scheme != u->Scheme || again->Host != u->Host || again->Port != u->Port ||
      again->Transport != u->Transport) {
    std::abort();
  }
  return 0;
}
