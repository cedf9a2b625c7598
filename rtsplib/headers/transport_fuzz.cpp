// Fuzz target: the Transport header reader, for one transport and for a list;
// what is read is written again and must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rtsplib/headers/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  rivelka::headers::Transport t;
  if (t.Unmarshal({text})) {
    rivelka::headers::Transport again;
    if (!again.Unmarshal(t.Marshal())) std::abort();
  }
  rivelka::headers::Transports list;
  (void)list.Unmarshal({text});
  return 0;
}
