/*
 * Decides whether a page request may go on, and builds the redirect targets and error answers
 * around that decision. CheckAuthOutsideSession asks the path manager and, on a refusal, offers
 * the error to WriteAuthError first; what that declines goes to WriteError, so a refused request
 * is answered once. RedirectLocation has CleanSlashPath resolve the dots before it strips the
 * leading slashes. No state is kept between calls.
 */
#include "internal/servers/pages/pages.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/api_servers.hpp"
#include "platform/ip_address.hpp"

namespace velm::servers::pages {

namespace httpp = protocols::httpp;

std::string CleanSlashPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The bound is inclusive: an empty path or a trailing slash yields one last empty element, which
  // is skipped, and pos then passes the size.
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view el = p.substr(pos, end - pos);
    if (el.empty() || el == ".") {
      // skipped
    } else if (el == "..") {
      // A ".." cancels the element before it, but not a ".." that was kept: "a/../.." drops "a",
      // then keeps the second "..". A rooted path drops the surplus instead.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    pos = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string RedirectLocation(std::string_view url_path, std::string_view query, bool trailing_slash) {
  std::string p = CleanSlashPath(url_path);
  // Cleaning treats a backslash as an ordinary character, yet browsers read "/\host" like
  // "//host", so both are stripped here.
  size_t i = 0;
  while (i < p.size() && (p[i] == '/' || p[i] == '\\')) ++i;
  std::string loc = "/";
  loc.append(p, i);
  if (trailing_slash) loc += '/';
  if (!query.empty()) {
    loc += '?';
    loc += query;
  }
  return loc;
}

common::Task<void> WriteError(httpp::ResponseWriter& w, int status, std::string_view message) {
  const std::string body = conf::jsonwrapper::Dump(defs::APIError{.Error = std::string(message)}.MarshalJSON());
  (void)co_await w.Respond(status, "application/json; charset=utf-8", body);
}

common::Task<bool> WriteAuthError(httpp::ResponseWriter& w, const common::Error& err) {
  if (!err.Is(core::ErrAskCredentials) && !err.Is(core::ErrAuthenticationFailed)) co_return false;
  // Set before WriteError, which sends the response.
  if (err.Is(core::ErrAskCredentials)) w.Header().Set("WWW-Authenticate", "Basic realm=\"relaynox\"");
  co_await WriteError(w, 401, "authentication error");
  co_return true;
}

common::Task<bool> CheckAuthOutsideSession(httpp::Context& ctx, defs::ServerPathManager& path_manager,
                                           logger::Writer& log, PageAccess access) {
  httpp::Request& r = ctx.Req;
  logger::InlineWriter conn_log(&log, "[conn " + httpp::RemoteAddr(ctx) + "]");
  defs::PathFindPathConfReq req;
  // The request points at conn_log, which lives in this coroutine's frame while FindPathConf is
  // awaited.
  req.Author = &conn_log;
  req.AccessRequest.Name = std::move(access.PathName);
  req.AccessRequest.Query = r.URL.RawQuery;
  req.AccessRequest.Publish = access.Publish;
  req.AccessRequest.Proto = std::string(access.Proto);
  req.AccessRequest.Credentials = std::make_shared<const auth::Credentials>(httpp::Credentials(r));
  req.AccessRequest.IP = platform::ParseIPAddress(ctx.ClientIP());
  req.AccessRequest.EnableAskCredentials = true;
  auto res = co_await path_manager.FindPathConf(std::move(req));
  if (res) co_return true;
  if (!co_await WriteAuthError(ctx.Writer, res.error())) {
    // A path name that breaks the rules is the request's fault.
    const int status = res.error().Is(conf::ErrInvalidPathName) ? 400 : 500;
    co_await WriteError(ctx.Writer, status, res.error().Message());
  }
  co_return false;
}

}  // namespace velm::servers::pages
