#include "internal/conf/conf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "internal/conf/decrypt/decrypt.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace velm::conf {
namespace {

// A configuration file larger than this is refused rather than read whole.
constexpr size_t kMaxFileSize = 64 << 20;

// The system's text of an errno value, lower-cased like the other messages.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

common::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Fail(common::Sprintf("open %s: %s", path, ErrnoText(errno)));
  std::string content;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return common::Fail(common::Sprintf("read %s: %s", path, ErrnoText(err)));
    }
    if (n == 0) break;
    if (content.size() + static_cast<size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return common::Fail(common::Sprintf("read %s: file is larger than %d bytes", path, kMaxFileSize));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Chooses, reads, deciphers and decodes the configuration file onto c (which
// holds the defaults); returns the path read, empty when none was.
common::Result<std::string> loadFromFile(Conf& c, std::string_view path, std::span<const std::string> default_names,
                                         const env::Table& env) {
  std::string chosen(path);
  if (chosen.empty()) {
    for (const std::string& name : default_names) {
      if (Exists(name)) {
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
                                                         logger::Writer* l, const env::Table& env) {
  Conf c;
  c.SetDefaults();

  auto read = loadFromFile(c, path, default_names, env);
  if (!read) return common::Fail(read.error());

  for (const char* prefix : {"RTSP", "RLX"}) {
    if (auto st = env::LoadWithEnv(env, prefix, c); !st) return common::Fail(st.error());
  }

  // Lists are never absent in this representation (an unset list is an
  // empty one), so nothing needs filling before validation. The built-in Go
  // Live server of the Go Live step is not part of this build.

  if (auto st = c.Validate(l); !st) return common::Fail(st.error());
  return std::pair{std::move(c), std::move(*read)};
}

common::Result<std::pair<Conf, std::string>> Load(std::string_view path, std::span<const std::string> default_names,
                                                  logger::Writer* l) {
  return LoadWithEnv(path, default_names, l, env::ReadEnvironment());
}

conf::Global Conf::Global() const {
  conf::Global g;
  CopyConfFields(g.Values, *this);
  return g;
}

jsonwrapper::JSON Global::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

common::Status OptionalGlobal::UnmarshalJSON(const jsonwrapper::JSON& value) {
  OptionalGlobalValues values;
  if (auto st = jsonwrapper::DecodeValue(value, values); !st) return st;
  Values = std::move(values);
  return common::Ok();
}

jsonwrapper::JSON OptionalGlobal::MarshalJSON() const { return jsonwrapper::ToJSON(Values); }

}  // namespace velm::conf
