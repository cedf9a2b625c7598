// One WHIP or WHEP session of the WebRTC server: one client that publishes
// to one path, or reads one path, over one peer connection, from the POST of
// its offer to its end.
//
// The server's actor creates the session (`initialize` starts its task);
// the POST handler then waits for the answer (`initialRequest`). A reading
// task joins the path as a reader, makes the peer connection and its
// answer, hands the answer to the POST, waits for the connection and then
// sends the path's stream. A publishing task checks the path's settings and
// the client's credentials, checks the offer's tracks (406 when none is
// usable), answers, waits for the connection and the tracks, then joins the
// path as its publisher and feeds it. Either runs until the session is
// cancelled (a DELETE, a kick, the path, the server closing), the peer
// connection fails or the reader fails. Its end is logged as
// "closed: <reason>".
//
// The peer connection is closed by a terminator task that runs beside the
// steps: a cancelled session closes its connection at once, even while a
// step waits on it, and every way out of the steps waits until it is
// closed.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/whip/sdp_fragment.hpp"
#include "internal/servers/webrtc/server.hpp"

namespace velm::stream {
class Reader;
class Stream;
class SubStream;
}  // namespace velm::stream
namespace velm::protocols::webrtc {
class PeerConnection;
}

namespace velm::servers::webrtc {

// What the POST gets of its session: the SDP answer, or an error with the
// HTTP status it calls for.
struct initialRequestRes {
  std::string answer;
  common::Status err = common::Ok();
  int errStatusCode = 0;
};

class session final : public logger::Writer, public std::enable_shared_from_this<session> {
 public:
  session(Server& parent, newSessionReq req);
  ~session() override;
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Starts the session's task, counted in the server's wait group.
  void initialize();
  // Asks the session to end; returns at once. Idempotent.
  void Close();

  // The answer for the POST, once the session has made it or failed.
  [[nodiscard]] common::Task<initialRequestRes> initialRequest();
  // A PATCH's fragment, served by the candidates task once it runs (one at
  // a time, in arrival order): its candidates are added to the connection;
  // a ufrag other than the current remote one first restarts ICE, from the
  // offer as posted with the fragment's credentials, and the new answer's
  // fragment is returned. Fails with "terminated" once the session ends.
  [[nodiscard]] common::Task<common::Result<std::optional<protocols::whip::SDPFragment>>> addCandidates(
      protocols::whip::SDPFragment frag);

  [[nodiscard]] const common::UUID& uuid() const { return uuid_; }
  [[nodiscard]] const common::UUID& secret() const { return secret_; }
  [[nodiscard]] const common::LocalTime& created() const { return created_; }
  // The record of the control API; its counters are 0 until the peer
  // connection is up.
  [[nodiscard]] common::Task<defs::APIWebRTCSession> apiItem();

  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const {
    return {.Type = "webRTCSession", .ID = uuid_.String()};
  }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const {
    return {.Type = "webRTCSession", .ID = uuid_.String()};
  }

  // logger::Writer: "[session <first 8 hex digits of the id>] " before
  // every line, then the server's prefix.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  // The session as the path sees it.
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

  // The session as the path sees it when it publishes.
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

  // A PATCH waiting for the candidates task.
  struct candidatesReq {
    protocols::whip::SDPFragment frag;
    common::Result<std::optional<protocols::whip::SDPFragment>> res = std::optional<protocols::whip::SDPFragment>{};
    common::Signal done;
  };

  // The outcome of the steps: a status other than 0 while the POST still
  // waits (its answer then carries the status and the error).
  struct stepsResult {
    int status = 0;
    common::Error err = common::ErrTerminated;
  };

  common::Task<void> run();
  common::Task<common::Error> runInner();
  // Where the tracks of a publishing connection write: the path's
  // sub-stream once the session publishes, nothing before.
  struct publishTarget {
    stream::SubStream* sub = nullptr;
    std::shared_ptr<stream::SubStream> owner;
  };

  // A peer connection on the server's sockets; it sends media when
  // `publish` (a reading session), else it receives.
  std::shared_ptr<protocols::webrtc::PeerConnection> newPeerConnection(
      std::vector<webrtclib::transport::ICEServer> ice_servers, bool publish);
  // Publishing: checks the path and the credentials, then the steps below.
  common::Task<stepsResult> runPublish();
  // Makes and starts the receiving peer connection, runs the connection's
  // steps, and closes it.
  common::Task<stepsResult> publishOverConnection(const std::shared_ptr<const conf::Path>& path_conf);
  // Answers, waits for the connection and the tracks, then feeds the path.
  common::Task<stepsResult> publishToPath(const std::shared_ptr<const conf::Path>& path_conf,
                                          const std::shared_ptr<protocols::webrtc::PeerConnection>& pc,
                                          publishTarget& target);
  // Reading: joins the path, then the steps below, then leaves the path.
  common::Task<stepsResult> runRead();
  // Makes and starts the peer connection with the tracks of the stream,
  // runs the connection's steps, and closes it.
  common::Task<stepsResult> readFromPath(const std::shared_ptr<defs::Path>& path,
                                         const std::shared_ptr<stream::Stream>& strm);
  // Answers, waits for the connection, then sends the stream.
  common::Task<stepsResult> readOverConnection(const std::shared_ptr<defs::Path>& path,
                                               const std::shared_ptr<stream::Stream>& strm,
                                               const std::shared_ptr<protocols::webrtc::PeerConnection>& pc,
                                               stream::Reader& reader);
  // Starts the candidates task on the answered connection.
  void startCandidates(const std::shared_ptr<protocols::webrtc::PeerConnection>& pc);
  common::Task<void> readRemoteCandidates(std::shared_ptr<protocols::webrtc::PeerConnection> pc);
  // Answers the POST, once.
  void reply(initialRequestRes res);

  Server& parent_;
  const newSessionReq req_;
  common::UUID uuid_;
  common::UUID secret_;
  common::LocalTime created_;
  common::Signal ctx_;        // set by Close
  common::Signal requested_;  // the POST waits for its answer
  common::Signal answered_;   // res_ is written
  initialRequestRes res_;
  std::atomic<bool> replied_{false};
  // PATCH requests for the candidates task, which sets candidatesDone_ when
  // it ends; the session's task waits for it once it was started.
  common::Channel<std::shared_ptr<candidatesReq>> chAddCandidates_{1};
  std::atomic<bool> candidatesStarted_{false};
  common::Signal candidatesDone_;
  asReader readerView_{*this};
  asPublisher publisherView_{*this};

  // Written once each by the session's task, read by apiItem.
  mutable std::shared_mutex mutex_;
  std::shared_ptr<protocols::webrtc::PeerConnection> pc_;
  stream::Reader* reader_ = nullptr;
  std::string user_;
};

}  // namespace velm::servers::webrtc
