// The decisions of the HLS server's HTTP front that depend on the request
// alone: what a URL path names, where a folder or the cookie check
// redirects, whether a request comes from the CDN, and which session
// secret it carries. The HTTP front (and its tests) call these; nothing
// here touches a socket.
//
//   auto c = ClassifyRequest(req.Path(), req.RawQuery());
//   switch (c.Kind) { case RequestKind::Redirect: ...302 to c.Location...; ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/random.hpp"

namespace velm::servers::hls {

enum class RequestKind {
  None,            // not answered here (the router's 404 follows)
  Script,          // "hls.min.js" of any folder
  MainPlaylist,    // <Dir>/index.m3u8
  StreamPlaylist,  // <Dir>/<File>.m3u8
  Media,           // <Dir>/<File> (.ts, .mp4; ".mp" is read as ".mp4")
  Redirect,        // 302 to Location (a folder without its final "/")
  Folder,          // the player page of Dir
};

struct ClassifiedRequest {
  RequestKind Kind = RequestKind::None;
  std::string Dir{};       // the path name
  std::string File{};      // the file name, for playlists and media
  std::string Location{};  // for Redirect
};

// `url_path` begins with "/"; `raw_query` is without "?".
[[nodiscard]] ClassifiedRequest ClassifyRequest(std::string_view url_path, std::string_view raw_query);

// The query of the cookie-check redirect: "cookieCheck" set to "1", keys
// sorted. Nothing when the query does not parse.
[[nodiscard]] std::optional<std::string> WithCookieCheck(std::string_view raw_query);
// The query without "cookieCheck", keys sorted (the new session's query).
[[nodiscard]] std::optional<std::string> WithoutCookieCheck(std::string_view raw_query);

// Whether the "Authorization" header is "Bearer " and the CDN secret,
// compared in constant time; never with an empty secret.
[[nodiscard]] bool IsCDNRequest(std::string_view authorization, std::string_view cdn_secret);

// The session secret: the first "hlsSession" cookie when there is one,
// else the first "session" query value; nothing unless it is a UUID (a
// cookie that is none is not replaced by the query value).
[[nodiscard]] std::optional<common::UUID> SessionSecret(const std::optional<std::string>& cookie,
                                                        const std::optional<std::string>& query_value);

}  // namespace velm::servers::hls
