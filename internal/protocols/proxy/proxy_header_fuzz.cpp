// Fuzz target: the PROXY protocol header reader, on the whole input and on
// every prefix that the connection would have buffered.
#include <cstddef>
#include <cstdint>

#include "internal/protocols/proxy/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::proxy;
  const common::ByteView all(data, size);
  for (size_t n = 0; n <= size; n += 1 + n / 8) {
    auto p = ParseHeader(all.first(n));
    if (p && p->What == Parsed::Complete && p->Size > n) __builtin_trap();
  }
  return 0;
}
