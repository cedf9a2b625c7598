// Runs authentication checks through one authentication manager, as the
// path manager and the HTTP services do.
//
//   auth_check < script.json
//
// The script is a JSON object: "manager" holds the authentication settings
// under their configuration keys ("authMethod", "authInternalUsers",
// "authHTTPAddress", "authHTTPFingerprint", "authHTTPExclude", "authJWTJWKS",
// "authJWTJWKSFingerprint", "authJWTClaimKey", "authJWTExclude",
// "authJWTInHTTPQuery", "authJWTIssuer", "authJWTAudience", "readTimeout"),
// and "steps" is a list of requests ({"action", "path", "query", "protocol",
// "id", "userAgent", "user", "pass", "token", "ip", "ask"}, all optional)
// or {"refresh": true} (RefreshJWTJWKS). For each request it prints one
// line: "ok <user>" or "err <ask credentials 0|1> <message>".
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "common/runtime.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace e2e_tools::auth_check {

namespace {

namespace asio = common::asio;
using velm::conf::jsonwrapper::JSON;

template <typename T>
void Setting(const JSON& manager, const char* key, T& dst) {
  const auto it = manager.find(key);
  if (it == manager.end()) return;
  if (auto st = velm::conf::jsonwrapper::DecodeValue(*it, dst); !st) {
    std::fprintf(stderr, "ERR: %s: %s\n", key, st.error().String().c_str());
    std::exit(2);
  }
}

std::string Text(const JSON& step, const char* key) {
  const auto it = step.find(key);
  return it != step.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int Main(int, char**) {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto script = velm::conf::jsonwrapper::Parse(input);
  if (!script || !script->is_object()) {
    std::fputs("ERR: the script is not a JSON object\n", stderr);
    return 2;
  }
  const JSON& settings = (*script)["manager"];
  velm::auth::Manager m;
  Setting(settings, "authMethod", m.Method);
  Setting(settings, "authInternalUsers", m.InternalUsers);
  Setting(settings, "authHTTPAddress", m.HTTPAddress);
  Setting(settings, "authHTTPFingerprint", m.HTTPFingerprint);
  Setting(settings, "authHTTPExclude", m.HTTPExclude);
  Setting(settings, "authJWTJWKS", m.JWTJWKS);
  Setting(settings, "authJWTJWKSFingerprint", m.JWTJWKSFingerprint);
  Setting(settings, "authJWTClaimKey", m.JWTClaimKey);
  Setting(settings, "authJWTExclude", m.JWTExclude);
  Setting(settings, "authJWTInHTTPQuery", m.JWTInHTTPQuery);
  Setting(settings, "authJWTIssuer", m.JWTIssuer);
  Setting(settings, "authJWTAudience", m.JWTAudience);
  m.ReadTimeout = std::chrono::seconds(10);
  Setting(settings, "readTimeout", m.ReadTimeout);

  common::Runtime rt(1);
  for (const auto& step : (*script)["steps"]) {
    if (step.contains("refresh")) {
      m.RefreshJWTJWKS();
      continue;
    }
    velm::auth::Request req;
    req.Action = Text(step, "action");
    req.Path = Text(step, "path");
    req.Query = Text(step, "query");
    req.Protocol = Text(step, "protocol");
    if (const auto id = Text(step, "id"); !id.empty()) req.ID = *common::UUID::Parse(id);
    req.UserAgent = Text(step, "userAgent");
    req.Credentials = std::make_shared<const velm::auth::Credentials>(
        velm::auth::Credentials{Text(step, "user"), Text(step, "pass"), Text(step, "token")});
    req.IP = velm::conf::ParseIP(step.contains("ip") ? Text(step, "ip") : "127.0.0.1");
    req.EnableAskCredentials = step.value("ask", false);

    const auto res = asio::co_spawn(rt.MakeStrand(), m.Authenticate(std::move(req)), asio::use_future).get();
    if (res) {
      std::printf("ok %s\n", res->c_str());
    } else {
      std::printf("err %d %s\n", res.error().AskCredentials ? 1 : 0, res.error().String().c_str());
    }
    std::fflush(stdout);
  }
  rt.Stop();
  return 0;
}

}  // namespace e2e_tools::auth_check
