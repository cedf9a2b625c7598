// Fuzz target: the multipart reader of uploads. Whatever the body, the
// parser ends with an error or the closing boundary, never buffers more
// than its room, and hands out content only inside a part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/dashboard/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the size of the pieces the body arrives in.
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  std::span<const uint8_t> body(data + 1, size - 1);
  velm::dashboard::multipartParser p("B");
  bool inPart = false;
  for (size_t rounds = 0;; rounds++) {
    if (rounds > 4 * (size + 16) + 100) std::abort();  // no progress
    auto ev = p.Next();
    if (!ev) return 0;
    switch (*ev) {
      case velm::dashboard::multipartParser::Event::NeedMore: {
        if (body.empty()) {
          p.Finish();
          break;
        }
        const size_t n = std::min({step, p.Room(), body.size()});
        if (n == 0) std::abort();
        p.Push(body.first(n));
        body = body.subspan(n);
        break;
      }
      case velm::dashboard::multipartParser::Event::Part: inPart = true; break;
      case velm::dashboard::multipartParser::Event::Data:
        if (!inPart || p.data().empty()) std::abort();
        break;
      case velm::dashboard::multipartParser::Event::End: return 0;
    }
  }
}
