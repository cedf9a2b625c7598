// The decisions of a session of the library's RTSP server that need neither
// sockets nor clocks nor locks: the state a client builds with SETUP (or
// ANNOUNCE) and drives with PLAY, RECORD, PAUSE and TEARDOWN, the checks of
// every request, the transport chosen and the Transport, KeyMgmt, RTP-Info
// and Session headers of the answers, and the time-outs.
//
// The session (session.hpp) owns one engine on its strand and feeds
// it each request, the time, and the events of its connections; the engine
// answers, or names the handler's callback to call first and is fed its
// answer. What the engine has its owner do meanwhile (join the stream, make
// and start the medias, the writer) it asks through a `ServerSessionPort`,
// synchronously:
//
//   detail::ServerSessionEngine e(settings, port, id, now);
//   auto step = e.Request(from, req, {clock.Now(), wall_now}, offers);
//   if (step.Call != detail::ServerSessionEngine::Callback::None) {
//     auto ans = co_await handler...(step.Path, step.Query, ...);
//     if (step.Delay) co_await one second;
//     step.Done = e.Answered(std::move(ans), {clock.Now(), wall_now});
//   }
//   ... write step.Done->Reply; if (step.Done->End) end the session ...
//
//   ... at e.NextDeadline(): if (auto end = e.Check(clock.Now(), last_udp)) end the session
//
// Requests come one at a time; the engine keeps the request whose callback
// is being called until it is answered.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/headers/rtp_info.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/server/engine.hpp"

namespace rivelka {

namespace description {
struct Media;
struct Session;
}  // namespace description

class WrappedSRTPContext;

enum ServerSessionState : int {
  ServerSessionStateInitial = 0,
  ServerSessionStatePrePlay = 1,
  ServerSessionStatePlay = 2,
  ServerSessionStatePreRecord = 3,
  ServerSessionStateRecord = 4,
};

// "initial", "prePlay", "play", "preRecord", "record"; "unknown" otherwise.
[[nodiscard]] std::string_view String(ServerSessionState s);

namespace detail {

// Path and query of a request URL: for ANNOUNCE as they are; for the other
// methods, one trailing "/" removed from the query when it ends with one,
// else from the path when it is longer than one character and ends with
// one.
void PathAndQuery(const base::URL& u, bool announce, std::string& path, std::string& query);

// Path, query and track of a SETUP URL (the text after the last
// "/trackID=", or "0"). Fails with ErrServerInvalidSetupPath.
[[nodiscard]] common::Status PathQueryAndTrack(const base::URL& u, std::string& path, std::string& query,
                                               std::string& track);

// The media of `medias` at the track's index (the first for an empty
// track); null for a track that is not a number below the count.
[[nodiscard]] std::shared_ptr<description::Media> FindMediaByTrackID(
    const std::vector<std::shared_ptr<description::Media>>& medias, const std::string& track);

// The announced media whose control attribute the SETUP URL names.
[[nodiscard]] std::shared_ptr<description::Media> FindMediaByURL(
    const std::vector<std::shared_ptr<description::Media>>& medias, const std::string& path, const std::string& query,
    const base::URL& u);

// The time-outs of a session at the instant `now`: ErrServerSessionTimedOut
// when a recording session had no UDP packet for `read_timeout`, or when
// any other session had neither a request nor a UDP packet for
// `idle_timeout`; nothing otherwise.
[[nodiscard]] std::optional<common::Error> SessionTimedOut(ServerSessionState state, common::SteadyTime now,
                                                           common::SteadyTime last_request,
                                                           common::SteadyTime last_udp_packet,
                                                           std::chrono::nanoseconds read_timeout,
                                                           std::chrono::nanoseconds idle_timeout);

// The time-out written in the "Session" header: IdleTimeout in whole
// seconds minus 5, at least 1.
[[nodiscard]] uint32_t SessionHeaderTimeout(std::chrono::nanoseconds idle_timeout);

// Whether the server can serve a Transport entry over a connection through
// `tunnel`: UDP unicast needs the server's UDP listeners, multicast its
// range; neither goes through a tunnel, and on a TLS server only with the
// secure profile; the secure profile needs TLS.
[[nodiscard]] bool TransportSupported(const ServerEngineSettings& s, Tunnel tunnel, const headers::Transport& th);

// Instants of the two clocks of the server.
struct ServerTimes {
  common::SteadyTime Steady{};  // time-outs
  ntp::Time Wall{};             // MIKEY timestamps, RTP-Info
};

// What a stream gives a SETUP of one of its medias.
struct StreamMediaInfo {
  int TrackID = 0;  // its index in the stream's description
  std::map<uint8_t, uint32_t> LocalSSRCs;
  std::shared_ptr<WrappedSRTPContext> SRTPOut;  // on RTSPS
};

// The group of a media's multicast writer, for the Transport answer.
struct MulticastGroupInfo {
  std::string IP;
  int RTPPort = 0;
  int RTCPPort = 0;
};

// A media a SETUP was accepted for, with what its transport needs.
struct SessionMediaPlan {
  std::shared_ptr<description::Media> Media;
  std::map<uint8_t, uint32_t> LocalSSRCs;
  std::shared_ptr<WrappedSRTPContext> SRTPIn;     // unprotects what the client sends
  std::shared_ptr<WrappedSRTPContext> SRTPOut;    // protects what the session sends
  std::optional<std::array<int, 2>> ClientPorts;  // UDP unicast: the client's RTP and RTCP ports
  int TCPChannel = 0;                             // TCP: RTP; RTCP on the next one
};

// What a session's engine has its owner do, synchronously, while it answers
// a request. Called on the task that feeds the engine.
class ServerSessionPort {
 public:
  virtual ~ServerSessionPort();

  // A SETUP of a reading session: the played stream's description, and its
  // record of one of its medias (none for a media it lacks).
  [[nodiscard]] virtual const description::Session& StreamDescription(const ServerStream& st) = 0;
  [[nodiscard]] virtual std::optional<StreamMediaInfo> StreamMedia(const ServerStream& st,
                                                                   const std::shared_ptr<description::Media>& m) = 0;
  // The local SSRCs of a media the session receives (a publisher's, a back
  // channel): random, non-zero, none among `existing`, one per payload type.
  [[nodiscard]] virtual std::map<uint8_t, uint32_t> NewLocalSSRCs(const std::vector<uint32_t>& existing,
                                                                  const description::Media& m) = 0;
  // A new context, with a random key, for what the session sends of such a
  // media.
  [[nodiscard]] virtual common::Result<std::shared_ptr<WrappedSRTPContext>> NewSRTPContext(
      const std::map<uint8_t, uint32_t>& local_ssrcs) = 0;
  // The first SETUP of a reading session joins the stream, once the
  // session's transport is fixed (`t`): ErrServerStreamClosed,
  // ErrServerUDPPortsAlreadyInUse or a multicast error refuse it.
  [[nodiscard]] virtual common::Status ReaderAdd(const std::shared_ptr<ServerStream>& st, const SessionTransport& t,
                                                 std::optional<std::array<int, 2>> client_ports) = 0;
  // The group of a media's multicast writer, while the stream has one.
  [[nodiscard]] virtual std::optional<MulticastGroupInfo> MulticastGroup(
      const ServerStream& st, const std::shared_ptr<description::Media>& m) = 0;
  // A SETUP was accepted: makes the media and its interleaved readers. A
  // failure refuses the SETUP (500) with nothing made.
  [[nodiscard]] virtual common::Status AddMedia(const SessionMediaPlan& m) = 0;
  // The writer of PLAY and RECORD, made before their callback with a queue
  // of this size, destroyed when they are refused and by PAUSE, started
  // once media may flow.
  [[nodiscard]] virtual common::Status CreateWriter(int queue_size) = 0;
  virtual void DestroyWriter() = 0;
  virtual void StartWriterNow() = 0;
  // PLAY and RECORD start every media (RECORD over UDP first opens the
  // client's NAT); on failure none stays started. PAUSE stops them.
  [[nodiscard]] virtual common::Status StartMedias() = 0;
  virtual void StopMedias() = 0;
  // The time decoder of received packets: made by PLAY and RECORD, dropped
  // by PAUSE and by a start that failed.
  virtual void TimeDecoder(bool on) = 0;
  // The UDP silence of a session counts from now.
  virtual void TouchUDP() = 0;
  // The played stream sends to the session, or stops.
  virtual void ReaderSetActive() = 0;
  virtual void ReaderSetInactive() = 0;
  // The RTP-Info entry of a media of the stream at `now`: the next sequence
  // number and the timestamp of now, when the media has one format that
  // has sent.
  [[nodiscard]] virtual std::optional<headers::RTPInfoEntry> RTPInfo(const ServerStream& st,
                                                                     const std::shared_ptr<description::Media>& m,
                                                                     ntp::Time now) = 0;
  // What other tasks read of the session (state, transport, path, query,
  // description, stream, medias) has changed.
  virtual void Changed() = 0;
};

// Where a request comes from.
struct SessionRequestFrom {
  uint64_t Conn = 0;  // the connection's identity, not 0
  rivelka::Tunnel Tunnel = TunnelNone;
  liberrors::NetAddr Addr;  // its peer
};

class ServerSessionEngine {
 public:
  // The settings and the port outlive the engine. `secret_id` is the
  // session's id; `now` its start.
  ServerSessionEngine(const ServerEngineSettings& s, ServerSessionPort& port, std::string secret_id,
                      common::SteadyTime now);

  // ---- State ----
  [[nodiscard]] const std::string& SecretID() const noexcept { return secret_id_; }
  [[nodiscard]] ServerSessionState State() const noexcept { return state_; }
  [[nodiscard]] const std::optional<SessionTransport>& Transport() const noexcept { return transport_; }
  [[nodiscard]] const std::string& Path() const noexcept { return path_; }
  [[nodiscard]] const std::string& Query() const noexcept { return query_; }
  [[nodiscard]] const std::shared_ptr<const description::Session>& AnnouncedDescription() const noexcept {
    return announced_;
  }
  [[nodiscard]] const std::shared_ptr<ServerStream>& Stream() const noexcept { return stream_; }
  // The set-up medias, in SETUP order.
  [[nodiscard]] const std::vector<SessionMediaPlan>& Medias() const noexcept { return medias_; }
  // The session publishes: its medias were set up after ANNOUNCE.
  [[nodiscard]] bool Recording() const noexcept { return recording_; }
  // The session plays or records over UDP (unicast or multicast) now.
  [[nodiscard]] bool StreamingOverUDP() const noexcept;
  // The connection that carries the session's interleaved media (0: none).
  [[nodiscard]] uint64_t TCPConn() const noexcept { return tcp_conn_; }

  // ---- Requests ----
  enum class Callback { None, Announce, Setup, Play, Record, Pause, GetParameter, SetParameter };
  struct Answer {
    ServerReply Reply;
    bool Unlink = false;               // the connection is no longer linked (TEARDOWN)
    std::optional<common::Error> End;  // the session ends once answered (TEARDOWN)
  };
  struct Step {
    std::optional<Answer> Done;  // the answer; else the callback to call
    Callback Call = Callback::None;
    std::string Path;
    std::string Query;
    SessionTransport Transport;                               // SETUP
    std::shared_ptr<const description::Session> Description;  // ANNOUNCE
    // SETUP from GStreamer: wait a second after the callback (less when the
    // session ends), as it drops the first packets that come too soon
    // after the answer of its last SETUP.
    bool Delay = false;
  };
  // Takes a request from a connection, at `now`; the request stays valid
  // until the step is answered. Every answer the session
  // gives carries the "Session" header with the time-out, unless it carries
  // an error (a switch of the read mode is none) or answers ANNOUNCE or
  // TEARDOWN.
  [[nodiscard]] Step Request(const SessionRequestFrom& from, const base::Request& req, const ServerTimes& now,
                             const ServerOffers& offers);
  // The callback's answer to the request of the last step.
  [[nodiscard]] Answer Answered(ServerStreamAnswer ans, const ServerTimes& now);

  // ---- Events ----
  // The connection that carries interleaved media reads frames now: whether
  // the writer starts (playing or recording over TCP).
  [[nodiscard]] bool WriterMayStart() const noexcept;
  // A linked connection has gone, the last one when `none_left`: a session
  // that does not stream over UDP then ends (ErrServerSessionNotInUse).
  [[nodiscard]] std::optional<common::Error> ConnGone(bool none_left) const;
  // The check of the time-outs (armed while streaming over UDP).
  [[nodiscard]] std::optional<common::SteadyTime> NextDeadline() const noexcept { return check_; }
  // At `now`, with the last UDP packet of the session at `last_udp`: the
  // reason to end (ErrServerSessionTimedOut), or nothing (the check is then
  // armed again while the session streams over UDP). Nothing before the
  // deadline.
  [[nodiscard]] std::optional<common::Error> Check(common::SteadyTime now, common::SteadyTime last_udp);

 private:
  struct Pending {
    std::string Method;
    SessionRequestFrom From;
    const base::Request* Req = nullptr;  // the caller's, valid until answered
    std::string Path;
    std::string Query;
    // ANNOUNCE
    std::shared_ptr<const description::Session> Desc;
    // SETUP
    headers::Transport Th;
    rivelka::Protocol Protocol = ProtocolUDP;
    std::string Track;
    int Channel = 0;
    std::shared_ptr<WrappedSRTPContext> SRTPIn;
    // PLAY
    bool Starting = false;
  };

  [[nodiscard]] Step Ask(Callback c, Pending p);
  [[nodiscard]] Answer Finish(const Pending& p, ServerReply r) const;
  [[nodiscard]] Step Done(const Pending& p, ServerReply r) const;

  [[nodiscard]] Step Announce(Pending p);
  [[nodiscard]] Step Setup(Pending p, const ServerTimes& now);
  [[nodiscard]] Step Play(Pending p);
  [[nodiscard]] Step Record(Pending p);
  [[nodiscard]] Step Pause(Pending p);
  [[nodiscard]] ServerReply Announced(const Pending& p, ServerStreamAnswer ans);
  [[nodiscard]] ServerReply SetupAnswered(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now);
  [[nodiscard]] ServerReply Played(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now);
  [[nodiscard]] ServerReply Recorded(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now);
  // Enters `started` (play or record) and starts the medias; a start that
  // fails leaves the session in `before`: nothing started, no writer.
  [[nodiscard]] common::Status Start(ServerSessionState started, ServerSessionState before);
  // Where the media comes from once started: the connection of the request
  // over TCP, else the UDP ports, whose reception is checked from now on.
  void ListenAfterStart(const Pending& p, const ServerTimes& now, ServerReply& r);
  [[nodiscard]] ServerReply Paused(const Pending& p, ServerStreamAnswer ans);
  [[nodiscard]] bool ChannelInUse(int channel) const;

  const ServerEngineSettings* s_;  // not owned
  ServerSessionPort* port_;        // not owned
  std::string secret_id_;

  ServerSessionState state_ = ServerSessionStateInitial;
  std::optional<SessionTransport> transport_;
  std::string path_;
  std::string query_;
  std::shared_ptr<const description::Session> announced_;
  std::shared_ptr<ServerStream> stream_;
  std::vector<SessionMediaPlan> medias_;
  bool recording_ = false;
  uint64_t tcp_conn_ = 0;
  common::SteadyTime last_request_{};
  std::optional<common::SteadyTime> check_;
  std::optional<Pending> pending_;
  Callback pending_call_ = Callback::None;
};

}  // namespace detail
}  // namespace rivelka
