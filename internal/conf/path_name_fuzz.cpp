// Fuzz target: path names and the lookup of path settings on arbitrary
// bytes. The input is split at line ends: the first line is the requested
// name, the others are entry names ("~" entries are compiled as
// expressions, as validation does). A found entry must be one of the map's;
// an expression hit must carry the whole match, which lies in the name; the
// edge source must escape every byte of its stream id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/conf/path_name.hpp"

namespace {

using namespace velm::conf;

bool Unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '%' || c == '+';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first_end = text.find('\n');
  const std::string_view name = text.substr(0, first_end);

  static const Path kDefaults = Path::WithDefaults();
  PathMap paths;
  for (size_t start = first_end; start != std::string_view::npos && paths.size() < 16;) {
    const size_t end = text.find('\n', start + 1);
    const std::string entry(text.substr(start + 1, end == std::string_view::npos ? end : end - start - 1));
    start = end;
    Path p = kDefaults;
    p.Name = entry;
    if (entry.starts_with("~")) {
      auto re = PathRegexp::Compile(std::string_view(entry).substr(1));
      if (!re) continue;
      p.Regexp = *re;
    } else if (entry == "all" || entry == "all_others") {
      p.Regexp = *PathRegexp::Compile("^.*$");
    }
    paths.insert_or_assign(entry, std::move(p));
  }

  (void)IsValidPathName(name);
  if (auto found = FindPathConf(paths, name)) {
    const auto it = paths.find(found->PathConf->Name);
    if (it == paths.end() || &it->second != found->PathConf) std::abort();
    if (found->PathConf->Name != name) {
      if (found->Matches.empty() || name.find(found->Matches[0]) == std::string_view::npos) std::abort();
    }
  }

  static const Conf kConf = Conf::WithDefaults();
  const std::string url = EdgeSource(kConf, name, text, Duration());
  const size_t id = url.find("&streamid=");
  if (id == std::string::npos) std::abort();
  for (const char c : std::string_view(url).substr(id + 10)) {
    if (!Unreserved(c)) std::abort();
  }
  return 0;
}
