// One RTSP connection of the library's server.
//
// A `ServerConn` reads requests and interleaved frames from its socket,
// answers the requests that need no session itself (OPTIONS, DESCRIBE, and
// GET_PARAMETER and SET_PARAMETER without a session), hands every other
// request to a `ServerSession`, turns a handler's refusal for missing
// credentials into a challenge, stamps each response ("CSeq", "Server:
// rivelka") and writes it. The server makes one per accepted socket.
//
// Two layers: the request handling (`HandleRequest`), which takes a parsed
// request and gives the response to write, the error that ends the
// connection after it, and the read mode that follows, and touches neither
// the socket nor a clock; and the connection's task, which owns the socket,
// sets the read deadline (`ReadTimeout`), reads, writes what the handling
// gives and hands interleaved frames to the linked session.
//
// The connection's task runs on its own strand and handles requests one at
// a time, in arrival order. The public operations may be called from any
// task.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/conn/socket_conn.hpp"
#include "rtsplib/server_handler.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class Server;

namespace detail {
struct ServerTestAccess;
}

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  // What handling one request gives.
  struct Outcome {
    base::Response Response;  // stamped, ready to write
    // Ends the connection once the response is written.
    std::optional<common::Error> Error;
    // The read mode from now on: interleaved frames (true) or requests.
    std::optional<bool> SwitchReadTCP;
  };

  // `s` (not owned) outlives the connection. `socket` may be null for a
  // connection that only handles requests handed to it (tests).
  ServerConn(Server* s, std::shared_ptr<conn::SocketConn> socket, common::Strand strand, conn::TCPEndpoint remote);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Ends the connection; it then ends on its own, with ErrClientTerminated.
  void Close();
  [[nodiscard]] conn::TCPEndpoint RemoteAddr() const noexcept { return remote_; }
  [[nodiscard]] conn::TCPEndpoint LocalAddr() const;
  void SetUserData(std::any v) { user_data_ = std::move(v); }
  [[nodiscard]] const std::any& UserData() const noexcept { return user_data_; }
  // The session the connection is linked to, or null.
  [[nodiscard]] std::shared_ptr<ServerSession> Session() const;
  [[nodiscard]] ConnTransport Transport() const;
  [[nodiscard]] ConnStats Stats() const;
  // Whether the request's credentials match (false for an empty expected
  // user), checked with the server's methods, the realm "ipcam" and the
  // connection's nonce, drawn on first use and kept for its life.
  [[nodiscard]] bool VerifyCredentials(const base::Request& req, std::string_view user, std::string_view pass);

  // ---- For the server and its sessions ----

  // The tunnel that carries the connection; before Start.
  void SetTunnel(rivelka::Tunnel t);
  // Starts the connection's task (counted in the server's wait group).
  void Start();
  // Set once the connection's task has ended.
  [[nodiscard]] common::Signal& Done() noexcept { return done_; }
  // A session that ends unlinks itself. Never blocks.
  void RemoveSession(std::shared_ptr<ServerSession> ss);
  // The socket (interleaved writes of the linked session).
  [[nodiscard]] conn::SocketConn* Socket() const noexcept { return socket_.get(); }

  // ---- Request handling ----

  // Handles one request; on the connection's strand.
  [[nodiscard]] common::Task<Outcome> HandleRequest(base::Request& req);
  // The read deadline's distance for the next read (none: no deadline):
  // ReadTimeout for the first message of a new connection (its first bytes
  // tell plain RTSP from a tunnel, whose HTTP request is read with them),
  // ReadTimeout while the linked session records and frames are read,
  // none while it records otherwise, IdleTimeout in every other case.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> ReadTimeout(bool tcp_read_func) const;

 private:
  friend struct detail::ServerTestAccess;

  // The response and error of a request, before the stamps.
  struct Inner {
    base::Response Response;
    std::optional<common::Error> Error;
    std::optional<bool> SwitchReadTCP;
  };

  common::Task<void> Run();
  // The connection's task from a given read mode: runs RunInner, then
  // parks the connection or ends it.
  common::Task<void> Serve(bool tcp);
  // Reads and handles messages; the reason to end the connection, or
  // nothing when it carries interleaved frames and has none buffered: it
  // then parks.
  common::Task<std::optional<common::Error>> RunInner(bool tcp);
  // A connection that carries interleaved frames waits for them without a
  // task (a player's connection spends its life so, between rare
  // messages): one read at a time, whose handler hands the frames to the
  // session and reads again, and hands any other message to a new task.
  void Park();
  void Parked(common::Status ok);
  // Ends the connection's task.
  common::Task<void> Finish(common::Error reason);
  // Reads the message that has begun to arrive and handles it; the reason
  // to end the connection, if any. `tcp`: the connection carries a
  // session's interleaved media (updated by the answer to a request).
  common::Task<std::optional<common::Error>> HandleMessage(bool& tcp);
  // Hands the session the interleaved frames that the read buffer holds
  // whole, without a task: the packets a publisher sent together reach the
  // stream's readers together, and each reader's writer is woken once for
  // them (at most kBufferedFrames at a time). How many it handled; -1 when
  // the connection is closing.
  int HandleBufferedFrames();
  // An interleaved frame of the session's media.
  void HandleFrame(base::InterleavedFrame& fr);
  static constexpr int kBufferedFrames = 64;
  common::Task<Inner> HandleRequestInner(base::Request& req);
  common::Task<Inner> HandleDescribe(base::Request& req, std::string path, std::string query);
  common::Task<Inner> HandleInSession(base::Request& req, std::string id, bool create);
  void SetSession(std::shared_ptr<ServerSession> ss);

  Server* s_;  // not owned
  std::shared_ptr<conn::SocketConn> socket_;
  common::Strand strand_;
  conn::TCPEndpoint remote_;
  std::any user_data_;
  common::Signal done_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};

  mutable std::shared_mutex props_mutex_;
  std::shared_ptr<ServerSession> session_;  // guarded by props_mutex_
  rivelka::Tunnel tunnel_ = TunnelNone;     // guarded by props_mutex_

  // The connection's task (and the sessions it waits for).
  std::string auth_nonce_;
};

}  // namespace rivelka
