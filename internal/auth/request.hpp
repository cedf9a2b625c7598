// What a client asks the authentication manager, and how it is refused.
//
// A protocol server (through the path manager) or an HTTP service fills a
// `Request` and hands it to `Manager::Authenticate` (manager.hpp):
//
//   auto creds = std::make_shared<const auth::Credentials>(auth::Credentials{user, pass, ""});
//   auth::Request req{.Action = "read", .Path = "cam1", .Query = rawQuery, .Protocol = auth::ProtocolRTSP,
//                     .Credentials = creds, .IP = peerIP, .EnableAskCredentials = true};
//   auto res = co_await manager.Authenticate(req);
//   if (!res && res.error().AskCredentials) ...challenge...; else if (!res) co_await auth::LogAndDelayError(log, res.error());
//
// These records are light on purpose (no Asio, no OpenSSL): path records and
// protocol sessions carry them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/random.hpp"
#include "internal/conf/words.hpp"

namespace velm::auth {

// The protocol word of a client ("rtsp", "rtmp", "hls", ...), as its server
// gives it.
using Protocol = std::string;

inline constexpr std::string_view ProtocolRTSP = "rtsp";
inline constexpr std::string_view ProtocolRTMP = "rtmp";
inline constexpr std::string_view ProtocolHLS = "hls";
inline constexpr std::string_view ProtocolWebRTC = "webrtc";
inline constexpr std::string_view ProtocolSRT = "srt";
inline constexpr std::string_view ProtocolMoQ = "moq";

// What a client offered to prove who it is; each field empty when not
// offered. `Token` is a bearer token from an HTTP header or a similar field.
struct Credentials {
  std::string User;
  std::string Pass;
  std::string Token;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Given a configured user and password, says whether the client's proof
// matches them (RTSP Digest clients prove a password without sending it).
using CustomVerifyFunc = std::function<bool(std::string_view user, std::string_view pass)>;

struct Request {
  // "publish", "read", "playback", "api", "metrics" or "pprof".
  conf::AuthAction Action;
  // The path name; empty for actions without a path.
  std::string Path;
  // The raw query of the client's URL, without "?".
  std::string Query;
  auth::Protocol Protocol;
  // The client's session or connection, when the protocol has one.
  std::optional<common::UUID> ID;
  std::string UserAgent;
  // What the client offered; shared with the caller and never modified
  // after the request is made. Authenticate treats an absent value as
  // nothing offered.
  std::shared_ptr<const auth::Credentials> Credentials;
  // The client's address: 4 bytes (IPv4) or 16 (IPv6).
  common::Bytes IP;
  // Set by protocols whose clients do not send the password in clear.
  auth::CustomVerifyFunc CustomVerifyFunc;
  // The protocol can ask the client for credentials (a 401 challenge).
  bool EnableAskCredentials = false;
};

// A refusal. `AskCredentials` tells the caller to ask the client for
// credentials instead of refusing it (and then not to delay the answer).
struct Error {
  common::Error Wrapped;
  bool AskCredentials = false;

  // "failed to authenticate: " and the cause's text.
  [[nodiscard]] std::string String() const;
  // The same text as a common::Error wrapping the cause.
  [[nodiscard]] common::Error AsError() const;
};

// An IP address of 4 or 16 bytes in its text form ("192.168.1.2", "::1";
// an IPv4-mapped IPv6 address as IPv4); "<nil>" when it has another length.
[[nodiscard]] std::string IPString(common::ByteView ip);

}  // namespace velm::auth
