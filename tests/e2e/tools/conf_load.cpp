// Loads the configuration as the server does at start-up and prints it.
//
//   conf_load [path]
//
// With no path, "quorvell.yml" then "velmlive.yml" of the working folder are
// tried. The process environment applies (RTSP_* and RLX_* overrides,
// RTSP_CONFKEY and RLX_CONFKEY for enciphered files). Prints one JSON object
// {"path": <file read>, "conf": <configuration>} and exits 0, or prints
// "ERR: <message>" on standard error and exits 1.
#include <cstdio>
#include <string>

#include "internal/alwaysavailablecheck/always_available_check.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace e2e_tools::conf_load {

int Main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: conf_load [path]\n", stderr);
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : "";
  const velm::alwaysavailablecheck::Checks checks;
  auto loaded = velm::conf::Load(path, velm::conf::DefaultConfNames(), nullptr, &checks);
  if (!loaded) {
    std::fprintf(stderr, "ERR: %s\n", loaded.error().String().c_str());
    return 1;
  }
  velm::conf::jsonwrapper::JSON out = velm::conf::jsonwrapper::JSON::object();
  out["path"] = loaded->second;
  out["conf"] = velm::conf::jsonwrapper::ToJSON(loaded->first);
  std::puts(velm::conf::jsonwrapper::Dump(out).c_str());
  return 0;
}

}  // namespace e2e_tools::conf_load
