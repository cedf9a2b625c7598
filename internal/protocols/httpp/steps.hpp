// The two steps that every HTTP service of the server (playback, control
// API, metrics, profiler) runs before its routes:
//
//   router.Use(httpp::PreflightStep("OPTIONS, GET", "Authorization"));
//   router.GET("/list", [this](httpp::Context& ctx) -> common::Task<void> {
//     if (!co_await httpp::AuthenticateStep(ctx, authenticate, "playback", name, log)) co_return;
//     ...
//   });
//
// A cross-origin pre-flight ("OPTIONS" with a non-empty
// "Access-Control-Request-Method") is answered 204 with the allowed methods
// and headers, without authentication. The authentication step asks the
// authentication manager; a refusal is answered 401 with the error object
// {"status":"error","error":"authentication error"}: at once with a Basic
// challenge when the client offered no credentials, otherwise after a
// warning line and a random wait below 4 s.
#pragma once

#include <functional>
#include <string>

#include "internal/auth/manager.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/router.hpp"

namespace velm::protocols::httpp {

// The realm of the Basic challenge.
inline constexpr std::string_view kAuthRealm = "relaynox";

// What a service asks of the authentication manager (`auth::Manager::
// Authenticate` in the program, a stand-in in tests).
using Authenticator = std::function<common::Task<auth::Result>(auth::Request)>;

// Middleware answering pre-flights with the given "Access-Control-Allow-
// Methods" and "Access-Control-Allow-Headers" values.
[[nodiscard]] HandlerFunc PreflightStep(std::string allow_methods, std::string allow_headers);

// Authenticates the request for `action` on `path` (empty for actions
// without a path) with the credentials it carries, the raw query and the
// client's address as the router resolves it. True when allowed; otherwise
// the request has been answered 401 and aborted. Refusals that are not a
// request for credentials go to `log` under "[conn <client address>]".
common::Task<bool> AuthenticateStep(Context& ctx, const Authenticator& authenticate, conf::AuthAction action,
                                    std::string path, logger::Writer& log);

// The same with a given wait for refusals of offered credentials (tests).
common::Task<bool> AuthenticateStep(Context& ctx, const Authenticator& authenticate, conf::AuthAction action,
                                    std::string path, logger::Writer& log, std::chrono::nanoseconds delay);

}  // namespace velm::protocols::httpp
