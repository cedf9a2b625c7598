// Fuzz target: the configuration readers on arbitrary bytes (YAML and JSON
// into the configuration and its patch records, the decipherer). Whatever
// was read is written and read again; from then on writing and reading must
// change nothing (the first pass may normalise, as an empty MoQ transport
// reads back as "quic"). A configuration that reads is then validated, as
// loading does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/conf/conf.hpp"
#include "internal/conf/decrypt/decrypt.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace {

using namespace velm::conf;

template <typename T>
void RoundTrip(const T& v, const T& fresh) {
  T once = fresh;
  if (!jsonwrapper::Decode(jsonwrapper::Marshal(v), once)) std::abort();
  T twice = fresh;
  if (!jsonwrapper::Decode(jsonwrapper::Marshal(once), twice) || !(twice == once)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  static const Conf kDefaults = Conf::WithDefaults();
  Conf c = kDefaults;
  if (yamlwrapper::Unmarshal(text, c)) {
    RoundTrip(c, kDefaults);
    (void)c.Validate(nullptr);
  }
  Conf j = kDefaults;
  (void)jsonwrapper::Decode(text, j);
  OptionalGlobal g;
  if (jsonwrapper::Decode(text, g)) RoundTrip(g, OptionalGlobal{});
  OptionalPath p;
  if (jsonwrapper::Decode(text, p)) RoundTrip(p, OptionalPath{});
  (void)decrypt::Decrypt("fuzz", common::ByteView(data, size));
  return 0;
}
