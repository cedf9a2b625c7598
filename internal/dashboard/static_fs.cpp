#include "internal/dashboard/static_fs.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace velm::dashboard {

StaticFS StaticFS::Embedded() { return StaticFS(detail::EmbeddedFiles(), ""); }

common::Result<StaticFS> StaticFS::Sub(std::string_view dir) const {
  const std::string prefix = prefix_ + std::string(dir) + "/";
  const auto first = std::lower_bound(files_.begin(), files_.end(), prefix,
                                      [](const StaticFile& f, const std::string& p) { return f.Name < p; });
  auto last = first;
  while (last != files_.end() && last->Name.starts_with(prefix)) ++last;
  if (dir.empty() || first == last) return common::Fail(common::Sprintf("sub %s: file does not exist", dir));
  return StaticFS(std::span<const StaticFile>(first, last), prefix);
}

common::Result<StaticFile> StaticFS::Open(std::string_view name) const {
  const std::string full = prefix_ + std::string(name);
  const auto it = std::lower_bound(files_.begin(), files_.end(), full,
                                   [](const StaticFile& f, const std::string& n) { return f.Name < n; });
  if (name.empty() || it == files_.end() || it->Name != full) {
    return common::Fail(common::Sprintf("open %s: file does not exist", name));
  }
  StaticFile f = *it;
  f.Name.remove_prefix(prefix_.size());
  return f;
}

std::vector<StaticFile> StaticFS::Files() const {
  std::vector<StaticFile> out(files_.begin(), files_.end());
  for (auto& f : out) f.Name.remove_prefix(prefix_.size());
  return out;
}

std::string_view RequestOriginWord() { return detail::EmbeddedOriginWord(); }

}  // namespace velm::dashboard
