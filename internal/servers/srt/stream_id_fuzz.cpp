// The stream id parser on arbitrary handshake stream ids.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/servers/srt/stream_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velm::servers::srt::streamID id;
  (void)id.unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
