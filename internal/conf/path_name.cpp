/*
 * Decides which configured path entry serves a requested name, and builds the SRT address for
 * pulling a path from the edge. The lookup tries the exact key before checking the name's form, so
 * a key that is itself an expression can still be found by its own text. The address builder
 * neither validates the name nor consults the lookup; it relies on escaping instead.
 */
#include "internal/conf/path_name.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace velm::conf {
namespace {

bool IsNameByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '/' || c == '.';
}

// A query value encoded as in a form: unreserved bytes as they are, a blank
// as "+", every other byte as "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // index outside kHex. For ":" (0x3A) the two halves are 3 and 10, giving "%3A".
    const auto b = static_cast<unsigned char>(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
  return out;
}

}  // namespace

common::Status IsValidPathName(std::string_view name) {
  if (name.empty()) return common::Fail("cannot be empty");
  if (name.front() == '/') return common::Fail("can't begin with a slash");
  if (name.back() == '/') return common::Fail("can't end with a slash");
  if (!std::all_of(name.begin(), name.end(), IsNameByte)) {
    return common::Fail("can contain only alphanumeric characters, underscore, dot, minus, slash");
  }
  size_t start = 0;
  // Visits each segment, including the last, which ends at the end of the name. For "a/b" start
  // takes 0 and 2, then 4, which exceeds the size 3 and ends the loop.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") return common::Fail("can't contain dot path segments");
    start = end + 1;
  }
  return common::Ok();
}

common::Result<FoundPathConf> FindPathConf(const PathMap& paths, std::string_view name) {
  if (const auto it = paths.find(name); it != paths.end()) return FoundPathConf{&it->second, {}};

  if (auto st = IsValidPathName(name); !st) {
    return common::Fail(
        common::Error(ErrInvalidPathName, common::Sprintf("invalid path name: %s (%s)", st.error().Message(), name)));
  }

  std::vector<const Path*> candidates;
  for (const auto& [key, p] : paths) {
    if (p.Regexp) candidates.push_back(&p);
  }
  // "~" sorts after "a" in byte order, so without the first comparison "all" would come before
  // every expression and hide it.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Path* a, const Path* b) {
    const bool a_all = IsAllName(a->Name);
    const bool b_all = IsAllName(b->Name);
    if (a_all != b_all) return b_all;
    return a->Name < b->Name;
  });
  for (const Path* p : candidates) {
    if (auto matches = p->Regexp.Match(name)) return FoundPathConf{p, std::move(*matches)};
  }
  return common::Fail(common::Sprintf("path '%s' is not configured", name));
}

std::string EdgeSource(const Conf& c, std::string_view path_name, std::string_view password, Duration buffer) {
  std::string path_part(path_name);
  // The prefix must be in place before the stream id is built, so that its slashes are escaped
  // with the rest.
  if (c.VELM && c.EdgeAddress == ServiceHost()) path_part = "org/" + c.VELM->Org + "/" + path_part;

  std::string stream_id = "read:" + path_part + ":central:";
  stream_id += password;

  const Duration latency = std::max(c.EdgeLatency, buffer);
  const int64_t latency_ms = latency.Nanoseconds().count() / 1'000'000;

  std::string address = c.EdgeAddress;
  // Without the brackets the colons of an IPv6 address would run into the port.
  if (address.find(':') != std::string::npos) address = "[" + address + "]";

  return common::Sprintf("srt://%s:%d?latency=%d&streamid=%s", address, c.EdgeSRTPort, latency_ms,
                         QueryEscape(stream_id));
}

}  // namespace velm::conf
