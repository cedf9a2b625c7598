// a=fingerprint values from a peer's SDP: parsed, and what parses prints
// back to a text that parses to the same fingerprint.
#include <cstdint>
#include <cstdlib>

#include "webrtclib/dtls/fingerprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fp = webrtclib::dtls::Fingerprint::Parse(text);
  if (fp) {
    if (fp->Value.size() != webrtclib::dtls::FingerprintLength(fp->Algorithm)) std::abort();
    auto again = webrtclib::dtls::Fingerprint::Parse(fp->String());
    if (!again || !(*again == *fp)) std::abort();
  }
  return 0;
}
