// Fuzz target: the text forms of the setting value types. Whatever a reader
// accepts must be written in a form that reads back as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/conf/credential.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/env/env.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/string_size.hpp"

namespace {

// Whether an argon2 hash asks for at most 64 MiB x 4 passes.
bool CheapArgon2(std::string_view text) {
  const auto param = [&](std::string_view key) -> uint64_t {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return 0;
    uint64_t v = 0;
    for (size_t i = at + key.size(); i < text.size() && text[i] >= '0' && text[i] <= '9' && v < (1u << 30); ++i) {
      v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return v;
  };
  return param("$m=") <= 65536 && param(",t=") <= 4;
}

}  // namespace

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
  // Argon2 hashes are checked when their work is small: the hash's own
  // parameters set the work (up to seconds and gigabytes, which the
  // credential tests cover), not the parser.
  Credential c;
  if (c.UnmarshalEnv("F", text) && (!c.IsArgon2() || CheapArgon2(text))) (void)c.Check("guess");
  (void)env::ParseInt(text, 32);
  (void)env::ParseUint(text, 64);
  (void)env::ParseFloat(text);
  return 0;
}
