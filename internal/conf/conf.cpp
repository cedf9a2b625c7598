#include "internal/conf/conf.hpp"

#include "common/format.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/decrypt/decrypt.hpp"
#include "internal/conf/golive.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"
#include "platform/file.hpp"

namespace velm::conf {
namespace {

// A configuration file larger than this is refused rather than read whole.
constexpr size_t kMaxFileSize = 64 << 20;

common::Result<std::string> ReadFile(const std::string& path) { return platform::ReadFile(path, kMaxFileSize); }

// The shortest lexically equal form of a slash-separated path: "." and empty
// segments dropped, ".." taking back the segment before it ("." for nothing).
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out += segments[i];
  }
  if (out.empty()) out = ".";
  return out;
}

// Chooses, reads, deciphers and decodes the configuration file onto c (which
// holds the defaults); returns the path read, empty when none was.
common::Result<std::string> loadFromFile(Conf& c, std::string_view path, std::span<const std::string> default_names,
                                         const env::Table& env) {
  std::string chosen(path);
  if (chosen.empty()) {
    for (const std::string& name : default_names) {
      if (platform::Exists(name)) {
        chosen = name;
        break;
      }
    }
    if (chosen.empty()) return std::string();
  }

  auto content = ReadFile(chosen);
  if (!content) return common::Fail(content.error());

  // RTSP_CONFKEY opens the outer layer, RLX_CONFKEY the inner one.
  for (const char* var : {"RTSP_CONFKEY", "RLX_CONFKEY"}) {
    const auto key = env.find(var);
    if (key == env.end()) continue;
    auto plain = decrypt::Decrypt(key->second, common::AsBytes(*content));
    if (!plain) return common::Fail(plain.error());
    content->assign(plain->begin(), plain->end());
  }

  if (auto st = yamlwrapper::Unmarshal(*content, c); !st) return common::Fail(st.error());
  return chosen;
}

}  // namespace

common::Result<std::pair<Conf, std::string>> LoadWithEnv(std::string_view path,
                                                         std::span<const std::string> default_names,
                                                         const WarnFunc& warn, const env::Table& env,
                                                         const FileChecks* checks) {
  Conf c;
  c.SetDefaults();

  auto read = loadFromFile(c, path, default_names, env);
  if (!read) return common::Fail(read.error());

  for (const char* prefix : {"RTSP", "RLX"}) {
    if (auto st = env::LoadWithEnv(env, prefix, c); !st) return common::Fail(st.error());
  }

  // Lists are never absent in this representation (an unset list is an
  // empty one), so nothing needs filling before validation.
  ApplyBuiltinGoLive(c, BuiltinGoLive());

  if (auto st = c.Validate(warn, checks); !st) return common::Fail(st.error());
  return std::pair{std::move(c), std::move(*read)};
}

common::Result<std::pair<Conf, std::string>> Load(std::string_view path, std::span<const std::string> default_names,
                                                  const WarnFunc& warn, const FileChecks* checks) {
  return LoadWithEnv(path, default_names, warn, env::ReadEnvironment(), checks);
}

std::vector<std::string> SortedKeys(const OptionalPathMap& paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const auto& [name, entry] : paths) keys.push_back(name);  // a std::map keeps byte order
  return keys;
}

bool AnyPathHasDeprecatedCredentials(const std::optional<OptionalPathMap>& paths, const Path& path_defaults) {
  auto sets = [](const auto& p) {
    return p.PublishUser.has_value() || p.PublishPass.has_value() || p.PublishIPs.has_value() ||
           p.ReadUser.has_value() || p.ReadPass.has_value() || p.ReadIPs.has_value();
  };
  if (sets(path_defaults)) return true;
  if (!paths) return false;
  for (const auto& [name, entry] : *paths) {
    if (sets(entry.Values)) return true;
  }
  return false;
}

std::string RecordPathIn(std::string_view folder, std::string_view pattern) {
  std::string slashed(folder);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // A UNC folder (//server/share) keeps its two leading slashes, which
  // cleaning would merge.
  const bool unc = slashed.starts_with("//") && !slashed.starts_with("///");
  std::string out = unc ? "/" + CleanPath(std::string_view(slashed).substr(1)) : CleanPath(slashed);
  while (out.ends_with('/')) out.pop_back();
  out += '/';
  const size_t at = pattern.find("%path");
  out += at == std::string_view::npos ? std::string_view("%path/%Y-%m-%d_%H-%M-%S-%f") : pattern.substr(at);
  return out;
}

}  // namespace velm::conf
