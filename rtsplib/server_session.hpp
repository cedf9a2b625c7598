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
// A session ends on TEARDOWN, when its time-out check fires, when its last
// connection goes while it does not stream over UDP, when its writer fails,
// or when it is closed (also by the server's end). Ending closes every
// connection still linked to it.
#pragma once

#include <any>
#include <functional>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/server_handler.hpp"

namespace rivelka {

class Server;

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

// The time-outs of a session at the instant `now`: ErrServerSessionTimedOut
// when a recording session had no UDP packet for `read_timeout`, or when
// any other session had neither a request nor a UDP packet for
// `idle_timeout`; nothing otherwise. Times are whole seconds for the last
// UDP packet, as the readers store them.
[[nodiscard]] std::optional<common::Error> SessionTimedOut(ServerSessionState state,
                                                           std::chrono::system_clock::time_point now,
                                                           std::chrono::system_clock::time_point last_request,
                                                           int64_t udp_last_packet_unix,
                                                           std::chrono::nanoseconds read_timeout,
                                                           std::chrono::nanoseconds idle_timeout);

// Path and query of a request URL: for ANNOUNCE as they are; for the other
// methods, one trailing "/" removed from the query when it ends with one,
// else from the path when it is longer than one character and ends with
// one.
void PathAndQuery(const base::URL& u, bool announce, std::string& path, std::string& query);

// A packet reader of a session: takes one received packet (the first `n`
// bytes of `buf`) and answers whether it kept the buffer (moved it out).
using ReadFunc = std::function<bool(common::Bytes& buf, size_t n)>;

// The time-out written in the "Session" header: IdleTimeout in whole
// seconds minus 5, at least 1.
[[nodiscard]] uint32_t SessionHeaderTimeout(std::chrono::nanoseconds idle_timeout);

}  // namespace detail

class ServerSession : public std::enable_shared_from_this<ServerSession> {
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
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Ends the session with ErrClientTerminated. Any task; never blocks.
  void Close();
  [[nodiscard]] ServerSessionState State() const;
  [[nodiscard]] std::string Path() const;
  [[nodiscard]] std::string Query() const;
  [[nodiscard]] std::vector<std::shared_ptr<ServerConn>> Conns() const;
  [[nodiscard]] std::optional<SessionTransport> Transport() const;
  void SetUserData(std::any v) { user_data_ = std::move(v); }
  [[nodiscard]] const std::any& UserData() const noexcept { return user_data_; }

  // ---- For the server and the connections ----

  // The session id: 32 lower-case hexadecimal digits.
  [[nodiscard]] const std::string& SecretID() const noexcept { return secret_id_; }
  [[nodiscard]] const std::shared_ptr<ServerConn>& Author() const noexcept { return author_; }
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
  // The reader of an interleaved channel, or null. Filled before the
  // connection reads frames, unchanged while it does.
  [[nodiscard]] const detail::ReadFunc* TCPCallback(int channel) const;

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
  using Event = std::variant<RequestEvent, RemoveConnEvent, CloseEvent, CheckEvent, StartWriterEvent>;

  common::Task<void> Run();
  common::Task<common::Error> RunInner();
  common::Task<void> RunChecks();
  common::Task<void> End(common::Error reason);
  common::Task<Answer> HandleRequestInner(const std::shared_ptr<ServerConn>& sc, base::Request& req);
  // Whether the session streams over UDP (unicast or multicast) now.
  [[nodiscard]] bool StreamingOverUDP() const;

  Server* s_;  // not owned
  std::shared_ptr<ServerConn> author_;
  std::string secret_id_;
  std::any user_data_;
  common::Strand strand_;
  common::Channel<Event> events_;
  std::atomic<bool> ended_{false};

  mutable std::shared_mutex props_mutex_;
  // Guarded by props_mutex_ (written by the session's task only).
  std::set<std::shared_ptr<ServerConn>> conns_;
  ServerSessionState state_ = ServerSessionStateInitial;
  std::optional<SessionTransport> setupped_transport_;
  std::string setupped_path_;
  std::string setupped_query_;

  // The session's task.
  std::chrono::system_clock::time_point last_request_time_;
  std::atomic<int64_t> udp_last_packet_time_{0};
  std::optional<common::Timer> check_timer_;
};

}  // namespace rivelka
