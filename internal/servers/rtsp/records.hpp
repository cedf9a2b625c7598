// The server's record of each RTSP connection (`Conn`) and session
// (`Session`): their identity for the control API and the hooks, their log
// prefixes, and, for sessions, what they are to the path (reader or
// publisher) and the counters of lost, faulty and discarded packets.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/local_time.hpp"
#include "common/random.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/protocols/rtsp/mpegts_demuxer.hpp"
#include "internal/protocols/rtsp/rtsp.hpp"
#include "internal/servers/rtsp/server.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/session.hpp"

namespace velm::servers::rtsp {

class Conn final : public logger::Writer {
 public:
  Conn(Server* s, rivelka::ServerConn* rconn);

  // Logs "opened" and starts the connect hook.
  void Open();
  // Logs "closed: ..." and ends the connect hook.
  void OnClose(const common::Error& reason);
  // DESCRIBE.
  common::Task<rivelka::ServerStreamAnswer> OnDescribe(rivelka::ServerHandlerOnDescribeCtx ctx);

  [[nodiscard]] bool Enabled(logger::Level level) const override { return s_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  [[nodiscard]] rivelka::ServerConn* RConn() const noexcept { return rconn_; }
  [[nodiscard]] const common::UUID& UUID() const noexcept { return uuid_; }
  [[nodiscard]] const common::LocalTime& Created() const noexcept { return created_; }
  [[nodiscard]] std::string RemoteAddr() const;

 private:
  Server* s_;
  rivelka::ServerConn* rconn_;
  common::UUID uuid_ = common::UUID::New();
  common::LocalTime created_ = common::LocalTime::Now();
  std::string prefix_;
  hooks::Closer on_disconnect_;
};

class Session final : public defs::Reader, public defs::Publisher {
 public:
  Session(Server* s, rivelka::ServerSession* rsession, rivelka::ServerConn* rconn);
  ~Session() override;

  // Starts the counters and logs "created by ...".
  void Open();
  // The end of the session (library end or kick); runs once.
  common::Task<void> OnClose(common::Error reason);

  common::Task<rivelka::ServerAnswer> OnAnnounce(rivelka::ServerHandlerOnAnnounceCtx ctx);
  common::Task<rivelka::ServerStreamAnswer> OnSetup(rivelka::ServerHandlerOnSetupCtx ctx);
  common::Task<rivelka::ServerAnswer> OnPlay(rivelka::ServerHandlerOnPlayCtx ctx);
  common::Task<rivelka::ServerAnswer> OnRecord(rivelka::ServerHandlerOnRecordCtx ctx);
  common::Task<rivelka::ServerAnswer> OnPause(rivelka::ServerHandlerOnPauseCtx ctx);

  void OnPacketsLost(uint64_t n) {
    if (Dumpers* d = TheDumpers()) d->packets_lost.Add(n);
  }
  void OnDecodeError(common::Error err) {
    if (Dumpers* d = TheDumpers()) d->decode_errors.Add(std::move(err));
  }
  void OnStreamWriteError() {
    if (Dumpers* d = TheDumpers()) d->discarded.Increase();
  }

  // The API record; the caller holds the server's lock.
  [[nodiscard]] defs::APIRTSPSession APIItem() const;

  // logger::Writer (both bases): "[session xxxxxxxx] " before each line.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return s_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;
  // defs::Reader and defs::Publisher: cancels the library session.
  void Close() override;
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override;
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override;

  [[nodiscard]] rivelka::ServerSession* RSession() const noexcept { return rsession_; }
  [[nodiscard]] const common::UUID& UUID() const noexcept { return uuid_; }
  [[nodiscard]] const common::LocalTime& Created() const noexcept { return created_; }
  [[nodiscard]] logger::Writer* Log() noexcept { return static_cast<defs::Reader*>(this); }

 private:
  [[nodiscard]] std::string TypeWord() const { return s_->Encryption ? "rtspsSession" : "rtspSession"; }
  // RECORD of one MPEG-TS track with "rtspDemuxMpegts" on: the publisher
  // is added by the demuxer's task once the tracks are known.
  rivelka::ServerAnswer StartDemuxer(const std::shared_ptr<rivelka::description::Media>& media,
                                     defs::PathAccessRequest access);

  Server* s_;
  rivelka::ServerSession* rsession_;
  std::string remote_addr_;
  common::UUID uuid_ = common::UUID::New();
  common::LocalTime created_ = common::LocalTime::Now();
  std::string prefix_;
  bool closed_ = false;

  // The counters of lost, faulty and discarded packets. Most sessions never
  // count one: they are made and started with the first count (from any
  // thread), never once the session is closing (that count is dropped),
  // and kept until the session goes.
  struct Dumpers {
    explicit Dumpers(common::Runtime& runtime) : packets_lost(runtime), decode_errors(runtime), discarded(runtime) {}
    counterdumper::Dumper packets_lost;
    errordumper::Dumper decode_errors;
    counterdumper::Dumper discarded;
  };
  [[nodiscard]] Dumpers* TheDumpers();
  std::atomic<Dumpers*> dumpers_{nullptr};
  std::mutex dumpers_mutex_;
  std::unique_ptr<Dumpers> dumpers_owned_;  // guarded by dumpers_mutex_
  bool dumpers_closed_ = false;             // guarded by dumpers_mutex_

  // The session's task.
  std::shared_ptr<const conf::Path> path_conf_;
  std::shared_ptr<defs::Path> path_;
  std::shared_ptr<rivelka::ServerStream> rtsp_stream_;
  hooks::Closer on_unread_;
  std::unique_ptr<protocols::rtsp::SessionSource> source_;
  std::shared_ptr<protocols::rtsp::SubStreamPlace> place_;
  std::shared_ptr<stream::SubStream> sub_stream_;
  // In MPEG-TS demux mode. Its task sets path_ and sub_stream_; nothing
  // else touches them in that mode until the close, which reads them once
  // that task has ended (PAUSE is refused).
  std::unique_ptr<protocols::rtsp::MPEGTSDemuxer> mpegts_demuxer_;

  mutable std::shared_mutex mutex_;
  std::string user_;        // guarded by mutex_
  std::string user_agent_;  // guarded by mutex_
};

// The packet consumer handed to a path's stream: the library's fan-out,
// keeping the library server alive as long as the stream keeps it.
class StreamAdapter final : public stream::PacketConsumer {
 public:
  // `name`: "RTSP stream" or "RTSPS stream".
  StreamAdapter(std::shared_ptr<rivelka::Server> srv, std::shared_ptr<rivelka::ServerStream> st, std::string_view name)
      : srv_(std::move(srv)), st_(std::move(st)), name_(name) {}
  [[nodiscard]] std::string_view Name() const override { return name_; }
  common::Status WritePackets(const rivelka::description::Media& media, const std::vector<rivelka::rtp::Packet>& pkts,
                              std::chrono::system_clock::time_point ntp) override;
  void ReloadDesc() override;
  [[nodiscard]] uint64_t OutboundBytes() const override;
  void Close() override;
  [[nodiscard]] const std::shared_ptr<rivelka::ServerStream>& Inner() const noexcept { return st_; }

 private:
  std::shared_ptr<rivelka::Server> srv_;
  std::shared_ptr<rivelka::ServerStream> st_;
  std::string_view name_;
};

// A response of this status, to be completed by the library.
inline rivelka::base::Response Resp(rivelka::base::StatusCode code) {
  rivelka::base::Response r;
  r.StatusCode = code;
  return r;
}

// The entry of every path request: the path name from the callback's path
// (400 "invalid path" when it is empty or lacks the leading "/"), and the
// access request (credentials, peer IP, digest verification).
struct RequestEntry {
  std::optional<rivelka::ServerAnswer> Refused;
  defs::PathAccessRequest Access;
};
[[nodiscard]] RequestEntry CommonEntry(Server* s, rivelka::ServerConn* rconn, const rivelka::base::Request& req,
                                       const std::string& path, const std::string& query, bool publish);
// The answer to a path manager's error: 401 (with the challenge marker when
// credentials are to be asked), 404 for a path without stream (when
// `not_found_404`), 400 otherwise.
[[nodiscard]] rivelka::ServerAnswer PathError(const common::Error& err, bool not_found_404);
// The library server stream of a path's stream for this server.
[[nodiscard]] common::Result<std::shared_ptr<rivelka::ServerStream>> ServerStreamOf(Server* s, stream::Stream& st);

}  // namespace velm::servers::rtsp
