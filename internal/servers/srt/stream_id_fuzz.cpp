// The stream id parser and its redaction for the log on arbitrary handshake
// stream ids: a password that parses is never left in the logged form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/servers/srt/stream_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  velm::servers::srt::streamID id;
  const bool parsed = static_cast<bool>(id.unmarshal(raw));
  const std::string logged = velm::servers::srt::redactedStreamID(raw);
  // A password that appears once in the stream id, and that cannot be
  // formed anew from the replacement and the separators around it, must be
  // gone from the logged form.
  if (parsed && id.pass.size() >= 3 && id.pass.find_first_of(":,=<>") == std::string::npos &&
      std::string_view("<redacted>").find(id.pass) == std::string_view::npos &&
      raw.find(id.pass) == raw.rfind(id.pass) && logged.find(id.pass) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
