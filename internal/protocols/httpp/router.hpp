// The small request router that the HTTP components share: routes by method
// and path pattern, path parameters, groups with a common prefix,
// middleware, and the client address behind trusted proxies.
//
//   httpp::Router r;
//   r.SetTrustedProxies(conf.APITrustedProxies);
//   r.Use(logRequests);                                  // every route
//   auto v3 = r.Group("/v3");
//   v3.GET("/paths/get/*name", getPath);                 // ctx.Param("name") == "cam/1"
//   v3.POST("/config/paths/add/:name", addPath);
//   server.Handler = r.AsHandler();
//
// Patterns are segments separated by "/": a literal, ":name" (one segment)
// or, last, "*name" (the rest of the path, without the leading "/").
// Literal segments win over parameters, parameters over the rest. A request
// that fits no route gets 404 "404 page not found" (or the NoRoute
// handlers).
//
// Handlers and middleware share one signature: a middleware calls
// `co_await ctx.Next()` to run what follows it, or answers and calls
// `ctx.Abort()`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/ip_network.hpp"
#include "internal/protocols/httpp/httpp.hpp"

namespace velm::protocols::httpp {

class Context;
using HandlerFunc = std::function<common::Task<void>(Context&)>;

class Context {
 public:
  Context(ResponseWriter& w, Request& r) : Writer(w), Req(r) {}

  ResponseWriter& Writer;
  Request& Req;

  // The value of a ":name" or "*name" segment; "" when the route has none.
  [[nodiscard]] std::string Param(std::string_view name) const;
  // The client's IP: behind a trusted proxy, the right-most address of
  // "X-Forwarded-For" that is not a trusted proxy itself, else "X-Real-IP";
  // otherwise (or when neither is a valid address) the TCP peer's.
  [[nodiscard]] std::string ClientIP() const;

  // Runs the handlers after the current one.
  common::Task<void> Next();
  // Skips the handlers after the current one.
  void Abort();
  [[nodiscard]] bool IsAborted() const;

 private:
  friend class Router;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  size_t index_ = 0;
  std::vector<std::pair<std::string, std::string>> params_;
  const conf::IPNetworks* trusted_ = nullptr;
};

// The client's address for logs and records: ClientIP, ":" and the TCP
// peer's port ("" when there is none); an IPv6 address in brackets.
[[nodiscard]] std::string RemoteAddr(const Context& ctx);

class Router;

class RouterGroup {
 public:
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view prefix);
  void Handle(std::string method, std::string_view pattern, HandlerFunc handler);
  void GET(std::string_view pattern, HandlerFunc h) { Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, HandlerFunc h) { Handle("POST", pattern, std::move(h)); }
  void PATCH(std::string_view pattern, HandlerFunc h) { Handle("PATCH", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, HandlerFunc h) { Handle("DELETE", pattern, std::move(h)); }
  void OPTIONS(std::string_view pattern, HandlerFunc h) { Handle("OPTIONS", pattern, std::move(h)); }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string prefix, std::vector<HandlerFunc> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  Router* router_;  // not owned
  std::string prefix_;
  std::vector<HandlerFunc> middleware_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void SetTrustedProxies(conf::IPNetworks proxies);
  // Middleware of every route added afterwards, and of NoRoute.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view prefix);
  void Handle(std::string method, std::string_view pattern, HandlerFunc handler);
  void GET(std::string_view pattern, HandlerFunc h) { Handle("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, HandlerFunc h) { Handle("POST", pattern, std::move(h)); }
  void OPTIONS(std::string_view pattern, HandlerFunc h) { Handle("OPTIONS", pattern, std::move(h)); }
  // What answers requests that fit no route.
  void NoRoute(HandlerFunc handler);

  // Serves one request. The router must outlive the server.
  common::Task<void> ServeHTTP(ResponseWriter& w, Request& r);
  [[nodiscard]] httpp::Handler AsHandler();

 private:
  friend class RouterGroup;
  struct Route;
  void Add(std::string method, std::string pattern, std::vector<HandlerFunc> chain);

  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<HandlerFunc> middleware_;
  std::vector<HandlerFunc> no_route_;
  conf::IPNetworks trusted_;
};

}  // namespace velm::protocols::httpp
