// The playback server: the HTTP(S) listener through which clients find out
// what of a path was recorded ("/list") and download a stretch of it as one
// fMP4 or MP4 file ("/get").
//
//   playback::Server s(runtime);
//   s.Address = ":9996"; s.PathConfs = conf->Paths ...; s.Authenticate = ...; s.Parent = &core;
//   if (auto st = s.Initialize(); !st) return st;
//   s.ReloadPathConfs(newConf);
//   s.Close();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/conf/path.hpp"
#include "internal/core/components.hpp"
#include "internal/logger/writer.hpp"
#include "internal/playback/parse.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp/steps.hpp"

namespace common {
class Runtime;
}

namespace velm::playback {

class Server final : public core::Component, public logger::Writer, public protocols::httpp::ListenerSettings {
 public:
  // Set by the owner before Initialize, with the listener's settings.
  std::shared_ptr<const conf::PathMap> PathConfs;
  protocols::httpp::Authenticator AuthManager;
  logger::Writer* Parent = nullptr;
  // The wait before a refusal of offered credentials; negative: random
  // below 4 s (tests shorten it).
  std::chrono::nanoseconds AuthErrorDelay{-1};

  Server() = default;
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the router and starts listening; fails with the HTTP server's
  // error, nothing then stays open.
  [[nodiscard]] common::Status Initialize();
  // The listening address, once initialised.
  [[nodiscard]] std::string ListenAddress() const { return httpServer_.ListenAddress(); }

  void Close() override;
  void ReloadPathConfs(const std::shared_ptr<const conf::Conf>& conf) override;
  void ReloadPathConfs(std::shared_ptr<const conf::PathMap> paths);

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  common::Task<void> onList(protocols::httpp::Context& ctx);
  common::Task<void> onGet(protocols::httpp::Context& ctx);
  common::Task<bool> doAuth(protocols::httpp::Context& ctx, const std::string& path);
  // A request on a path: its query and the value of "path", once the name
  // is valid and the credentials were accepted; nothing when the answer is
  // written already (400 for the name, or the authentication's refusal).
  struct pathRequest {
    std::vector<std::pair<std::string, std::string>> query;
    std::string name;
  };
  common::Task<std::optional<pathRequest>> startPathRequest(protocols::httpp::Context& ctx);
  common::Task<void> writeError(protocols::httpp::Context& ctx, int status, const common::Error& err);
  common::Task<void> writeErrorNoLog(protocols::httpp::Context& ctx, int status, const common::Error& err);
  // An error of finding or reading a path's recordings: a path without any
  // (its folder missing too) is answered 404 "no recording segments found";
  // otherwise the client gets the text with the path's folder written as the
  // path's name, so that no local folder leaves the server, and the log the
  // whole text.
  common::Task<void> writeRecordingsError(protocols::httpp::Context& ctx, int status, const common::Error& err,
                                          const conf::Path& pathConf, const std::string& name);
  [[nodiscard]] common::Result<conf::Path> safeFindPathConf(std::string_view name);
  [[nodiscard]] std::string urlScheme(const protocols::httpp::Context& ctx) const;

  protocols::httpp::Router router_;
  protocols::httpp::Server httpServer_;
  mutable std::shared_mutex mutex_;
  bool closed_ = true;  // until Initialize succeeds
};

// "duration" of "/get": a decimal number of seconds (fraction and exponent
// allowed) or a duration text ("1m30s", "1.5h"); positive, finite and
// representable in nanoseconds, else "invalid duration: ...".
[[nodiscard]] common::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// RFC 3339 date-time text ("2024-03-05T14:07:09.5+01:00", "...Z"), the
// fraction of the second optional, in the zone it names.
[[nodiscard]] common::Result<common::LocalTime> parseRFC3339(std::string_view text);

// The entries of "/list" as a JSON array; "<", ">" and "&" inside strings
// are written as \u escapes.
[[nodiscard]] std::string marshalList(const std::vector<ListEntry>& entries);

// Seconds as the shortest decimal text without exponent ("3600", "12.345").
[[nodiscard]] std::string formatSeconds(std::chrono::nanoseconds d);

}  // namespace velm::playback
