// What the library's RTSP server asks of the program that embeds it: one
// `ServerHandler` holding optional callbacks, each with its own record of
// arguments.
//
// A callback left empty is absent: the server then does what a server
// without that feature does (answers 501 to the request, writes a line on
// standard error for lost packets and decode errors, and so on). Callbacks
// that answer a request, and those that run when a connection or session
// ends, are coroutines, so that they can wait for other components (a path
// lookup, say) without blocking a thread:
//
//   rivelka::ServerHandler h;
//   h.OnDescribe = [this](rivelka::ServerHandlerOnDescribeCtx ctx) -> common::Task<rivelka::ServerDescribeAnswer> {
//     auto stream = co_await FindStream(ctx.Path);
//     if (!stream) co_return {{base::StatusNotFound}, nullptr, std::nullopt};
//     co_return {{base::StatusOK}, stream, std::nullopt};
//   };
//
// Callbacks run on the tasks of connections, sessions and streams, several
// at a time; the handler guards its own state. The records point at objects
// of the server that stay valid for the duration of the call; the response
// a request callback returns is the one written to the peer, completed by
// the server. An error returned beside it ends the connection once the
// response is written, and becomes the connection's close reason, except
// liberrors::ErrServerAuth, which turns into an authentication challenge
// when the request carried no credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/server/engine.hpp"

namespace rivelka {

namespace description {
struct Session;
}

class ServerConn;
class ServerSession;
class ServerStream;

struct ServerHandlerOnConnOpenCtx {
  ServerConn* Conn = nullptr;
};

struct ServerHandlerOnConnCloseCtx {
  ServerConn* Conn = nullptr;
  common::Error Error;  // why the connection ended
};

struct ServerHandlerOnSessionOpenCtx {
  ServerSession* Session = nullptr;
  ServerConn* Conn = nullptr;  // the connection that created it
};

struct ServerHandlerOnSessionCloseCtx {
  ServerSession* Session = nullptr;
  common::Error Error;
};

// Path and Query come from the request URL: for every method but ANNOUNCE,
// one trailing "/" is removed from the query when it ends with one, else
// from the path when it is longer than one character and ends with one.
struct ServerHandlerOnDescribeCtx {
  ServerConn* Conn = nullptr;
  const base::Request* Request = nullptr;
  std::string Path;
  std::string Query;
};

struct ServerHandlerOnAnnounceCtx {
  ServerSession* Session = nullptr;
  ServerConn* Conn = nullptr;
  const base::Request* Request = nullptr;
  std::string Path;
  std::string Query;
  const description::Session* Description = nullptr;  // read and checked
};

struct ServerHandlerOnSetupCtx {
  ServerSession* Session = nullptr;
  ServerConn* Conn = nullptr;
  const base::Request* Request = nullptr;
  std::string Path;
  std::string Query;
  SessionTransport Transport;
};

// PLAY, RECORD and PAUSE; GET_PARAMETER and SET_PARAMETER, where Session is
// null outside a session.
struct ServerHandlerOnRequestCtx {
  ServerSession* Session = nullptr;
  ServerConn* Conn = nullptr;
  const base::Request* Request = nullptr;
  std::string Path;
  std::string Query;
};
using ServerHandlerOnPlayCtx = ServerHandlerOnRequestCtx;
using ServerHandlerOnRecordCtx = ServerHandlerOnRequestCtx;
using ServerHandlerOnPauseCtx = ServerHandlerOnRequestCtx;
using ServerHandlerOnGetParameterCtx = ServerHandlerOnRequestCtx;
using ServerHandlerOnSetParameterCtx = ServerHandlerOnRequestCtx;

struct ServerHandlerOnPacketsLostCtx {
  ServerSession* Session = nullptr;
  uint64_t Lost = 0;
};

struct ServerHandlerOnDecodeErrorCtx {
  ServerSession* Session = nullptr;
  common::Error Error;
};

struct ServerHandlerOnStreamWriteErrorCtx {
  ServerSession* Session = nullptr;
  common::Error Error;
};

struct ServerHandler {
  // When a connection's task starts, before anything is read.
  std::function<void(const ServerHandlerOnConnOpenCtx&)> OnConnOpen;
  // The last step of a connection's task.
  std::function<common::Task<void>(ServerHandlerOnConnCloseCtx)> OnConnClose;
  // Every request read, before it is handled.
  std::function<void(ServerConn*, const base::Request&)> OnRequest;
  // Every response, stamped with "CSeq" and "Server", before it is written.
  std::function<void(ServerConn*, const base::Response&)> OnResponse;
  // When a session's task starts.
  std::function<void(const ServerHandlerOnSessionOpenCtx&)> OnSessionOpen;
  // The last step of a session's task.
  std::function<common::Task<void>(ServerHandlerOnSessionCloseCtx)> OnSessionClose;

  // Answering 200 to DESCRIBE requires a stream or a non-empty body.
  std::function<common::Task<ServerStreamAnswer>(ServerHandlerOnDescribeCtx)> OnDescribe;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnAnnounceCtx)> OnAnnounce;
  std::function<common::Task<ServerStreamAnswer>(ServerHandlerOnSetupCtx)> OnSetup;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnPlayCtx)> OnPlay;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnRecordCtx)> OnRecord;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnPauseCtx)> OnPause;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnGetParameterCtx)> OnGetParameter;
  std::function<common::Task<ServerAnswer>(ServerHandlerOnSetParameterCtx)> OnSetParameter;

  // From the packet readers and the stream's fan-out; must not block.
  std::function<void(const ServerHandlerOnPacketsLostCtx&)> OnPacketsLost;
  std::function<void(const ServerHandlerOnDecodeErrorCtx&)> OnDecodeError;
  std::function<void(const ServerHandlerOnStreamWriteErrorCtx&)> OnStreamWriteError;
};

// The methods a server with this handler offers, for the "Public" header:
// DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD and PAUSE when their callbacks
// are present, GET_PARAMETER always, SET_PARAMETER when present, TEARDOWN
// always; joined with ", ".
[[nodiscard]] std::string PublicMethods(const ServerHandler& h);

namespace detail {
// The request callbacks the handler has.
[[nodiscard]] ServerOffers OffersOf(const ServerHandler& h);
}  // namespace detail

}  // namespace rivelka
