// The HTTP or HTTPS face of the WebRTC server: the WHIP and WHEP endpoints
// of every path and their session resources.
//
//   OPTIONS /{path}/whep (or /whip)   authentication, then 204 with the ICE servers as "Link" lines
//   POST /{path}/whip (or /whep)      a new session: 201 with the SDP answer, "ETag", "ID" and "Location"
//   PATCH /{path}/whip/{secret}       trickled candidates: 204; a new ufrag restarts ICE: 200 with the
//                                     answer's fragment and the new ufrag, quoted, as "ETag" (or /whep)
//   DELETE /{path}/whip/{secret}      ends the session: 200 (or /whep)
//   GET, PUT, HEAD /{path}/whip       405 (or /whep)
//   OPTIONS with "Access-Control-Request-Method"   the CORS pre-flight: 204, no authentication
//   GET .../reader.js, .../publisher.js            the browser scripts, no authentication
//   GET /{path}/publish               the publish page (authenticated as publishing)
//   GET /{path}/                      the watch page (authenticated as reading)
//   GET /{anything else}              302 to the same path with a final "/"; "/" and "/favicon.ico": 404
//
// {path} may itself hold "/": /a/b/whep reads the path "a/b". Anything
// else gets the router's 404 "404 page not found". Errors are `APIError`
// bodies; the handlers log nothing themselves.
//
// It keeps no state of its own: sessions belong to the server's actor, and
// a POST waits for its session's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/random.hpp"

namespace velm::protocols::httpp {
class Body;
class Server;
class Router;
class Context;
}  // namespace velm::protocols::httpp

namespace velm::servers::webrtc {

class Server;

// The largest offer a POST, or fragment a PATCH, may carry; larger ones get
// 413.
inline constexpr size_t maxBodySize = 131072;

// How reading a body ended: whole, beyond maxBodySize, or broken off.
enum class bodyFault { none, tooLarge, broken };

struct limitedBody {
  std::string body;
  bodyFault fault = bodyFault::none;
  std::string message;  // why a broken body broke
};

// Reads a whole body of at most maxBodySize bytes; one whose declared
// length (-1: unknown) is larger is refused before any read.
[[nodiscard]] common::Task<limitedBody> readBodyLimited(protocols::httpp::Body& body, int64_t content_length);

// "/", the path name, "/whip" or "/whep", "/", the secret, then "?" and the
// raw query when there is one.
[[nodiscard]] std::string sessionLocation(bool publish, std::string_view path_name, std::string_view raw_query,
                                          const common::UUID& secret);

// The redirect of a page address without its final "/": the path cleaned
// lexically, without any leading "/" or backslash, between two "/", then "?" and the
// raw query when there is one. It never names another host.
[[nodiscard]] std::string trailingSlashLocation(std::string_view path, std::string_view raw_query);

// A session secret in the canonical form, as 32 hexadecimal digits, in
// braces or after "urn:uuid:"; nothing otherwise.
[[nodiscard]] std::optional<common::UUID> parseSecret(std::string_view text);

class httpServer {
 public:
  explicit httpServer(Server& parent);
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Builds the router and opens the listener; fails with the listener's
  // error.
  [[nodiscard]] common::Status initialize();
  // Closes the listener; running requests get up to 2 s to finish.
  void close();
  [[nodiscard]] std::string listenAddress() const;

 private:
  common::Task<void> onRequest(protocols::httpp::Context& ctx);
  common::Task<void> onPage(protocols::httpp::Context& ctx, const std::string& path_name, bool publish);
  common::Task<void> onOptions(protocols::httpp::Context& ctx, const std::string& path_name, bool publish);
  common::Task<void> onPost(protocols::httpp::Context& ctx, const std::string& path_name, bool publish);
  common::Task<void> onPatch(protocols::httpp::Context& ctx, const std::string& raw_secret);
  common::Task<void> onDelete(protocols::httpp::Context& ctx, const std::string& raw_secret);
  // Whether the request may go on: false once it was answered (401, 500).
  common::Task<bool> checkAuthOutsideSession(protocols::httpp::Context& ctx, const std::string& path_name,
                                             bool publish);

  Server& parent_;
  std::unique_ptr<protocols::httpp::Router> router_;
  std::unique_ptr<protocols::httpp::Server> inner_;
};

}  // namespace velm::servers::webrtc
