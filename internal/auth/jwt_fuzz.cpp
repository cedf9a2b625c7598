// Fuzz target: the key set reader and the token verifier. The input is a
// key set document, a line feed, then a token; the token is verified against
// that set when it reads, else against an empty one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/auth/jwt.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::auth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lf = text.find('\n');
  const std::string_view document = text.substr(0, lf);
  const std::string_view token = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);

  auto keys = jwt::ParseKeySet(document);
  const jwt::KeySet empty;
  const jwt::Expect expect{"issuer", "audience", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  if (auto claims = jwt::Verify(token, keys ? *keys : empty, expect)) (void)velm::conf::jsonwrapper::Dump(*claims);
  return 0;
}
