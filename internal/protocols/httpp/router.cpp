/*
 * Registers handlers as flat chains and picks one chain per request. Registration joins prefix and
 * pattern, splits the result into segments and stores it with a copy of the middleware known at
 * that moment, so Use has to come before the routes it should cover. Serving splits the request
 * path the same way, ranks the routes with an equal method and gives the best one's chain to a
 * Context. The Context walks that chain by one index, which Next advances and Abort moves to the
 * end.
 */
#include "internal/protocols/httpp/router.hpp"

#include <algorithm>

#include "internal/netconn/conn.hpp"
#include "platform/ip_address.hpp"

namespace velm::protocols::httpp {

namespace {

// Empty pieces are kept, so the result has at least one element: "/" gives one empty segment,
// "/a/" gives "a" and "". Patterns and request paths both pass through here, which makes "/a" and
// "/a/" different routes.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

// Drops one trailing slash of `a` and adds one only if `b` lacks it: "/v3/" and "paths" give
// "/v3/paths". An empty `b` leaves `a` as it is.
std::string JoinPaths(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (b.front() != '/') out += '/';
  out += b;
  return out;
}

// An address text as 4 or 16 bytes; empty when it is not one.
common::Bytes ParseIP(std::string_view text) { return platform::ParseIPAddress(text); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "ip:port" or "[ip]:port".
std::pair<std::string, std::string> SplitAddr(std::string_view addr) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(addr.substr(colon + 1))};
}

}  // namespace

struct Router::Route {
  std::string method;
  std::vector<std::string> segments;
  std::vector<HandlerFunc> chain;

  // The match's rank (higher wins) and parameters; -1 when it does not fit.
  int Match(const std::vector<std::string>& path, std::vector<std::pair<std::string, std::string>>& params) const {
    params.clear();
    int score = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& seg = segments[i];
      if (!seg.empty() && seg.front() == '*') {
        std::string rest;
        for (size_t j = i; j < path.size(); ++j) rest += (j > i ? "/" : "") + path[j];
        params.emplace_back(seg.substr(1), rest);
        return score;
      }
      if (i >= path.size()) return -1;
      if (!seg.empty() && seg.front() == ':') {
        if (path[i].empty()) return -1;
        params.emplace_back(seg.substr(1), path[i]);
        score += 2;
      } else if (seg == path[i]) {
        score += 3;
      } else {
        return -1;
      }
    }
    return path.size() == segments.size() ? score + 1 : -1;
  }
};

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string Context::ClientIP() const {
  const auto [peer, port] = SplitAddr(Req.RemoteAddr);
  const common::Bytes peer_ip = ParseIP(peer);
  if (trusted_ != nullptr && !peer_ip.empty() && trusted_->Contains(peer_ip)) {
    // X-Forwarded-For lists the hops in order: the right-most address that
    // is not a trusted proxy is the client (an invalid entry ends the scan).
    const std::string forwarded = Req.Header.Get("X-Forwarded-For");
    if (!forwarded.empty()) {
      std::vector<std::string_view> items;
      std::string_view rest = forwarded;
      while (true) {
        const size_t comma = rest.find(',');
        items.push_back(Trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
      }
      // Walks from the nearest hop outwards. With "a, b, c" and only c trusted, c is passed over
      // and b is returned; if all are trusted, the left-most entry is.
      for (size_t i = items.size(); i-- > 0;) {
        const common::Bytes ip = ParseIP(items[i]);
        if (ip.empty()) break;
        if (i == 0 || !trusted_->Contains(ip)) return std::string(items[i]);
      }
    }
    const std::string real = std::string(Trim(Req.Header.Get("X-Real-IP")));
    if (!ParseIP(real).empty()) return real;
  }
  return peer;
}

// The index lives in the Context, so when a middleware calls Next, the nested loop uses up the
// chain and the outer loop finds nothing left to run.
common::Task<void> Context::Next() {
  while (chain_ != nullptr && ++index_ < chain_->size()) co_await (*chain_)[index_](*this);
}

void Context::Abort() { index_ = chain_ != nullptr ? chain_->size() : 0; }

bool Context::IsAborted() const { return chain_ != nullptr && index_ >= chain_->size(); }

std::string RemoteAddr(const Context& ctx) {
  const std::string ip = ctx.ClientIP();
  const std::string port = SplitAddr(ctx.Req.RemoteAddr).second;
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

void RouterGroup::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

// Takes a copy of this group's middleware, so a later Use on the parent does not reach the new
// group. The router's own is left out because Handle puts it in front.
RouterGroup RouterGroup::Group(std::string_view prefix) {
  return RouterGroup(router_, JoinPaths(prefix_, prefix), middleware_);
}

void RouterGroup::Handle(std::string method, std::string_view pattern, HandlerFunc handler) {
  std::vector<HandlerFunc> chain = router_->middleware_;
  chain.insert(chain.end(), middleware_.begin(), middleware_.end());
  chain.push_back(std::move(handler));
  router_->Add(std::move(method), JoinPaths(prefix_, pattern), std::move(chain));
}

// Defined here because destroying `routes_` needs the complete Route type, which the header only
// declares.
Router::Router() = default;
Router::~Router() = default;

void Router::SetTrustedProxies(conf::IPNetworks proxies) { trusted_ = std::move(proxies); }

void Router::Use(HandlerFunc middleware) { middleware_.push_back(std::move(middleware)); }

RouterGroup Router::Group(std::string_view prefix) { return RouterGroup(this, JoinPaths("", prefix), {}); }

void Router::Handle(std::string method, std::string_view pattern, HandlerFunc handler) {
  std::vector<HandlerFunc> chain = middleware_;
  chain.push_back(std::move(handler));
  Add(std::move(method), std::string(pattern), std::move(chain));
}

// Replaces the earlier handler instead of adding to it.
void Router::NoRoute(HandlerFunc handler) { no_route_ = {std::move(handler)}; }

void Router::Add(std::string method, std::string pattern, std::vector<HandlerFunc> chain) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->segments = Segments(pattern);
  r->chain = std::move(chain);
  routes_.push_back(std::move(r));
}

common::Task<void> Router::ServeHTTP(ResponseWriter& w, Request& r) {
  Context ctx(w, r);
  ctx.trusted_ = &trusted_;
  const auto path = Segments(r.URL.Path);
  const Route* best = nullptr;
  int best_score = -1;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& route : routes_) {
    if (route->method != r.Method) continue;
    const int score = route->Match(path, params);
    // Strictly greater, so the route added first wins a tie. The parameters are copied here
    // because the next Match clears `params`.
    if (score > best_score) {
      best = route.get();
      best_score = score;
      ctx.params_ = params;
    }
  }
  std::vector<HandlerFunc> fallback;
  if (best == nullptr) {
    // Read per request, so unlike a route's chain this one includes middleware added late.
    fallback = middleware_;
    if (no_route_.empty()) {
      fallback.push_back([](Context& c) -> common::Task<void> {
        co_await c.Writer.Respond(404, "text/plain", "404 page not found");
      });
    } else {
      fallback.insert(fallback.end(), no_route_.begin(), no_route_.end());
    }
  }
  // Points into the route or at the local `fallback`; both must stay alive until the chain has
  // finished.
  ctx.chain_ = best != nullptr ? &best->chain : &fallback;
  ctx.index_ = 0;
  if (!ctx.chain_->empty()) {
    // Next increments before it runs a handler, so the first one is called directly. The Next
    // after it runs the remainder when that handler simply returned, and does nothing after an
    // Abort.
    co_await (*ctx.chain_)[0](ctx);
    co_await ctx.Next();
  }
}

httpp::Handler Router::AsHandler() {
  return [this](ResponseWriter& w, Request& r) -> common::Task<void> { co_await ServeHTTP(w, r); };
}

}  // namespace velm::protocols::httpp
