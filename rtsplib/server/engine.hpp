// The decisions of the library server's RTSP connections that need neither
// sockets nor clocks nor locks: which requests a connection answers itself
// and which go to the handler or to a session, the completion of DESCRIBE
// answers, the authentication challenge, the stamps of every response
// ("CSeq", "Server: rivelka"), which messages a connection may read in
// which mode, and the read deadline.
//
// The connection (conn.hpp) owns one `ServerConnEngine` on its
// strand, feeds it every request and message it reads, asks the handler
// and the sessions what the engine routes to them, and writes what the
// engine completes:
//
//   detail::ServerConnEngine e(settings);
//   auto route = e.Request(req, offers);
//   switch (route.Kind) {
//     case detail::ServerConnEngine::To::Answer:   reply = std::move(route.Reply); break;
//     case detail::ServerConnEngine::To::Describe: ... OnDescribe, e.Described(...), ...
//     case detail::ServerConnEngine::To::Session:  ... the session answers ...
//   }
//   auto out = e.Finish(req, std::move(reply));      // stamped, ready to write
//   if (out.SwitchReadTCP) e.SwitchRead(*out.SwitchReadTCP);
//
// This header also holds what the engines of connections and sessions
// share: the server's settings as they see them, the callbacks the
// handler offers, and the records of answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/auth/verify_method.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/protocol.hpp"

namespace rivelka {

namespace description {
struct Session;
}

class ServerStream;

// How a connection carries RTSP.
enum Tunnel : int {
  TunnelNone = 0,
  TunnelHTTP = 1,
  TunnelWebSocket = 2,
};

struct ConnTransport {
  rivelka::Tunnel Tunnel = TunnelNone;
};

// The media transport of a session, fixed by its first SETUP.
struct SessionTransport {
  rivelka::Protocol Protocol = ProtocolUDP;
  headers::TransportProfile Profile = headers::TransportProfileAVP;
  friend bool operator==(const SessionTransport&, const SessionTransport&) = default;
};

// The answer of a request callback.
struct ServerAnswer {
  base::Response Response;
  // Ends the connection after the response is written; ErrServerAuth asks
  // for credentials instead when the request carried none.
  std::optional<common::Error> Error;
};

// The answer of OnDescribe and OnSetup: also the stream to describe or to
// play (none for a publisher's SETUP, or when DESCRIBE answers with a body
// of its own).
struct ServerStreamAnswer {
  base::Response Response;
  std::shared_ptr<ServerStream> Stream;
  std::optional<common::Error> Error;
};

// Whether a DESCRIBE asks for the multicast form: a range is configured and
// the query holds the key "vlcmulticast".
[[nodiscard]] bool CheckMulticastEnabled(std::string_view multicast_ip_range, std::string_view query);

// Whether a request carries an "Authorization" header that reads and names
// a user.
[[nodiscard]] bool CredentialsProvided(const base::Request& req);

namespace detail {

// The request callbacks a handler offers.
struct ServerOffers {
  bool Describe = false;
  bool Announce = false;
  bool Setup = false;
  bool Play = false;
  bool Record = false;
  bool Pause = false;
  bool GetParameter = false;
  bool SetParameter = false;
};

// The methods of the "Public" header: DESCRIBE, ANNOUNCE, SETUP, PLAY,
// RECORD and PAUSE when offered, GET_PARAMETER always, SET_PARAMETER when
// offered, TEARDOWN always; joined with ", ".
[[nodiscard]] std::string PublicMethods(const ServerOffers& offers);

// What the engines know of their server: its settings with the defaults
// filled in, and what it has opened.
struct ServerEngineSettings {
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::nanoseconds IdleTimeout{std::chrono::seconds(60)};
  // Between two checks of a session's time-outs.
  std::chrono::nanoseconds CheckStreamPeriod{std::chrono::seconds(1)};
  int WriteQueueSize = 256;
  // UDP unicast (the server's RTP and RTCP listeners, and their ports).
  bool UDP = false;
  int UDPRTPPort = 0;
  int UDPRTCPPort = 0;
  // Multicast: the range the groups come from; empty: none.
  std::string MulticastIPRange;
  // RTSPS: media travel as SRTP.
  bool TLS = false;
  std::vector<auth::VerifyMethod> AuthMethods = {auth::VerifyMethodBasic, auth::VerifyMethodDigestMD5};
};

// What a connection (or a session, to a connection) answers to a request.
struct ServerReply {
  base::Response Response;
  // Ends the connection once the response is written.
  std::optional<common::Error> Error;
  // The read mode from now on: interleaved frames (true) or requests.
  std::optional<bool> SwitchReadTCP;
};

// A reply of this status, with no header and no error (or this one).
[[nodiscard]] ServerReply Reply(base::StatusCode code, std::optional<common::Error> err = std::nullopt);

class ServerConnEngine {
 public:
  // The settings outlive the engine.
  explicit ServerConnEngine(const ServerEngineSettings& s) : s_(&s) {}

  enum class To {
    Answer,     // answered by the connection: Reply
    Describe,   // OnDescribe with Path and Query
    Parameter,  // OnGetParameter or OnSetParameter outside a session, with Path and Query
    Session,    // to the session named SessionID (empty: none named), made anew when Create
  };
  struct Route {
    To Kind = To::Answer;
    ServerReply Reply;
    std::string Path;
    std::string Query;
    std::string SessionID;
    bool Create = false;
  };
  // Where a request goes: a missing or repeated "CSeq" and a target "*" for
  // another method than OPTIONS are refused (400, ErrServerCSeqMissing,
  // ErrServerInvalidPath); OPTIONS without session is answered with
  // "Public"; a request whose callback is missing, or that needs a session
  // and names none, is answered 501.
  [[nodiscard]] Route Request(const base::Request& req, const ServerOffers& offers) const;

  // A request for a session on a connection linked to one (`linked` its
  // id): refused (400, ErrServerLinkedToOtherSession) when it names another.
  [[nodiscard]] static std::optional<ServerReply> CheckLink(std::string_view id, std::string_view linked);
  // The session could not be found or made: 454 for
  // ErrServerSessionNotFound, else 400, with the error.
  [[nodiscard]] static ServerReply SessionRefused(common::Error e);

  // DESCRIBE once its handler answered, with the request's query: a
  // refusal as it is; an acceptance gets "Content-Base" (the request URL
  // and "/") and "Content-Type: application/sdp", and, when it names a
  // stream, needs the stream's description in the form given here (the
  // handler's error is then dropped). An acceptance without stream and
  // without body is the handler's fault: the program stops.
  struct Described {
    ServerReply Reply;
    bool NeedsDescription = false;
    bool Multicast = false;     // the form asked for: multicast,
    bool BackChannels = false;  // with back channels
  };
  [[nodiscard]] Described Describe(const base::Request& req, std::string_view query, ServerStreamAnswer ans) const;
  // The reply of a DESCRIBE that needed a description: its SDP as body, or
  // 500 with the error of the description or of its writing.
  [[nodiscard]] static ServerReply WithDescription(ServerReply pending, common::Result<description::Session> desc);

  // The stamps of every response: a refusal for want of credentials
  // (ErrServerAuth) to a request that carried none becomes a challenge
  // ("WWW-Authenticate", one value per method) and no longer ends the
  // connection; "CSeq" as the request's (unless it was missing); "Server:
  // rivelka", replacing the handler's.
  [[nodiscard]] ServerReply Finish(const base::Request& req, ServerReply r);

  // Whether the request's credentials match (false for an empty expected
  // user), with the server's methods, the realm "ipcam" and the
  // connection's nonce, drawn on first use and kept for its life.
  [[nodiscard]] bool VerifyCredentials(const base::Request& req, std::string_view user, std::string_view pass);

  // Reading. The connection reads requests until a PLAY or RECORD over TCP
  // switches it to interleaved frames (and requests between them), and
  // back after PAUSE or TEARDOWN.
  void SwitchRead(bool frames) noexcept { frames_ = frames; }
  [[nodiscard]] bool ReadsFrames() const noexcept { return frames_; }
  // The distance of the next read's deadline (none: no deadline), given
  // whether the linked session records: reading frames, ReadTimeout while
  // it records and IdleTimeout otherwise; reading requests, none while it
  // records (a publisher over UDP may stay silent) and IdleTimeout otherwise.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> ReadTimeout(bool recording) const;
  // What reading a response ends the connection with
  // (ErrServerUnexpectedResponse), and an interleaved frame while requests
  // are read (ErrClientUnexpectedFrame); nothing for a frame in frame mode.
  [[nodiscard]] static common::Error UnexpectedResponse();
  [[nodiscard]] std::optional<common::Error> CheckFrame() const;

 private:
  const ServerEngineSettings* s_;  // not owned
  bool frames_ = false;
  std::string auth_nonce_;
};

}  // namespace detail
}  // namespace rivelka
