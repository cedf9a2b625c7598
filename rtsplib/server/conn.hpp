// One RTSP connection of the library's server.
//
// A `ServerConn` reads requests and interleaved frames from its socket,
// answers the requests that need no session itself (OPTIONS, DESCRIBE, and
// GET_PARAMETER and SET_PARAMETER without a session), hands every other
// request to a `ServerSession`, turns a handler's refusal for missing
// credentials into a challenge, stamps each response ("CSeq", "Server:
// rivelka") and writes it. The server makes one per accepted socket.
//
// The decisions are its engine's (engine.hpp): where each request
// goes, the stamps of its response, the read mode and deadline. The
// connection owns the socket and its strand: it reads, calls the handler
// and the sessions the engine routes requests to, writes what the engine
// completes and hands interleaved frames to the linked session.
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
#include "rtsplib/server/engine.hpp"
#include "rtsplib/server/handler.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class Server;

namespace detail {
struct ServerTestAccess;
}

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  // What handling one request gives: the response, stamped and ready to
  // write, the error that ends the connection once it is written, and the
  // read mode from now on.
  using Outcome = detail::ServerReply;

  // `s` (not owned) outlives the connection. `socket` may be null for a
  // connection that only handles requests handed to it (tests).
  ServerConn(Server* s, std::shared_ptr<conn::SocketConn> socket, common::Strand strand, conn::TCPEndpoint remote);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Ends the connection; it then ends on its own, with ErrClientTerminated.
  void Close();
  [[nodiscard]] conn::TCPEndpoint RemoteAddr() const noexcept { return remote_; }
  // The connection's identity among the server's, never 0.
  [[nodiscard]] uint64_t ID() const noexcept { return id_; }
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
  // then as the connection's engine says.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> ReadTimeout() const;

 private:
  friend struct detail::ServerTestAccess;

  common::Task<void> Run();
  // The connection's task in the engine's read mode: runs RunInner, then
  // parks the connection or ends it.
  common::Task<void> Serve();
  // Reads and handles messages; the reason to end the connection, or
  // nothing when it carries interleaved frames and has none buffered: it
  // then parks.
  common::Task<std::optional<common::Error>> RunInner();
  // A connection that carries interleaved frames waits for them without a
  // task (a player's connection spends its life so, between rare
  // messages): one read at a time, whose handler hands the frames to the
  // session and reads again, and hands any other message to a new task.
  void Park();
  void Parked(common::Status ok);
  // Ends the connection's task.
  common::Task<void> Finish(common::Error reason);
  // Reads the message that has begun to arrive and handles it; the reason
  // to end the connection, if any.
  common::Task<std::optional<common::Error>> HandleMessage();
  // Hands the session the interleaved frames that the read buffer holds
  // whole, without a task: the packets a publisher sent together reach the
  // stream's readers together, and each reader's writer is woken once for
  // them (at most kBufferedFrames at a time). How many it handled; -1 when
  // the connection is closing.
  int HandleBufferedFrames();
  // An interleaved frame of the session's media.
  void HandleFrame(base::InterleavedFrame& fr);
  static constexpr int kBufferedFrames = 64;
  // The reply to a request, before the stamps.
  common::Task<detail::ServerReply> Route(base::Request& req);
  common::Task<detail::ServerReply> HandleInSession(base::Request& req, std::string id, bool create);
  void SetSession(std::shared_ptr<ServerSession> ss);

  Server* s_;  // not owned
  std::shared_ptr<conn::SocketConn> socket_;
  common::Strand strand_;
  conn::TCPEndpoint remote_;
  uint64_t id_;
  std::any user_data_;
  common::Signal done_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closing_{false};

  mutable std::shared_mutex props_mutex_;
  std::shared_ptr<ServerSession> session_;  // guarded by props_mutex_
  rivelka::Tunnel tunnel_ = TunnelNone;     // guarded by props_mutex_

  // The connection's task (and the sessions it waits for).
  detail::ServerConnEngine engine_;
};

}  // namespace rivelka
