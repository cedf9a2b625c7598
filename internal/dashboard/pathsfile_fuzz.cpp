// Fuzz target: the configuration file's line editor and the stream paths
// page's request bodies. The input's first line is a path name (and a
// request body), the rest the file's text; every edit runs on it in memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/pathsfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first = text.find('\n');
  const std::string_view name = text.substr(0, first);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);

  (void)velm::dashboard::decodePathRequest(name);
  (void)velm::dashboard::pathsFile::entryName(name);
  const nlohmann::json values = {{"label", "x"}};
  for (int op = 0; op < 5; ++op) {
    auto f = velm::dashboard::pathsFileOf("velmlive.yml", text);
    switch (op) {
      case 0: (void)f.add(name, values); break;
      case 1: (void)f.remove(name); break;
      case 2: (void)f.setField(name, "label", "y"); break;
      case 3: (void)f.setField(name, "label", nullptr); break;
      default: (void)f.find(name); break;
    }
  }
  return 0;
}
