// The profiler endpoint: developers look at the CPU and memory use of the
// running server under "/debug/pprof", without restarting it.
//
//   pprof::PPROF p;
//   p.Runtime = &runtime; p.Address = ":9999"; p.ReadTimeout = 10s; p.WriteTimeout = 10s;
//   p.AuthManager = [&](auth::Request r) { return am.Authenticate(std::move(r)); };
//   p.Parent = &core_log;
//   if (auto st = p.Initialize(); !st) return st;
//   ...
//   p.Close();
//
// Routes, all GET unless said otherwise:
//   /debug/pprof/               index of what is served
//   /debug/pprof/cmdline        the program's arguments, separated by NUL
//   /debug/pprof/profile        CPU profile over "seconds" (default 30, at
//                               most 300), legacy binary format; one at a
//                               time (409 while one runs)
//   /debug/pprof/symbol         GET and POST: addresses ("0x..." joined by
//                               "+", in the body or the query) to function
//                               names, legacy symbol protocol
//   /debug/pprof/goroutine      the stacks of every thread
//   /debug/pprof/threadcreate   the threads
//   /debug/pprof/heap, allocs   the allocator's statistics
//   /debug/pprof/trace, block, mutex   501: not measured by this server
// Every request passes the CORS pre-flight step and the authentication step
// (action "pprof") first; anything else is 404.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/core/components.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp/steps.hpp"

namespace common {
class Runtime;
}

namespace velm::pprof {

// The longest CPU profile a request may ask for, in seconds.
inline constexpr int64_t kMaxProfileSeconds = 300;

class PPROF final : public core::Component, public logger::Writer, public protocols::httpp::ListenerSettings {
 public:
  // Set by the owner before Initialize, with the listener's settings.
  protocols::httpp::Authenticator AuthManager;
  logger::Writer* Parent = nullptr;
  // The wait before a refusal of offered credentials; negative: random
  // below 4 s (tests shorten it).
  std::chrono::nanoseconds AuthErrorDelay{-1};

  PPROF();
  ~PPROF() override;
  PPROF(const PPROF&) = delete;
  PPROF& operator=(const PPROF&) = delete;

  // Builds the router and starts listening; fails with the HTTP server's
  // error (nothing then stays open, nothing is logged).
  [[nodiscard]] common::Status Initialize();
  [[nodiscard]] std::string ListenAddress() const { return httpServer_.ListenAddress(); }
  // Ends a running CPU profile early, stops listening and waits for running
  // requests. Idempotent.
  void Close() override;

  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  struct Shared;
  common::Task<void> onProfile(protocols::httpp::Context& ctx);
  common::Task<void> onSymbol(protocols::httpp::Context& ctx);
  common::Task<void> onStacks(protocols::httpp::Context& ctx);
  common::Task<void> onThreads(protocols::httpp::Context& ctx);

  protocols::httpp::Router router_;
  protocols::httpp::Server httpServer_;
  std::shared_ptr<Shared> shared_;
  bool closed_ = true;  // until Initialize succeeds
};

// Answers of the legacy symbol protocol: "num_symbols: 1" and one line
// "0x<address> <name>" per known address of `words` (addresses in hex
// with "0x", or decimal, joined by "+"); `lookup` names an address ("" for
// none).
[[nodiscard]] std::string SymbolAnswer(std::string_view words, const std::function<std::string(uintptr_t)>& lookup);

}  // namespace velm::pprof
