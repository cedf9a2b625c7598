// Changes of the configuration as the control API receives them: a JSON
// body decoded as a change of global settings or of a path entry, applied
// to a configuration that holds secrets, then shown redacted. Also the URL
// redaction on the raw text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/conf/conf_codec.hpp"
#include "internal/conf/redact.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace {

const velm::conf::Conf& Stored() {
  static const velm::conf::Conf c = [] {
    velm::conf::Conf c = velm::conf::Conf::WithDefaults();
    (void)velm::conf::yamlwrapper::Unmarshal(
        "authInternalUsers: [{user: a, pass: apw}, {user: a, pass: apw2}]\n"
        "dashboardPass: dpw\ngoLivePass: gpw\ngoLiveSource: cam\n"
        "paths:\n  cam:\n    source: rtsp://u:pw@127.0.0.1/x\n    publishKey: publishkey1\n"
        "    forward: [{dest: 'srt://127.0.0.1:1?passphrase=abcdefghijk', whipBearerToken: t}]\n",
        c);
    (void)c.Validate(nullptr);
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velm::conf::RedactURL(text);
  (void)velm::conf::RedactLegacyICEServer(text);

  auto json = velm::conf::jsonwrapper::Parse(text);
  if (!json) return 0;
  velm::conf::Conf c = Stored();
  velm::conf::OptionalGlobal g;
  if (g.UnmarshalJSON(*json)) (void)c.PatchGlobal(g);
  velm::conf::OptionalPath p;
  if (p.UnmarshalJSON(*json)) {
    (void)c.PatchPath("cam", p);
    (void)c.ReplacePath("other", p);
    (void)c.PatchPathDefaults(p);
  }
  (void)velm::conf::Redact(c);
  return 0;
}
