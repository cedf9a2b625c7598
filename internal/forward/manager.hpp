// Forwarding: a path pushes its stream to other servers, one destination
// per entry of its `forward` setting.
//
// The path owns one `Manager`. While the path has a stream, each
// destination's `DestHandler` runs a protocol client that reads the stream
// and sends it to the destination; a client that fails is logged at error
// level, shown as "error" with its message, and started again after
// `RestartPause` (5 s), for as long as the stream exists.
//
//   forward::Manager m;
//   m.PathName = "cam1"; m.Matches = {"cam1"}; m.Forward = conf->Forward;
//   m.Parent = this; m.Runtime = &runtime; m.Factories = &clients;  // and the global settings
//   m.Initialize();
//   m.Start(stream);                 // the stream became available
//   co_await m.ReloadConf(new_conf->Forward);
//   auto list = m.APIList();         // and m.APIGet(id)
//   co_await m.Stop();               // the stream goes away
//
// Clients are made by `Factories`, by the destination's type word ("rtsp",
// "rtmp", "srt", "moq", "webRTC"), filled by the protocol libraries; a type
// without a factory fails each attempt with "no <PROTOCOL> destination
// client is available in this server".
//
// A reload keeps a destination running when an entry with the same four
// settings is still there (its position may change); a changed entry is a
// new destination with a new id. Log lines of a destination carry
// "[<PROTOCOL> dest <position> <first 8 hex digits of its id>] " and then
// the path's prefix. The URL shown in "forwarding to '%s'" and in the API
// is sanitised (`SanitizeDestURL`): no user information, no fragment, and
// no secrets of the query or of an RTMP stream key.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/logger/writer.hpp"

namespace velm::stream {
class Stream;
}

namespace velm::forward {

inline constexpr common::ErrorKind ErrDestNotFound{"forward destination not found"};

// The URL with "$RLX_PATH" replaced by the path name, then "$G<n>" by the
// groups of the name's match, the highest number first.
[[nodiscard]] std::string ResolveDest(std::string_view dest, std::string_view path_name,
                                      const std::vector<std::string>& matches);

// The URL as logs and the API show it: user information and fragment
// dropped; the fourth part of an "action:path:user:password" stream id, the
// "passphrase", and the values of "key", "token", "jwt" and "pass" in the
// query become "<redacted>" (the query is then written again, keys sorted);
// the stream key of an rtmp(s) URL (what follows the application in the
// path, or the fragment) becomes "<redacted>". A URL that does not parse is
// shown as it is.
[[nodiscard]] std::string SanitizeDestURL(std::string_view dest);

// The type word ("rtsp", "rtmp", "srt", "moq", "webRTC") and protocol word
// ("rtsp", "rtsps", "rtmp", "rtmps", "srt", "moq", "whip", "whips") of a
// destination URL; empty for another scheme (validation refuses those).
struct DestKind {
  defs::APIForwardDestType type;
  defs::APIForwardDestProtocol protocol;
};
[[nodiscard]] DestKind KindOf(std::string_view dest);

// A destination's protocol client.
class Dest {
 public:
  virtual ~Dest() = default;
  // Any thread, while Run runs.
  [[nodiscard]] virtual defs::ForwardDestInfo Info() const = 0;
  // Reads the stream and sends it until it fails (returning the error) or
  // its task is cancelled (the handler stops it; what it returns then is
  // not read). A cancelled run that must await its cleanup (removing its
  // reader from the stream) catches the cancellation, then calls
  // `co_await asio::this_coro::reset_cancellation_state()` first.
  virtual common::Task<common::Error> Run() = 0;
};

// What a client is built with; each protocol takes the settings it needs.
struct DestParams {
  std::shared_ptr<stream::Stream> Stream;
  std::string Dest;  // the resolved URL
  std::string DestFingerprint;
  conf::MoQTransport Transport;
  std::string BearerToken;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  int UDPMaxPayloadSize = 0;
  bool DumpPackets = false;  // record the destination's connections
  logger::Writer* Parent = nullptr;  // the destination's handler
  common::Runtime* Runtime = nullptr;
};

using DestFactory = std::function<std::unique_ptr<Dest>(const DestParams&)>;
// By type word.
using DestFactories = std::map<std::string, DestFactory, std::less<>>;

class Manager;

class DestHandler final : public logger::Writer {
 public:
  DestHandler(Manager& manager, int64_t pos, conf::ForwardDest conf);
  ~DestHandler() override;
  DestHandler(const DestHandler&) = delete;
  DestHandler& operator=(const DestHandler&) = delete;

  [[nodiscard]] const common::UUID& ID() const noexcept { return uuid_; }
  [[nodiscard]] const conf::ForwardDest& Conf() const noexcept { return conf_; }
  [[nodiscard]] int64_t Pos() const noexcept { return pos_.load(); }
  void SetPos(int64_t pos) noexcept { pos_.store(pos); }

  void Start(std::shared_ptr<stream::Stream> stream);
  // Ends the attempt or the pause; returns once the task has ended.
  common::Task<void> Stop();

  [[nodiscard]] defs::APIForwardDest APIItem() const;

  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

  struct StartState;

 private:
  common::Task<void> run(std::shared_ptr<StartState> st, std::shared_ptr<stream::Stream> stream);
  std::unique_ptr<Dest> makeClient(const std::shared_ptr<stream::Stream>& stream, const std::string& dest);

  Manager& manager_;
  const conf::ForwardDest conf_;
  std::atomic<int64_t> pos_;
  const common::UUID uuid_;
  const common::LocalTime created_;
  const DestKind kind_;
  std::shared_ptr<StartState> started_;  // the path's task only

  mutable std::shared_mutex mutex_;
  std::string state_;
  std::string last_error_;
  std::shared_ptr<Dest> active_;
};

class Manager final : public logger::Writer {
 public:
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  int UDPMaxPayloadSize = 0;
  bool DumpPackets = false;
  std::string PathName;
  // The path name's match: [0] the whole name, then the groups.
  std::vector<std::string> Matches;
  conf::Forward Forward;
  logger::Writer* Parent = nullptr;     // the path; not owned
  common::Runtime* Runtime = nullptr;   // not owned
  const DestFactories* Factories = nullptr;  // not owned; may be null
  std::chrono::nanoseconds RestartPause = std::chrono::seconds(5);
  common::Clock* Clock = nullptr;  // the steady clock when null

  Manager();
  // After Stop (when it was started).
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One handler per entry of Forward, none started.
  void Initialize();
  // The path's stream is available: every destination starts with it.
  void Start(std::shared_ptr<stream::Stream> stream);
  // The stream goes: every destination stops, one after another.
  common::Task<void> Stop();
  // New entries: see above. Destinations that are gone are stopped before
  // it returns.
  common::Task<void> ReloadConf(conf::Forward forward);

  // Every destination in position order; the counts are the API's.
  [[nodiscard]] defs::APIForwardDestList APIList() const;
  // Fails with ErrDestNotFound.
  [[nodiscard]] common::Result<defs::APIForwardDest> APIGet(const common::UUID& id) const;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

 private:
  friend class DestHandler;
  mutable std::shared_mutex mutex_;
  std::vector<std::unique_ptr<DestHandler>> handlers_;
  bool started_ = false;
  std::shared_ptr<stream::Stream> stream_;
};

}  // namespace velm::forward
