// Fuzz target: what the login reads of a request. The input's first line is
// a "Cookie" header value, the second a remote address, the rest a login
// body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/dashboard/login.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first = text.find('\n');
  const std::string_view cookie = text.substr(0, first);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const size_t second = text.find('\n');
  const std::string_view remote = text.substr(0, second);
  const std::string_view body = second == std::string_view::npos ? std::string_view() : text.substr(second + 1);

  (void)velm::dashboard::cookieValue(cookie, velm::dashboard::kSessionCookie);
  (void)velm::dashboard::isLoopback(remote);
  (void)velm::dashboard::hostOf(remote);
  (void)velm::dashboard::decodeLoginBody(body);
  return 0;
}
