// The control API: one HTTP(S) listener answering JSON under "/v3".
//
// Through it a client reads and changes the configuration, lists, inspects
// and kicks paths, sessions and connections of the running servers, and
// lists and deletes recordings. The core builds one `API` when "api" is on,
// after the protocol servers, and closes it and builds a new one whenever
// one of its settings or collaborators changes: the route table is fixed for
// the life of one `API`.
//
//   api::API a;
//   a.Runtime = &runtime; a.Address = ":9997"; a.ReadTimeout = 10s; a.WriteTimeout = 10s;
//   a.AuthManager = &auth; a.PathManager = &pm; a.RTSPServer = &rtsp; a.Parent = &parent;
//   if (auto st = a.Initialize(); !st) return st;
//   ...
//   a.Close();
//
// Every request passes the pre-flight step (a CORS pre-flight is answered
// 204 without authentication) and the authentication step (action "api")
// before its route. Errors are {"status":"error","error":...} with 400, 401,
// 404, 500 or 503; a URL that fits no route gets the plain-text 404.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/sync.hpp"
#include "internal/auth/manager.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/core/components.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"

namespace common {
class Runtime;
}

namespace velm::api {

// The body budget of every request: 10 MiB.
inline constexpr int64_t kMaxBodySize = 10 * 1024 * 1024;
inline constexpr common::ErrorKind errSizeExceeded{"size exceeds maximum allowed"};

// The owner: configuration reads and writes, and the log. A write waits for
// the owner's run loop; cancelling the calling task before the change was
// taken withdraws it ("context canceled"). `taken` is set as the run loop
// takes the change.
using Taken = std::shared_ptr<common::Signal>;
class apiParent : public logger::Writer {
 public:
  virtual common::Task<common::Status> APIConfigGlobalPatch(conf::OptionalGlobal patch, Taken taken) = 0;
  virtual common::Task<common::Status> APIConfigPathDefaultsPatch(conf::OptionalPath patch, Taken taken) = 0;
  virtual common::Task<common::Status> APIConfigPathsAdd(std::string name, conf::OptionalPath entry,
                                                         Taken taken) = 0;
  virtual common::Task<common::Status> APIConfigPathsDelete(std::string name, Taken taken) = 0;
  virtual common::Task<common::Status> APIConfigPathsPatch(std::string name, conf::OptionalPath patch,
                                                           Taken taken) = 0;
  virtual common::Task<common::Status> APIConfigPathsReplace(std::string name, conf::OptionalPath entry,
                                                             Taken taken) = 0;
  // The file configuration in force (read-only); none before there is one.
  [[nodiscard]] virtual std::shared_ptr<const conf::Conf> APIConfigSnapshot() = 0;
};

class apiAuthManager {
 public:
  virtual ~apiAuthManager() = default;
  virtual common::Task<auth::Result> Authenticate(auth::Request req) = 0;
  virtual void RefreshJWTJWKS() = 0;
};

// A body reader with a byte budget: each read asks for at most what is
// left and takes what it got off the budget; once the budget is used up the
// next read fails with errSizeExceeded.
class customLimitReader {
 public:
  customLimitReader(protocols::httpp::Body& r, int64_t n) : r_(r), n_(n) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf);

 private:
  protocols::httpp::Body& r_;
  int64_t n_;
};

// The whole body through a customLimitReader of kMaxBodySize bytes.
common::Task<common::Result<std::string>> readBody(protocols::httpp::Body& body, int64_t limit = kMaxBodySize);

// The page of a list: itemsPerPage (default 100, 1 to 2^31 - 1) and page
// (default 0, 0 to 2^31 - 1) from the query; an empty value counts as absent.
struct Page {
  int ItemsPerPage = 100;
  int Number = 0;
};
[[nodiscard]] common::Result<Page> parsePage(std::string_view raw_query);

// Cuts items to the page; returns the page count (0 for no items).
template <typename T>
int paginate(std::vector<T>& items, const Page& p) {
  const auto n = static_cast<int64_t>(items.size());
  if (n == 0) return 0;
  const int64_t per = p.ItemsPerPage;
  const auto pages = static_cast<int>((n + per - 1) / per);
  const int64_t first = std::min(n, per * p.Number);
  const int64_t last = std::min(n, per * (static_cast<int64_t>(p.Number) + 1));
  std::vector<T> out(std::make_move_iterator(items.begin() + first), std::make_move_iterator(items.begin() + last));
  items = std::move(out);
  return pages;
}

// An id in one of its four forms: dashed (36 characters), "urn:uuid:" and
// the dashed form (45, prefix in any case), braced (38, the first and last
// characters skipped), or 32 hexadecimal digits.
[[nodiscard]] common::Result<common::UUID> parseUUID(std::string_view text);

// The absolute, cleaned form of candidate when it lies inside base (or is
// base), else "path escapes base directory".
[[nodiscard]] common::Result<std::string> absolutePathInside(std::string_view base, std::string_view candidate);

// The value of a catch-all name parameter as the router gives it (without
// its leading "/"); "invalid name" when it is empty.
[[nodiscard]] common::Result<std::string> parseName(std::string_view param);

class API final : public core::Component, public logger::Writer, public protocols::httpp::ListenerSettings {
 public:
  // Set by the owner before Initialize, with the listener's settings.
  std::string Version;
  common::LocalTime Started;
  apiAuthManager* AuthManager = nullptr;
  defs::APIPathManager* PathManager = nullptr;
  // A server that is off is null: its routes are not registered.
  defs::APIRTSPServer* RTSPServer = nullptr;
  defs::APIRTSPServer* RTSPSServer = nullptr;
  defs::APIRTMPServer* RTMPServer = nullptr;
  defs::APIRTMPServer* RTMPSServer = nullptr;
  defs::APIHLSServer* HLSServer = nullptr;
  defs::APIWebRTCServer* WebRTCServer = nullptr;
  defs::APISRTServer* SRTServer = nullptr;
  defs::APIMoQServer* MoQServer = nullptr;
  apiParent* Parent = nullptr;
  // Mounted at the root for every method when given.
  protocols::httpp::HandlerFunc ClusterHub;
  protocols::httpp::HandlerFunc GoLiveHub;
  // The wait before a refusal of offered credentials; negative: random
  // below 4 s (tests shorten it).
  std::chrono::nanoseconds AuthErrorDelay{-1};

  API();
  ~API() override;
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Builds the router and starts listening; fails with the HTTP server's
  // error, nothing then stays open.
  [[nodiscard]] common::Status Initialize();
  // The listening address, once initialised.
  [[nodiscard]] std::string ListenAddress() const { return httpServer_.ListenAddress(); }
  // Answers the configuration writes still waiting with 503, then stops
  // the listener and waits for running requests. Idempotent.
  void Close() override;

  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  using Context = protocols::httpp::Context;
  using Handler = common::Task<void> (API::*)(Context&);

  void route(protocols::httpp::RouterGroup& g, const char* method, std::string_view path, Handler h,
             bool joined_alias = false);

  common::Task<void> middlewareAuth(Context& ctx);

  common::Task<void> writeJSON(Context& ctx, int status, std::string body);
  common::Task<void> writeOK(Context& ctx);
  common::Task<void> writeError(Context& ctx, int status, const common::Error& err);
  common::Task<void> writeErrorNoLog(Context& ctx, int status, const common::Error& err);
  common::Task<void> writeConfigWriteError(Context& ctx, const common::Status& st);
  // Runs a configuration write with the API's context (not the request's)
  // and answers its result.
  using WriteOp = std::function<common::Task<common::Status>(Taken)>;
  common::Task<void> runConfigWrite(Context& ctx, WriteOp op);
  // The page of the request's query, or the 400 answered.
  common::Task<bool> readPage(Context& ctx, Page& page);
  common::Task<bool> readName(Context& ctx, std::string& name);
  template <typename T>
  common::Task<bool> readBodyInto(Context& ctx, T& dst);

  common::Task<void> onInfo(Context& ctx);
  common::Task<void> onAuthJwksRefresh(Context& ctx);
  common::Task<void> onConfigGlobalGet(Context& ctx);
  common::Task<void> onConfigGlobalPatch(Context& ctx);
  common::Task<void> onConfigPathDefaultsGet(Context& ctx);
  common::Task<void> onConfigPathDefaultsPatch(Context& ctx);
  common::Task<void> onConfigPathsList(Context& ctx);
  common::Task<void> onConfigPathsGet(Context& ctx);
  common::Task<void> onConfigPathsAdd(Context& ctx);
  common::Task<void> onConfigPathsPatch(Context& ctx);
  common::Task<void> onConfigPathsReplace(Context& ctx);
  common::Task<void> onConfigPathsDelete(Context& ctx);

  // The list, get and kick of every family (status.cpp).
  template <typename List, typename Fn>
  common::Task<void> doList(Context& ctx, const common::ErrorKind* not_found, Fn fn);
  template <typename Fn>
  common::Task<void> doGet(Context& ctx, const common::ErrorKind* not_found, const common::ErrorKind* not_found2,
                           Fn fn);
  template <typename Fn>
  common::Task<void> doKick(Context& ctx, const common::ErrorKind& not_found, Fn fn);
  common::Task<bool> readID(Context& ctx, std::string_view text, common::UUID& id);

  common::Task<void> onPathsList(Context& ctx);
  common::Task<void> onPathsGet(Context& ctx);
  common::Task<void> onForwardDestsList(Context& ctx);
  common::Task<void> onForwardDestsGet(Context& ctx);
  common::Task<void> onStaticSourcesGet(Context& ctx);
  common::Task<void> onHLSMuxersList(Context& ctx);
  common::Task<void> onHLSMuxersGet(Context& ctx);
  common::Task<void> onHLSSessionsList(Context& ctx);
  common::Task<void> onHLSSessionsGet(Context& ctx);
  common::Task<void> onHLSSessionsKick(Context& ctx);
  common::Task<void> onRTSPConnsList(Context& ctx);
  common::Task<void> onRTSPConnsGet(Context& ctx);
  common::Task<void> onRTSPSessionsList(Context& ctx);
  common::Task<void> onRTSPSessionsGet(Context& ctx);
  common::Task<void> onRTSPSessionsKick(Context& ctx);
  common::Task<void> onRTSPSConnsList(Context& ctx);
  common::Task<void> onRTSPSConnsGet(Context& ctx);
  common::Task<void> onRTSPSSessionsList(Context& ctx);
  common::Task<void> onRTSPSSessionsGet(Context& ctx);
  common::Task<void> onRTSPSSessionsKick(Context& ctx);
  common::Task<void> onRTMPConnsList(Context& ctx);
  common::Task<void> onRTMPConnsGet(Context& ctx);
  common::Task<void> onRTMPConnsKick(Context& ctx);
  common::Task<void> onRTMPSConnsList(Context& ctx);
  common::Task<void> onRTMPSConnsGet(Context& ctx);
  common::Task<void> onRTMPSConnsKick(Context& ctx);
  common::Task<void> onWebRTCSessionsList(Context& ctx);
  common::Task<void> onWebRTCSessionsGet(Context& ctx);
  common::Task<void> onWebRTCSessionsKick(Context& ctx);
  common::Task<void> onSRTConnsList(Context& ctx);
  common::Task<void> onSRTConnsGet(Context& ctx);
  common::Task<void> onSRTConnsKick(Context& ctx);
  common::Task<void> onMoQSessionsList(Context& ctx);
  common::Task<void> onMoQSessionsGet(Context& ctx);
  common::Task<void> onMoQSessionsKick(Context& ctx);

  // The recordings (recordings.cpp).
  common::Task<void> onRecordingsList(Context& ctx);
  common::Task<void> onRecordingsGet(Context& ctx);
  common::Task<void> onRecordingsSegmentsDelete(Context& ctx);

  protocols::httpp::Router router_;
  protocols::httpp::Server httpServer_;
  // The API's context: set by Close, it ends every write still waiting.
  std::shared_ptr<common::Signal> closing_;
  bool running_ = false;
};

}  // namespace velm::api
