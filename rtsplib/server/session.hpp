// One RTSP session of the library's server: the state that a client builds
// with SETUP (or ANNOUNCE) and drives with PLAY, RECORD, PAUSE and TEARDOWN.
//
// The server creates a session for a SETUP or ANNOUNCE that names no known
// session (Server::FindOrCreateSession) and hands it every later request
// that names its id; requests from another address than the creator's never
// reach it. The session's task serves one event at a time: requests (the
// session's answers add the "Session" header with its time-out), the
// connections that leave it, the start of its writer, the failure of its
// writer and the check of its time-outs.
//
// A reading session plays a `ServerStream`: SETUP joins it as a reader,
// PLAY makes it active, and from then on the stream's packets reach the
// session's writer, which sends them over UDP or interleaved in the RTSP
// connection, with RTCP sender reports. A publishing session records the
// medias it announced and hands the packets it receives to the callbacks
// installed with OnPacketRTP and OnPacketRTCP.
//
// A session ends on TEARDOWN, when its time-out check fires, when its last
// connection goes while it does not stream over UDP, when its writer fails,
// or when it is closed (also by the server's or its stream's end). Ending
// closes every connection still linked to it.
//
// The decisions are its engine's (session_engine.hpp): the checks and
// answers of requests, the state, the transport and the time-outs. The
// session owns the strand, the check timer, the handler's calls, the medias
// (their sockets and report timers) and the writer, and does what the
// engine asks of them; what other tasks read of its state is copied from
// the engine, under a lock, whenever it changes.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/server/handler.hpp"
#include "rtsplib/server/session_engine.hpp"
#include "rtsplib/server/session_media.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class Server;

namespace rtptime {
class GlobalDecoder;
}

using OnPacketRTPAnyFunc = std::function<void(const std::shared_ptr<description::Media>&,
                                              const std::shared_ptr<format::Format>&, const rtp::Packet&)>;
using OnPacketRTCPAnyFunc = std::function<void(const std::shared_ptr<description::Media>&, const rtcp::Packet&)>;

class ServerSession : public std::enable_shared_from_this<ServerSession>, private detail::ServerSessionPort {
 public:
  // What a request handed to the session gives the connection.
  struct Answer {
    base::Response Response;
    std::optional<common::Error> Error;
    std::optional<bool> SwitchReadTCP;
    // The session the connection is linked to afterwards (null after
    // TEARDOWN); ignored when KeepLink is set.
    std::shared_ptr<ServerSession> Link;
    bool KeepLink = false;
  };

  ServerSession(Server* s, std::shared_ptr<ServerConn> author);
  ~ServerSession() override;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Ends the session with ErrClientTerminated. Any task; never blocks.
  void Close();
  [[nodiscard]] ServerSessionState State() const;
  [[nodiscard]] std::shared_ptr<ServerStream> Stream() const;
  [[nodiscard]] std::string Path() const;
  [[nodiscard]] std::string Query() const;
  [[nodiscard]] std::shared_ptr<const description::Session> AnnouncedDescription() const;
  // The set-up medias, in SETUP order.
  [[nodiscard]] std::vector<std::shared_ptr<description::Media>> Medias() const;
  [[nodiscard]] std::vector<std::shared_ptr<ServerConn>> Conns() const;
  [[nodiscard]] std::optional<SessionTransport> Transport() const;
  [[nodiscard]] SessionStats Stats() const;
  void SetUserData(std::any v) { user_data_ = std::move(v); }
  [[nodiscard]] const std::any& UserData() const noexcept { return user_data_; }

  // Packet callbacks: installed while the application handles OnRecord (or
  // OnPlay, for back channels), before the session reads packets. The
  // medias and formats named must be set-up ones.
  void OnPacketRTPAny(const OnPacketRTPAnyFunc& cb);
  void OnPacketRTCPAny(const OnPacketRTCPAnyFunc& cb);
  void OnPacketRTP(const std::shared_ptr<description::Media>& media, const std::shared_ptr<format::Format>& f,
                   OnPacketRTPFunc cb);
  void OnPacketRTCP(const std::shared_ptr<description::Media>& media, OnPacketRTCPFunc cb);

  // Writes a packet on a set-up media (its payload type must be one of the
  // media's formats); with the server's wall clock as its time.
  [[nodiscard]] common::Status WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt);
  [[nodiscard]] common::Status WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                     rtp::Packet& pkt, ntp::Time ntp);
  [[nodiscard]] common::Status WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                               const rtcp::Packet& pkt);

  // The presentation time of a received packet in its format's clock rate,
  // from the session's time decoder; nothing outside play and record.
  [[nodiscard]] std::optional<int64_t> PacketPTS(const std::shared_ptr<description::Media>& media,
                                                 const rtp::Packet& pkt);
  // The absolute time of a received packet, once the peer's sender report
  // gave the mapping; nothing before, and for formats that only send.
  [[nodiscard]] std::optional<ntp::Time> PacketNTP(const std::shared_ptr<description::Media>& media,
                                                   const rtp::Packet& pkt);

  // ---- For the server, the connections and the stream ----

  // The session id: 32 lower-case hexadecimal digits.
  [[nodiscard]] const std::string& SecretID() const noexcept { return secret_id_; }
  [[nodiscard]] const std::shared_ptr<ServerConn>& Author() const noexcept { return author_; }
  [[nodiscard]] rivelka::Server* Srv() const noexcept { return s_; }
  [[nodiscard]] const common::Strand& GetStrand() const noexcept { return strand_; }
  // Draws the id and starts the session's task (counted in the server's
  // wait group).
  [[nodiscard]] common::Status Initialize();
  // Hands a request to the session's task and waits for the answer; once
  // the session has ended: 400 with ErrClientTerminated, the link kept.
  [[nodiscard]] common::Task<Answer> HandleRequest(std::shared_ptr<ServerConn> sc, base::Request& req);
  // A linked connection has ended. Never blocks.
  void RemoveConn(std::shared_ptr<ServerConn> sc);
  // The connection reads interleaved frames now: the writer of a session
  // that plays or records over TCP may start. Never blocks.
  void StartWriter();
  // The reader of an interleaved channel, or null. Filled at SETUP, before
  // the connection reads frames, unchanged while it does.
  [[nodiscard]] const detail::ReadFunc* TCPCallback(int channel) const;
  // The set-up media of a stream media, or null (no lock: the set does not
  // change while the session plays).
  [[nodiscard]] detail::ServerSessionMedia* SetuppedMedia(const std::shared_ptr<description::Media>& media) const;
  // The set-up medias in SETUP order, and the client RTP ports of those set
  // up over UDP; safe from any task (the stream calls them under its lock).
  [[nodiscard]] std::vector<detail::ServerSessionMedia*> SetuppedMediaList() const;
  [[nodiscard]] std::vector<int> UDPClientRTPPorts() const;
  // A packet of the stream could not be queued for this session.
  void OnStreamWriteError(const common::Error& err);

  // ---- For the medias of the session ----

  // Queues a packet for the writer; ErrClientWriteQueueFull when the queue
  // is full, nothing (and no error) without writer.
  [[nodiscard]] common::Status Push(detail::SessionWrite w);
  // Queues the records of a run in order under one hold of the writer (the
  // items are moved out); answers how many packets a full queue refused
  // (none without writer).
  [[nodiscard]] size_t PushRun(std::span<detail::SessionWrite> run);
  // The protocol fixed by the first SETUP; safe from any task.
  // Prefetching for the stream's fan-out, which serves many readers in
  // turn, each one's state cold: the lines it reads of this session, then
  // (a reader or two later, once those have come) of its first medias, then
  // of their first formats. The inline medias change only before PLAY.
  void PrefetchForFanOut() const noexcept {
    __builtin_prefetch(&first_medias_);
    __builtin_prefetch(&protocol_);
    __builtin_prefetch(&writer_mutex_);
  }
  void PrefetchMediasForFanOut() const noexcept {
    for (const auto& [m, ssm] : first_medias_) {
      if (ssm == nullptr) break;
      ssm->PrefetchForFanOut();
    }
    for (const auto& line : writer_lines_) {
      // A writer dropped meanwhile leaves a stale address: a prefetch of it
      // reads nothing.
      if (const void* p = line.load(std::memory_order_relaxed); p != nullptr) __builtin_prefetch(p);
    }
  }
  void PrefetchFormatsForFanOut() const noexcept {
    for (const auto& [m, ssm] : first_medias_) {
      if (ssm == nullptr) break;
      ssm->PrefetchFormatForFanOut();
    }
  }
  [[nodiscard]] std::optional<rivelka::Protocol> MediaProtocol() const noexcept {
    const int p = protocol_.load(std::memory_order_acquire);
    if (p < 0) return std::nullopt;
    return static_cast<rivelka::Protocol>(p);
  }
  // A UDP packet of the session came now.
  void TouchUDP() override;
  void OnDecodeError(const common::Error& err);
  void OnPacketsLost(uint64_t lost);
  void RegisterTCPCallback(int channel, detail::ReadFunc f) { tcp_callbacks_[channel] = std::move(f); }
  [[nodiscard]] bool Recording() const noexcept { return recording_side_; }

 private:
  struct Reply {
    common::Signal Done;
    Answer Value;
  };
  struct RequestEvent {
    std::shared_ptr<ServerConn> Conn;
    base::Request* Request;
    std::shared_ptr<ServerSession::Reply> Answer;
  };
  struct RemoveConnEvent {
    std::shared_ptr<ServerConn> Conn;
  };
  struct CloseEvent {};
  struct CheckEvent {};
  struct StartWriterEvent {};
  struct WriterErrorEvent {
    common::Error Error;
  };
  using Event =
      std::variant<RequestEvent, RemoveConnEvent, CloseEvent, CheckEvent, StartWriterEvent, WriterErrorEvent>;

  // Queues an event for the session; false once the session has ended.
  // Any task.
  bool Post(Event ev);
  // Serves the queued events in order, on the strand, while `serving_` is
  // set: a request's answer (which may wait) is served by a task of its
  // own, which goes on with the queue once it has answered; the reason to
  // end starts End, which keeps `serving_` set for good.
  void Serve();
  // An event other than a request; the reason to end the session, if any.
  [[nodiscard]] std::optional<common::Error> HandleEvent(Event& ev);
  common::Task<void> ServeRequest(RequestEvent r);
  // Answers a request; the reason to end the session, if any (a TEARDOWN
  // that succeeded).
  common::Task<std::optional<common::Error>> AnswerRequest(RequestEvent& r);
  // The engine's answer to a request, with the handler's callback called
  // when it names one.
  common::Task<detail::ServerSessionEngine::Answer> HandleRequestInner(const std::shared_ptr<ServerConn>& sc,
                                                                       base::Request& req);
  common::Task<ServerStreamAnswer> CallHandler(const detail::ServerSessionEngine::Step& step,
                                               const std::shared_ptr<ServerConn>& sc, base::Request& req);
  void WaitCheck();
  // The check timer follows the engine's deadline.
  void SyncCheckTimer();
  void StartEnd(common::Error reason);
  common::Task<void> End(common::Error reason);
  // Waits until the writers and medias dropped meanwhile have closed.
  common::Task<void> FlushCloses();
  common::Task<void> GStreamerDelay();
  [[nodiscard]] detail::ServerTimes Now() const;

  // ---- What the engine has the session do (the session's task) ----
  const description::Session& StreamDescription(const ServerStream& st) override;
  std::optional<detail::StreamMediaInfo> StreamMedia(const ServerStream& st,
                                                     const std::shared_ptr<description::Media>& m) override;
  std::map<uint8_t, uint32_t> NewLocalSSRCs(const std::vector<uint32_t>& existing,
                                            const description::Media& m) override;
  common::Result<std::shared_ptr<WrappedSRTPContext>> NewSRTPContext(
      const std::map<uint8_t, uint32_t>& local_ssrcs) override;
  common::Status ReaderAdd(const std::shared_ptr<ServerStream>& st, const SessionTransport& t,
                           std::optional<std::array<int, 2>> client_ports) override;
  std::optional<detail::MulticastGroupInfo> MulticastGroup(const ServerStream& st,
                                                           const std::shared_ptr<description::Media>& m) override;
  common::Status AddMedia(const detail::SessionMediaPlan& m) override;
  common::Status CreateWriter(int queue_size) override;
  void DestroyWriter() override;
  void StartWriterNow() override;
  common::Status StartMedias() override;
  void StopMedias() override;
  void TimeDecoder(bool on) override;
  void ReaderSetActive() override;
  void ReaderSetInactive() override;
  std::optional<headers::RTPInfoEntry> RTPInfo(const ServerStream& st, const std::shared_ptr<description::Media>& m,
                                               ntp::Time now) override;
  void Changed() override;

  Server* s_;  // not owned
  std::shared_ptr<ServerConn> author_;
  std::string secret_id_;
  std::any user_data_;
  common::Strand strand_;
  // The session's events. A session is served by short handlers on its
  // strand rather than by a task of its own: a session that plays spends
  // its life with nothing to do, and a waiting task would hold a chain of
  // coroutine frames the whole time.
  std::mutex events_mutex_;
  std::vector<Event> events_;   // guarded by events_mutex_, empty holds no memory
  bool serving_ = true;         // guarded by events_mutex_; until the session's start
  bool events_closed_ = false;  // guarded by events_mutex_
  std::atomic<bool> ended_{false};
  common::Signal closing_;

  // The session's task: its decisions.
  std::optional<detail::ServerSessionEngine> engine_;

  mutable std::shared_mutex props_mutex_;
  // Guarded by props_mutex_ (written by the session's task only): what
  // other tasks read, copied from the engine whenever it changes.
  std::set<std::shared_ptr<ServerConn>> conns_;
  ServerSessionState state_ = ServerSessionStateInitial;
  std::optional<SessionTransport> setupped_transport_;
  std::shared_ptr<ServerStream> setupped_stream_;
  std::string setupped_path_;
  std::string setupped_query_;
  std::shared_ptr<const description::Session> announced_desc_;
  std::map<std::shared_ptr<description::Media>, std::unique_ptr<detail::ServerSessionMedia>> setupped_medias_;
  std::vector<detail::ServerSessionMedia*> setupped_medias_ordered_;
  // The first set-up medias again, inline: the stream's fan-out looks up
  // every reader's media for every run it writes, and a scan of these
  // (most sessions have one or two) touches none of the map's nodes. Set
  // with setupped_medias_, which only SETUP (before PLAY) and the session's
  // end change.
  std::array<std::pair<const description::Media*, detail::ServerSessionMedia*>, 4> first_medias_{};
  // The lines the writer's push reads first, for the fan-out's prefetch
  // (set with writer_).
  std::array<std::atomic<const void*>, 5> writer_lines_{};

  // Set with the first SETUP, read by the packet paths and the stream.
  std::atomic<int> protocol_{-1};
  bool recording_side_ = false;
  // A copy of the set-up medias for the stream, under its own lock (taken
  // with no other lock inside it).
  mutable std::mutex media_list_mutex_;
  std::vector<detail::ServerSessionMedia*> media_list_;
  std::map<int, detail::ReadFunc> tcp_callbacks_;

  // The session's task.
  std::atomic<int64_t> udp_last_packet_time_{0};  // steady clock, nanoseconds since its epoch
  std::optional<common::Timer> check_timer_;
  std::shared_ptr<ServerConn> tcp_conn_;
  // Dropped and not closed yet.
  std::vector<std::unique_ptr<detail::SessionWriter>> closing_writers_;
  std::vector<std::unique_ptr<detail::ServerSessionMedia>> closing_medias_;

  mutable std::shared_mutex writer_mutex_;
  std::unique_ptr<detail::SessionWriter> writer_;  // guarded by writer_mutex_
  bool writer_started_ = false;

  std::unique_ptr<rtptime::GlobalDecoder> time_decoder_;  // guarded by props_mutex_
};

}  // namespace rivelka
