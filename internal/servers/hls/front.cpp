/*
 * Decides from the text of a request alone what it asks for and which credentials it carries.
 * ClassifyRequest sorts a path by its ending, and the order of its tests matters, since whatever
 * no earlier test claims becomes a redirect or a folder. The query helpers prepare the cookie
 * check, and the last two functions read the CDN's header and the session secret.
 */
#include "internal/servers/hls/front.hpp"

#include "common/url.hpp"
#include "internal/servers/pages/pages.hpp"

namespace velm::servers::hls {

namespace {

// The last element (trailing slashes dropped) and the cleaned folder part.
std::pair<std::string, std::string> Split(std::string_view p) {
  // For "cam/a/index.m3u8" the folder is "cam/a" and the file "index.m3u8". Without a slash the
  // folder is ".".
  std::string_view f = p;
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : pages::CleanSlashPath(p.substr(0, slash));
  const size_t fs = f.rfind('/');
  return {std::move(dir), std::string(fs == std::string_view::npos ? f : f.substr(fs + 1))};
}

}  // namespace

ClassifiedRequest ClassifyRequest(std::string_view url_path, std::string_view raw_query) {
  ClassifiedRequest c;
  // Drops the leading slash. An empty path is kept as it is, because substr(1) would throw on it.
  const std::string_view p = url_path.empty() ? url_path : url_path.substr(1);
  if (p.ends_with("/hls.min.js")) {
    c.Kind = RequestKind::Script;
    return c;
  }
  if (p.empty() || p == "favicon.ico" || p.ends_with("/hls.min.js.map")) return c;
  if (p.ends_with(".m3u8")) {
    auto [dir, file] = Split(p);
    c.Kind = file == "index.m3u8" ? RequestKind::MainPlaylist : RequestKind::StreamPlaylist;
    c.Dir = std::move(dir);
    c.File = std::move(file);
    return c;
  }
  if (p.ends_with(".ts") || p.ends_with(".mp4") || p.ends_with(".mp")) {
    auto [dir, file] = Split(p);
    // "seg.mp" becomes "seg.mp4", so later code sees one spelling.
    if (file.ends_with(".mp")) file += "4";
    c.Kind = RequestKind::Media;
    c.Dir = std::move(dir);
    c.File = std::move(file);
    return c;
  }
  if (!p.ends_with('/')) {
    c.Kind = RequestKind::Redirect;
    c.Location = pages::RedirectLocation(url_path, raw_query, true);
    return c;
  }
  c.Kind = RequestKind::Folder;
  c.Dir = std::string(p.substr(0, p.size() - 1));
  return c;
}

std::optional<std::string> WithCookieCheck(std::string_view raw_query) {
  auto q = common::ParseQuery(raw_query);
  if (!q) return std::nullopt;
  // Removes every earlier value before adding one, so repeated redirects do not lengthen the
  // query: "a=1&cookieCheck=0" becomes "a=1&cookieCheck=1".
  std::erase_if(*q, [](const auto& kv) { return kv.first == "cookieCheck"; });
  q->emplace_back("cookieCheck", "1");
  return common::EncodeQuery(std::move(*q));
}

std::optional<std::string> WithoutCookieCheck(std::string_view raw_query) {
  auto q = common::ParseQuery(raw_query);
  if (!q) return std::nullopt;
  std::erase_if(*q, [](const auto& kv) { return kv.first == "cookieCheck"; });
  return common::EncodeQuery(std::move(*q));
}

bool IsCDNRequest(std::string_view authorization, std::string_view cdn_secret) {
  // Without this, a bare "Bearer " would match an empty secret.
  if (cdn_secret.empty()) return false;
  const std::string expected = "Bearer " + std::string(cdn_secret);
  // Every byte of the expected text is compared, whatever the header holds.
  unsigned diff = authorization.size() == expected.size() ? 0U : 1U;
  // Runs over the expected length even when the sizes differ, with 0 for bytes the header lacks.
  // The size test has already set diff by then, so a longer header with the right beginning still
  // fails.
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char a = i < authorization.size() ? static_cast<unsigned char>(authorization[i]) : 0;
    diff |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::optional<common::UUID> SessionSecret(const std::optional<std::string>& cookie,
                                          const std::optional<std::string>& query_value) {
  const std::optional<std::string>& text = cookie ? cookie : query_value;
  if (!text) return std::nullopt;
  auto id = common::UUID::Parse(*text);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace velm::servers::hls
