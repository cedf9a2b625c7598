// What the servers that serve browser pages share (the HLS player, the
// Media over QUIC read and publish pages): the access check that a page
// asks before it is served, the folder redirect that never leaves the
// server, and the JSON error answer.
//
//   if (!co_await pages::CheckAuthOutsideSession(ctx, *PathManager, *this,
//                                                {.Proto = "moq", .PathName = name, .Publish = true})) co_return;
//   ... serve the page ...
//   w.Header().Set("Location", pages::RedirectLocation(r.URL.Path, r.URL.RawQuery, true));
#pragma once

#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/router.hpp"

namespace velm::servers::pages {

// A slash-separated path cleaned: repeated slashes, "." and ".." elements
// resolved, no trailing slash; "." for an empty result ("/" when rooted).
[[nodiscard]] std::string CleanSlashPath(std::string_view p);

// "/", the cleaned URL path with every leading "/" and "\" removed, a "/"
// when `trailing_slash`, then "?" and the query when there is one: /a//b/../c
// gives /a/c/, //evil gives /evil/ (never another host).
[[nodiscard]] std::string RedirectLocation(std::string_view url_path, std::string_view query, bool trailing_slash);

// Answers `status` with {"status":"error","error":message}.
common::Task<void> WriteError(protocols::httpp::ResponseWriter& w, int status, std::string_view message);

// A refused authentication answered: 401 {"status":"error","error":
// "authentication error"}, with the Basic challenge when the check asks for
// credentials. False (nothing answered) for any other error.
common::Task<bool> WriteAuthError(protocols::httpp::ResponseWriter& w, const common::Error& err);

struct PageAccess {
  // The protocol the path's rules see ("hls", "moq").
  std::string_view Proto;
  std::string PathName;
  bool Publish = false;
};

// Asks the path manager whether the request may read (or publish) the path,
// with the credentials of the request, its raw query and the client address
// as the router resolves it; refusals are logged through `log` behind
// "[conn <client address>:<port>] ". True when allowed; otherwise the
// request has been answered: 401 as WriteAuthError, 400 for a path name
// that breaks the rules, 500 with the error's text for anything else.
common::Task<bool> CheckAuthOutsideSession(protocols::httpp::Context& ctx, defs::ServerPathManager& path_manager,
                                           logger::Writer& log, PageAccess access);

}  // namespace velm::servers::pages
