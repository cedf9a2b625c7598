// Loads and validates a configuration file as the server does at start-up
// and prints what validation made of it.
//
//   conf_validate PATH
//
// Prints one JSON object {"warnings": [...], "paths": {<name>: <resolved
// path settings>}} and exits 0, or prints "ERR: <message>" on standard error
// and exits 1. The worker command lines of local and NDI inputs start this
// tool's own executable, as they start the server's.
#include <cstdio>
#include <string>
#include <vector>

#include "internal/alwaysavailablecheck/always_available_check.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace e2e_tools::conf_validate {

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: conf_validate PATH\n", stderr);
    return 2;
  }
  std::vector<std::string> warnings;
  const velm::alwaysavailablecheck::Checks checks;
  auto loaded = velm::conf::Load(argv[1], {}, [&](std::string_view w) { warnings.emplace_back(w); }, &checks);
  if (!loaded) {
    std::fprintf(stderr, "ERR: %s\n", loaded.error().String().c_str());
    return 1;
  }
  using velm::conf::jsonwrapper::JSON;
  JSON out = JSON::object();
  out["warnings"] = JSON::array();
  for (const std::string& w : warnings) out["warnings"].push_back(w);
  out["paths"] = JSON::object();
  for (const auto& [name, path] : loaded->first.Paths) out["paths"][name] = velm::conf::jsonwrapper::ToJSON(path);
  std::puts(velm::conf::jsonwrapper::Dump(out).c_str());
  return 0;
}

}  // namespace e2e_tools::conf_validate
