// Fuzz target: the text forms of the setting value types. Whatever a reader
// accepts must be written in a form that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/conf/credential.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/string_size.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::conf;
  const std::string text(reinterpret_cast<const char*>(data), size);

  if (auto d = Duration::Parse(text)) {
    auto back = Duration::Parse(d->String());
    if (!back || !(*back == *d)) std::abort();
  }
  if (auto s = StringSize::Parse(text)) {
    auto back = StringSize::Parse(s->String());
    if (!back || uint64_t{*back} != uint64_t{*s}) std::abort();
  }
  if (auto n = IPNetwork::Parse(text)) {
    auto back = IPNetwork::Parse(n->String());
    if (!back || !(*back == *n)) std::abort();
  }
  Credential c;
  if (c.UnmarshalEnv("F", text)) (void)c.Check("guess");
  (void)env::ParseInt(text, 32);
  (void)env::ParseUint(text, 64);
  (void)env::ParseFloat(text);
  return 0;
}
