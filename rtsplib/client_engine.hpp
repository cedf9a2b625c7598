// The decisions of the library's RTSP client that need neither sockets nor
// clocks: the request exchange (sequence numbers, session identifier,
// authentication retry, answers to the server's own requests), the timers of
// keep-alive and inactivity as deadlines, the checks of DESCRIBE answers
// (content type, base URL, redirects), the choice of transport for a SETUP
// and the checks of its answer, and the local UDP port pairs.
//
// The client (client.hpp) owns one `ClientExchange` and one `ClientTimers`
// on its task, feeds them what it sends and reads and the time of its clock,
// and does what they answer:
//
//   detail::ClientExchange ex;
//   ex.UserAgent = "rivelka";
//   auto cseq = ex.Prepare(req);                 // CSeq, Session, User-Agent, Authorization
//   ... write req, read responses until ex.IsAnswer(res, cseq) ...
//   auto next = ex.Process(req, res);            // Session header, 401
//   if (next && *next == detail::ClientExchange::Next::Retry) ... send req again
//
//   detail::ClientTimers t;
//   t.ArmKeepAlive(now, ex.KeepAlivePeriod());
//   ... wait until t.Next() ...
//   switch (t.Take(clock.Now())) { ... }
//
// Nothing here locks: the client task is the only user.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/auth/sender.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/headers/transport.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace rivelka {

namespace description {
struct Media;
struct Session;
}  // namespace description

// The state of a client's session.
enum ClientState : int {
  ClientStateInitial = 0,
  ClientStatePrePlay = 1,
  ClientStatePlay = 2,
  ClientStatePreRecord = 3,
  ClientStateRecord = 4,
};

// "initial", "prePlay", "play", "preRecord", "record"; "unknown" otherwise.
[[nodiscard]] std::string_view String(ClientState s);

namespace detail {

// The feature tag of ONVIF audio back channels (ONVIF Streaming
// Specification, "Require: www.onvif.org/ver20/backchannel").
inline constexpr std::string_view ClientBackChannelTag = "www.onvif.org/ver20/backchannel";

// The redirects that one DESCRIBE follows in a row; one more fails it.
inline constexpr int ClientMaxRedirects = 10;

// A DESCRIBE that was redirected more than ClientMaxRedirects times in a row.
inline constexpr common::ErrorKind ErrClientTooManyRedirects{"too many redirects"};

// ErrClientInvalidState with the allowed states, unless `s` is one of them.
[[nodiscard]] common::Status CheckClientState(ClientState s, std::initializer_list<ClientState> allowed);

// "host:port" to dial for a scheme and a `Host` setting: a missing port
// becomes 554 for "rtsp" and 322 for any other scheme; an IPv6 host is
// written in square brackets.
[[nodiscard]] std::string ClientCanonicalAddr(std::string_view scheme, std::string_view host);

// Whether an OPTIONS answer has exactly one "Public" value that lists
// GET_PARAMETER.
[[nodiscard]] bool SupportsGetParameter(const base::Response& res);

// The description in a 200 answer to DESCRIBE of `u`: the content type must
// be exactly "application/sdp" before any ";" (ErrClientContentTypeMissing,
// ErrClientContentTypeUnsupported), the body must read as SDP and as a
// description (ErrClientSDPInvalid); its BaseURL is set as FindBaseURL says
// (whose error is returned).
[[nodiscard]] common::Result<std::shared_ptr<description::Session>> ReadDescribeAnswer(const base::Response& res,
                                                                                      const base::URL& u);

// The URL of the session described in answer to DESCRIBE of `u`: the
// session-level "control" attribute when it is present and not "*" (fails
// with "invalid control attribute: '%v'"), else the "Content-Base" header (a
// value starting with "/" is a path on the host of `u`; several values or
// one that does not parse fail with "invalid Content-Base: '%v'"), else `u`
// itself. The first two take the user information of `u`.
[[nodiscard]] common::Result<base::URL> FindBaseURL(const sdp::SessionDescription& sd, const base::Response& res,
                                                    const base::URL& u);

// Whether a response redirects: a status from 301 to 305 with exactly one
// "Location" value.
[[nodiscard]] bool IsRedirect(const base::Response& res);

// Where a redirect of the request to `from` leads. Fails with the URL
// reader's error, or with "connection cannot be downgraded from RTSPS to
// RTSP" when `scheme` (the client's) is "rtsps" and the target's is not.
// The user information of `from` goes along only to the same scheme, host
// and port (a missing port counting as the scheme's default): a server never
// learns the credentials meant for another one. Elsewhere the target keeps
// only its own user information, if the server wrote one.
[[nodiscard]] common::Result<base::URL> RedirectTarget(std::string_view scheme, const base::URL& from,
                                                       const base::Response& res);

// The request exchange of one connection: what every request carries and
// what every answer changes.
class ClientExchange {
 public:
  // Written in "User-Agent" of every request and of answers to the server.
  std::string UserAgent = "rivelka";

  // An OPTIONS request was answered with 200; that answer listed
  // GET_PARAMETER.
  bool OptionsSent = false;
  bool UseGetParameter = false;

  enum class Next {
    Done,   // the response is the outcome of the request
    Retry,  // send the same request again (it now gets credentials)
  };

  // Stamps the request: "Session" when an identifier is known, the next
  // "CSeq" (the first is 1), "User-Agent" and, once a challenge was
  // answered, "Authorization". Returns the CSeq text.
  std::string Prepare(base::Request& req);

  // Whether a response answers the request whose CSeq is `cseq`: yes unless
  // it has exactly one "CSeq" value that, trimmed of blanks, differs.
  [[nodiscard]] static bool IsAnswer(const base::Response& res, std::string_view cseq);

  // Takes the answer to a request: keeps the identifier of a "Session"
  // header (ErrClientSessionHeaderInvalid when it does not read) and, when
  // it carries a time-out T > 0, a keep-alive period of T - 5 s, at least
  // 1 s. A 401 to a request whose URL has user information, before any
  // challenge was taken, makes the authentication sender
  // (ErrClientAuthSetup when none of the challenges can be answered) and
  // asks for one retry; a later 401 is the outcome.
  [[nodiscard]] common::Result<Next> Process(const base::Request& req, const base::Response& res);

  // The answer to a request of the server: 200 with the client's
  // "User-Agent" and the request's "CSeq" for OPTIONS;
  // ErrClientUnhandledMethod for anything else.
  [[nodiscard]] common::Result<base::Response> AnswerServerRequest(const base::Request& req) const;

  // Forgets the session, the sender, the counter and the OPTIONS flags; the
  // keep-alive period stays.
  void Reset();

  [[nodiscard]] const std::string& Session() const noexcept { return session_; }
  [[nodiscard]] uint32_t CSeq() const noexcept { return cseq_; }
  [[nodiscard]] bool HasSender() const noexcept { return sender_ != nullptr; }
  [[nodiscard]] std::chrono::nanoseconds KeepAlivePeriod() const noexcept { return keep_alive_period_; }

 private:
  std::string session_;
  uint32_t cseq_ = 0;
  std::unique_ptr<auth::Sender> sender_;
  std::chrono::nanoseconds keep_alive_period_ = std::chrono::seconds(30);
};

// The two timers of a playing or recording client, as deadlines: keep-alive
// and the inactivity check. A timer that is not armed never comes due.
class ClientTimers {
 public:
  enum class Due { None, KeepAlive, Check };

  void ArmKeepAlive(common::SteadyTime now, std::chrono::nanoseconds period) { keep_alive_ = now + period; }
  // `initial` marks the first check after PLAY over UDP.
  void ArmCheck(common::SteadyTime now, std::chrono::nanoseconds delay, bool initial) {
    check_ = now + delay;
    check_initial_ = initial;
  }
  void Stop() {
    keep_alive_.reset();
    check_.reset();
  }

  // The earliest armed deadline.
  [[nodiscard]] std::optional<common::SteadyTime> Next() const;
  // The timer that is due at `now` (keep-alive first), now disarmed; the
  // caller re-arms it once it has done its work.
  Due Take(common::SteadyTime now);

  [[nodiscard]] bool CheckInitial() const noexcept { return check_initial_; }
  void ClearCheckInitial() noexcept { check_initial_ = false; }
  [[nodiscard]] bool CheckArmed() const noexcept { return check_.has_value(); }

 private:
  std::optional<common::SteadyTime> keep_alive_;
  std::optional<common::SteadyTime> check_;
  bool check_initial_ = false;
};

// Receive times are kept in whole seconds of the client's clock (0: never).
[[nodiscard]] int64_t ClientSeconds(common::SteadyTime t);
// Whether a socket or connection whose last receive was at `last` (whole
// seconds, 0 for never) has been silent for `timeout` at `now`.
[[nodiscard]] bool ClientSilent(common::SteadyTime now, int64_t last, std::chrono::nanoseconds timeout);

// What the inactivity check finds.
enum class ClientCheck {
  Nothing,
  SwitchToTCP,  // the first check after PLAY over UDP found no packet at all
  UDPTimeout,
  TCPTimeout,
};

struct ClientCheckInput {
  rivelka::Protocol Transport = ProtocolUDP;
  bool Initial = false;           // the first check after PLAY over UDP
  bool BackChannel = false;       // a back-channel media is set up
  bool ProtocolFixed = false;     // the client's Protocol is set
  // Per set-up media: last receive of its RTP and of its RTCP socket.
  std::vector<std::array<int64_t, 2>> UDPLast;
  int64_t TCPLast = 0;  // last message read from the connection
};

// The inactivity check at `now` with the client's ReadTimeout.
[[nodiscard]] ClientCheck DecideClientCheck(const ClientCheckInput& in, common::SteadyTime now,
                                            std::chrono::nanoseconds read_timeout);

// The transport of a SETUP.
struct ClientTransportChoice {
  rivelka::Protocol Protocol = ProtocolUDP;
  headers::TransportProfile Profile = headers::TransportProfileAVP;
  // Why the automatic choice took TCP, for the transport-switch callback.
  std::optional<common::Error> Switch;
};

struct ClientTransportInput {
  std::optional<rivelka::Protocol> Fixed;            // fixed by an earlier SETUP
  headers::TransportProfile FixedProfile = headers::TransportProfileAVP;
  std::optional<rivelka::Protocol> Configured;       // the client's Protocol
  std::string_view Scheme;
  bool Tunnel = false;
  ClientState State = ClientStateInitial;
};

// The transport fixed for the session, else the configured one, else the
// automatic choice: TCP for H.264 with packetization mode 0 (while reading),
// TCP to protect a plain media over "rtsps", TCP through a tunnel, UDP
// otherwise. The profile is the secure one exactly when the scheme is
// "rtsps" and the media's profile is.
[[nodiscard]] ClientTransportChoice ChooseClientTransport(const ClientTransportInput& in,
                                                          const description::Media& media);

// Whether a format of the media is H.264 with packetization mode 0.
[[nodiscard]] bool HasH264PacketizationMode0(const description::Media& media);

// The first interleaved pair c, c + 1 (c = 0, 2, 4, ...) that overlaps none
// of the pairs m, m + 1 already in use.
[[nodiscard]] int ClientNextInterleavedChannel(const std::vector<int>& used);

// The checks of a TCP answer: lower transport TCP (ErrClientServerRequestedUDP),
// unicast delivery when given, a consecutive pair of interleaved channels,
// none in use. Returns the RTP channel.
[[nodiscard]] common::Result<int> CheckClientTCPAnswer(const headers::Transport& th, const std::vector<int>& used);

// Whether the server ports of a UDP answer can be used: present, and
// neither is 0 or 1.
[[nodiscard]] bool ClientServerPortsUsable(const headers::Transport& th);

// The even RTP ports of a range of local ports: from `First`, `Count` pairs.
struct ClientPortPairs {
  int First = 0;
  int Count = 0;
  // The RTP port of try i when the tries start at pair `offset`.
  [[nodiscard]] int RTPPortAt(int offset, int i) const { return First + ((offset + i) % Count) * 2; }
};

// The pairs in [low, high]; fails with "could not find two consecutive UDP
// ports in range %d-%d" when there is none.
[[nodiscard]] common::Result<ClientPortPairs> ClientPortRange(int low, int high);

}  // namespace detail
}  // namespace rivelka
