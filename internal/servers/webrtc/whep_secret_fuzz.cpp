// The session secret of a WHEP or WHIP resource URL, as a DELETE names it:
// whatever parses is a UUID whose canonical form parses to the same value,
// and only the four accepted lengths parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/servers/webrtc/http_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto secret = velm::servers::webrtc::parseSecret(text);
  if (!secret) return 0;
  if (size != 32 && size != 36 && size != 38 && size != 45) __builtin_trap();
  const auto again = velm::servers::webrtc::parseSecret(secret->String());
  if (!again || *again != *secret) __builtin_trap();
  return 0;
}
