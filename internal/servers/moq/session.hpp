// One Media over QUIC session of the server, on one connection (native QUIC
// or a WebTransport session, both seen as a protocols::moq::Conn): the setup
// exchange of its draft, then requests, each on a bidirectional stream of its
// own. A session reads one path or publishes it, never both:
//
//   reader     SUBSCRIBE "catalog"  -> the path's catalog, as the one object of
//                                      a subgroup of alias = the request id
//              SUBSCRIBE "<index>"  -> that track's frames, one subgroup (and
//                                      one unidirectional stream) per object
//   publisher  PUBLISH "catalog"    -> waits for the catalog as data (alias 0),
//                                      declares the path's stream from it,
//                                      then answers
//              PUBLISH "<index>"    -> answered; its subgroups (alias i + 1)
//                                      go into the path in group order
//
// The path is named by the URL of the WebTransport request, or natively by
// the PATH option of the client's setup. The session lasts as long as the
// client keeps its catalog request stream open; any failure ends it whole
// ("closed: ..." on its log), after which it leaves its path and tells its
// parent.
//
// Sending never waits on the path's reader thread: each object goes to the
// connection's one-shot unidirectional write. When the peer gives no more
// stream credit and the connection's queue of such writes is full, objects
// are dropped (video until its next key frame) and counted in a warning at
// most once a second; a dropped object takes no group id.
//
// Receiving never holds what the path has not accepted: the header of each
// unidirectional stream is read first. A media subgroup on a session that is
// not publishing ends it; one that arrives before the path accepted the
// publisher waits unread (QUIC flow control bounds what the peer may send
// meanwhile). The catalog is read in any state, one at most.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/catalog/catalog.hpp"
#include "internal/protocols/moq/from_stream.hpp"
#include "internal/protocols/moq/parameter/parameter.hpp"
#include "internal/protocols/moq/to_stream.hpp"
#include "internal/protocols/moq/track_sender.hpp"

namespace velm::protocols::moq {
class Conn;
class Stream;
class StreamReader;
namespace controlmessage {
struct Subscribe;
struct Publish;
}  // namespace controlmessage
class InboundTracks;
}  // namespace velm::protocols::moq

namespace velm::stream {
class Stream;
class SubStream;
}  // namespace velm::stream

namespace velm::servers::moq {

namespace pmoq = protocols::moq;

class session;

// The credentials of a request's first authorization token (none: empty
// ones, which the path's authentication refuses where it asks for any).
[[nodiscard]] std::shared_ptr<const auth::Credentials> credentialsFromAuthorizationToken(
    const pmoq::parameter::Parameters& ps);

// The path and raw query that a native client's PATH setup option names:
// a request URI (an absolute path or an absolute URL) whose path, without
// its leading and trailing "/", is not empty. Fails with "missing PATH setup
// option", "invalid PATH setup option: %w" or "invalid PATH setup option:
// empty path".
struct setupPath {
  std::string Name;
  std::string Query;
};
[[nodiscard]] common::Result<setupPath> pathFromSetupOption(std::string_view option);

// What a session needs of its server: its log ("[MoQ] " in front) and to be
// forgotten once it ended.
class sessionParent : public logger::Writer {
 public:
  // Called once by the session's task after it ended; never waits.
  virtual void closeSession(const std::shared_ptr<session>& s) = 0;
};

// The transport of a session as the API names it.
inline constexpr std::string_view transportQUIC = "quic";
inline constexpr std::string_view transportWebTransport = "webtransport";

// More tracks than a published catalog may declare.
inline constexpr size_t maxCatalogTracks = 50;

class session final : public logger::Writer, public std::enable_shared_from_this<session> {
 public:
  struct Config {
    std::shared_ptr<pmoq::Conn> Conn;
    // "moqt-16" to "moqt-19".
    std::string Version;
    // A WebTransport session, whose path comes from its request's URL.
    bool WebTransport = false;
    // WebTransport only: the path (no leading or trailing "/"), the raw
    // query and the request's "User-Agent".
    std::string PathName;
    std::string Query;
    std::string UserAgent;
    defs::ServerPathManager* PathManager = nullptr;  // not owned
    sessionParent* Parent = nullptr;                 // not owned; outlives the session's task
    common::WaitGroup* WG = nullptr;                 // the server's count of session tasks
    common::Runtime* Runtime = nullptr;
  };

  explicit session(Config c);
  ~session() override;
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Starts the session's task, counted in the parent's wait group. Never
  // fails.
  void initialize();
  // Asks the session to end; returns at once.
  void Close();

  [[nodiscard]] const common::UUID& ID() const { return uuid_; }
  [[nodiscard]] const common::LocalTime& Created() const { return created_; }
  [[nodiscard]] defs::APIMoQSession apiItem() const;
  // Completes once the session's task has ended.
  [[nodiscard]] common::Task<void> Done() { return done_.Wait(); }

  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const { return {.Type = "moqSession", .ID = uuid_.String()}; }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const { return {.Type = "moqSession", .ID = uuid_.String()}; }

  // logger::Writer: "[session <first 8 hexadecimal digits of the id>] " in
  // front, then the parent's prefix.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  class asPublisher final : public defs::Publisher {
   public:
    explicit asPublisher(session& s) : s_(s) {}
    [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return s_.APISourceDescribe(); }
    void Close() override { s_.Close(); }
    [[nodiscard]] bool Enabled(logger::Level level) const override { return s_.Enabled(level); }
    void LogText(logger::Level level, std::string_view text) override { s_.LogText(level, text); }

   private:
    session& s_;
  };
  class asReader final : public defs::Reader {
   public:
    explicit asReader(session& s) : s_(s) {}
    [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return s_.APIReaderDescribe(); }
    void Close() override { s_.Close(); }
    [[nodiscard]] bool Enabled(logger::Level level) const override { return s_.Enabled(level); }
    void LogText(logger::Level level, std::string_view text) override { s_.LogText(level, text); }

   private:
    session& s_;
  };

  // The tasks of the session that end it at their first failure.
  class taskGroup;

  common::Task<void> run();
  common::Task<common::Error> runInner();
  common::Task<common::Status> setupWriter();
  common::Task<common::Status> acceptUniStreams();
  common::Task<common::Status> acceptStreams();
  common::Task<common::Status> readUniStream(std::shared_ptr<pmoq::Stream> s);
  common::Task<common::Status> readStream(std::shared_ptr<pmoq::Stream> s);
  common::Task<common::Status> readSubGroup(pmoq::StreamReader& r);
  common::Status processSetup(const std::string& path_option, const std::string& authority_option);
  common::Task<common::Status> subscribeCatalog(pmoq::StreamReader& r, const pmoq::controlmessage::Subscribe& req);
  common::Task<common::Status> subscribeTrack(pmoq::StreamReader& r, const pmoq::controlmessage::Subscribe& req);
  common::Task<common::Status> publishCatalog(pmoq::StreamReader& r, const pmoq::controlmessage::Publish& req);
  common::Task<common::Status> publishTrack(pmoq::StreamReader& r);
  // Waits for the signal or the session's end ("terminated").
  common::Task<common::Status> waitFor(common::Signal& s);
  [[nodiscard]] defs::PathAccessRequest accessRequest(bool publish, const std::string& path_name,
                                                      const std::string& query,
                                                      std::shared_ptr<const auth::Credentials> credentials) const;

  const std::shared_ptr<pmoq::Conn> conn_;
  const std::string version_;
  const bool webtransport_;
  const std::string user_agent_;
  const std::string remote_addr_;
  defs::ServerPathManager& path_manager_;
  sessionParent& parent_;
  common::WaitGroup& wg_;
  common::Runtime& runtime_;

  common::UUID uuid_;
  common::LocalTime created_;
  std::string log_prefix_;
  common::Signal ctx_;          // set by Close and at the session's end
  taskGroup* group_ = nullptr;  // runInner's, while it runs
  asPublisher publisher_view_{*this};
  asReader reader_view_{*this};

  mutable std::mutex mutex_;
  defs::APIMoQSessionState state_ = "idle";
  std::string path_name_;
  std::string query_;
  std::shared_ptr<defs::Path> path_;
  std::shared_ptr<stream::Stream> stream_;
  std::vector<pmoq::SetupTrackFunc> setup_tracks_;
  bool setup_accepted_ = false;

  common::Channel<pmoq::catalog::Catalog> catalog_received_{1};
  // A catalog stream was taken: a second is refused at its header.
  std::atomic<bool> catalog_taken_{false};
  common::Signal publish_ready_;
  common::Signal setup_received_;
  common::Signal done_;
  // Filled before publish_ready_ is set, read only after it.
  std::unique_ptr<pmoq::InboundTracks> inbound_tracks_;
  std::shared_ptr<stream::SubStream> sub_stream_;

  std::atomic<uint64_t> inbound_bytes_{0};
  std::atomic<uint64_t> outbound_bytes_{0};

  pmoq::DropCounter drops_;
};

}  // namespace velm::servers::moq
