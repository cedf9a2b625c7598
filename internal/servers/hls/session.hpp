// One reader of a path over HLS: a viewer's visit, or every request of a
// CDN for one path.
//
// A session authenticates once, registers as a reader of the path (which
// counts it and applies its reader limit), attaches to the path's muxer,
// reads the stream with callbacks that do nothing (so that the path's
// outbound bytes grow once per viewer), runs the path's read hooks, and
// ends after 30 s without requests (tested every 10 s), when kicked, when
// the server closes, or when its muxer instance closes (a CDN session at
// once, a viewer at most 30 s later).
//
//   auto s = server.createNonCDNSession("cam", params);   // under the HTTP front
//   auto inst = co_await s->ready();    // the set-up's error, or the instance
//   co_await s->handleRequest(req, res);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "common/sync.hpp"
#include "hlslib/muxer/http.hpp"
#include "internal/auth/request.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/protocols/httpp/redacted_query.hpp"
#include "internal/servers/hls/server.hpp"

namespace velm::servers::hls {

class MuxerInstance;

inline constexpr std::chrono::seconds sessionInactivityCheckPeriod{10};
inline constexpr std::chrono::seconds sessionCloseAfterInactivity{30};

using protocols::httpp::QueryWithoutSecrets;

// The host of "ip:port" or "[ip]:port"; empty when the text is neither.
[[nodiscard]] std::string HostOf(std::string_view remote_addr);

struct SessionParams {
  std::string RemoteAddr{};  // empty for a CDN
  std::string PathName{};
  std::string Query{};  // without "cookieCheck"
  std::string UserAgent{};
  std::shared_ptr<const auth::Credentials> Credentials{};
  bool IsCDN = false;
};

class Session final : public defs::Reader, public MuxerAuthor, public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, SessionParams p);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Logs the creation and starts the session's task; the caller holds the
  // server's sessionsMutex.
  void initialize();
  // Ends the session (kick, server closing); returns at once.
  void cancel();

  // Waits until the session is set up: its muxer instance, or the error
  // that ended it before ("terminated" when it ended otherwise).
  common::Task<common::Result<std::shared_ptr<MuxerInstance>>> ready();
  // Serves one request whose query already carries what the viewer needs
  // (the HTTP front sets the session cookie or the "session" key): counts
  // its bytes and passes it to the muxer instance. Errors of the set-up
  // come back for the front to answer.
  common::Task<common::Status> handleRequest(sundrel::Request& req, sundrel::Response& res);

  [[nodiscard]] const common::UUID& uuid() const { return uuid_; }
  [[nodiscard]] const common::UUID& secret() const { return secret_; }
  [[nodiscard]] const std::string& pathName() const { return p_.PathName; }
  [[nodiscard]] const std::string& ip() const { return ip_; }
  [[nodiscard]] bool isCDN() const { return p_.IsCDN; }
  [[nodiscard]] std::chrono::system_clock::time_point created() const { return created_; }
  [[nodiscard]] defs::APIHLSSession apiItem() const;
  void touch();
  // Whether the session has seen its muxer instance close (and counts down
  // to its end): tests wait for it before they move a manual clock.
  [[nodiscard]] bool instanceClosed() const { return instanceClosed_.load(); }

  // defs::Reader: type "hlsSession"; Close does nothing (the session ends
  // through its instance or its idleness).
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override;
  void Close() override {}
  [[nodiscard]] bool Enabled(logger::Level level) const override { return server_.Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // MuxerAuthor
  [[nodiscard]] std::string RemoteAddr() const override { return p_.RemoteAddr; }
  [[nodiscard]] std::string Query() const override { return p_.Query; }

  std::atomic<uint64_t> bytesSent{0};

 private:
  common::Task<void> run();
  common::Task<common::Error> runInner();
  // Ready: waits for the end (kick, idleness, the instance's end).
  common::Task<common::Error> wait(MuxerInstance& inst);

  Server& server_;
  common::Clock& clock_;
  const SessionParams p_;
  std::string ip_;
  common::UUID uuid_;
  common::UUID secret_;
  std::chrono::system_clock::time_point created_;
  std::atomic<int64_t> lastRequestSteady_{0};
  std::atomic<bool> instanceClosed_{false};

  common::Signal ctx_;
  common::Signal chReady_;
  // Written by the task before chReady_ is set.
  std::optional<common::Error> innerErr_;
  std::shared_ptr<MuxerInstance> muxerInstance_;

  mutable std::mutex userMutex_;
  std::string user_;
};

}  // namespace velm::servers::hls
