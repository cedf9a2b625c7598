// The errors that the RTSP library's client and server report to their
// callers, to their callbacks and to their peers' logs.
//
// Each failure is one small record type: `ErrClient...` for the client (the
// server side uses some of them too, where the same failure occurs) and
// `ErrServer...` for the server. A record holds only the values its message
// needs; `Error()` gives the message. The library returns a record as a
// `common::Error` of the record's own kind, so callers tell failures apart by
// kind, never by text:
//
//   return common::Fail(liberrors::ErrClientBadStatusCode{res.StatusCode, res.StatusMessage});
//   ...
//   if (liberrors::Is<liberrors::ErrServerSessionNotFound>(err)) ...
//
// No record unwraps: the records that keep a cause (`ErrClientSessionHeaderInvalid`,
// `ErrClientTransportHeaderInvalid`, `ErrClientAuthSetup`, `ErrClientSDPInvalid`,
// `ErrServerInvalidKeyMgmtHeader`) put its text into their message, and the
// error they become carries their own kind only, so a test for the inner
// error's kind does not find it. Code that needs the cause itself keeps the
// record before converting it.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/status.hpp"
#include "rtsplib/headers/transport.hpp"

namespace rivelka::liberrors {

// The conversion of a record with fields into the error value the library
// returns: the record's kind with the record's message.
#define RIVELKA_LIBERRORS_CONVERT \
  operator common::Error() const { return common::Error(Kind, Error()); }  // NOLINT(google-explicit-constructor)

// Whether err, or an error it wraps, was made from a record of type T.
template <typename T>
[[nodiscard]] bool Is(const common::Error& err) {
  return err.Is(T::Kind);
}

namespace detail {
// A value with a name: `String(value)`, found next to the value's type.
template <typename S>
concept Named = requires(S s) {
  { String(s) } -> std::convertible_to<std::string_view>;
};
template <Named S>
std::string NameOf(S s) {
  return std::string(String(s));
}
}  // namespace detail

// A state of a client or of a server session, printed by its name. Built
// from any state value that has a `String(value)` function (the session's
// states print "initial", "prePlay", "play", "preRecord", "record").
struct State {
  std::string Name;

  State() = default;
  explicit State(std::string name) : Name(std::move(name)) {}
  template <detail::Named S>
  State(S s) : Name(detail::NameOf(s)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const std::string& String() const { return Name; }
  friend bool operator==(const State&, const State&) = default;
};

// A network address printed as host, ":" and port, an IPv6 host in square
// brackets.
struct NetAddr {
  std::string IP;
  int Port = 0;

  [[nodiscard]] std::string String() const;
  friend bool operator==(const NetAddr&, const NetAddr&) = default;
};

// A record without fields: its kind's text is its whole message.
#define RIVELKA_LIBERRORS_FIXED(Name, Text)                                         \
  struct Name {                                                                     \
    static constexpr common::ErrorKind Kind{Text};                                  \
    [[nodiscard]] std::string Error() const { return std::string(Kind.message); }   \
    operator common::Error() const { return common::Error(Kind); }  /* NOLINT */    \
  }

// ---- Client errors ----------------------------------------------------------

// Any client operation after the client was closed; also the reason with
// which the library's server, connections and sessions end when their owner
// closes them.
RIVELKA_LIBERRORS_FIXED(ErrClientTerminated, "terminated");

struct ErrClientInvalidState {
  static constexpr common::ErrorKind Kind{"invalid state"};
  std::vector<liberrors::State> AllowedList;  // in the caller's order
  liberrors::State State;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

struct ErrClientSessionHeaderInvalid {
  static constexpr common::ErrorKind Kind{"invalid session header"};
  common::Error Err;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

// A response with another status than the one the request needs.
struct ErrClientBadStatusCode {
  static constexpr common::ErrorKind Kind{"bad status code"};
  base::StatusCode Code = 0;
  std::string Message;  // the response's status text
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientContentTypeMissing, "Content-Type header is missing");

struct ErrClientContentTypeUnsupported {
  static constexpr common::ErrorKind Kind{"unsupported Content-Type header"};
  base::HeaderValue CT;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientCannotSetupMediasDifferentURLs, "cannot setup medias with different base URLs");
RIVELKA_LIBERRORS_FIXED(ErrClientUDPPortsZero, "rtpPort and rtcpPort must be both zero or non-zero");
RIVELKA_LIBERRORS_FIXED(ErrClientUDPPortsNotConsecutive, "rtcpPort must be rtpPort + 1");
RIVELKA_LIBERRORS_FIXED(ErrClientServerPortsNotProvided,
                        "server ports have not been provided. Use AnyPortEnable to communicate with this server");

struct ErrClientTransportHeaderInvalid {
  static constexpr common::ErrorKind Kind{"invalid transport header"};
  common::Error Err;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientServerRequestedTCP, "server wants to use the TCP transport protocol");
RIVELKA_LIBERRORS_FIXED(ErrClientServerRequestedUDP, "server wants to use the UDP transport protocol");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderInvalidDelivery, "transport header contains an invalid delivery value");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderNoPorts, "transport header does not contain ports");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderNoDestination, "transport header does not contain a destination");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderNoInterleavedIDs, "transport header does not contain interleaved IDs");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderInvalidInterleavedIDs, "invalid interleaved IDs");
RIVELKA_LIBERRORS_FIXED(ErrClientTransportHeaderInterleavedIDsInUse, "interleaved IDs are in use");
RIVELKA_LIBERRORS_FIXED(ErrClientUDPTimeout, "UDP timeout");
RIVELKA_LIBERRORS_FIXED(ErrClientTCPTimeout, "TCP timeout");
RIVELKA_LIBERRORS_FIXED(ErrClientUnexpectedFrame, "received unexpected interleaved frame");
RIVELKA_LIBERRORS_FIXED(ErrClientRequestTimedOut, "request timed out");

struct ErrClientUnsupportedScheme {
  static constexpr common::ErrorKind Kind{"unsupported scheme"};
  std::string Scheme;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

struct ErrClientUnhandledMethod {
  static constexpr common::ErrorKind Kind{"unhandled method"};
  base::Method Method;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientWriteQueueFull, "write queue is full");

struct ErrClientRTPPacketUnknownPayloadType {
  static constexpr common::ErrorKind Kind{"received RTP packet with unknown payload type"};
  uint8_t PayloadType = 0;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

struct ErrClientRTCPPacketTooBig {
  static constexpr common::ErrorKind Kind{"RTCP packet is too big"};
  int L = 0;    // the size
  int Max = 0;  // the limit
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientRTPPacketTooBigUDP, "RTP packet is too big to be read with UDP");
RIVELKA_LIBERRORS_FIXED(ErrClientRTCPPacketTooBigUDP, "RTCP packet is too big to be read with UDP");

// The four ErrClientSwitchToTCP... errors are never returned: they are the
// reason handed to the transport-switch callback.
RIVELKA_LIBERRORS_FIXED(ErrClientSwitchToTCPDueToNoUDP, "no UDP packets received, switching to TCP");
RIVELKA_LIBERRORS_FIXED(ErrClientSwitchToTCPDueToServer, "switching to TCP because server requested it");
RIVELKA_LIBERRORS_FIXED(ErrClientSwitchToTCPDueToH2640, "switching to TCP to support H264 packetization-mode=0");
RIVELKA_LIBERRORS_FIXED(ErrClientSwitchToTCPToEncryptStream, "switching to TCP to encrypt the stream");

struct ErrClientAuthSetup {
  static constexpr common::ErrorKind Kind{"unable to setup authentication"};
  common::Error Err;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

struct ErrClientSDPInvalid {
  static constexpr common::ErrorKind Kind{"invalid SDP"};
  common::Error Err;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrClientH264PacketizationMode0,
                        "H264 packetization-mode=0 is only supported when reading with TCP");

// ---- Server errors ----------------------------------------------------------

RIVELKA_LIBERRORS_FIXED(ErrServerSessionNotFound, "session not found");
RIVELKA_LIBERRORS_FIXED(ErrServerSessionTimedOut, "session timed out");
RIVELKA_LIBERRORS_FIXED(ErrServerCSeqMissing, "CSeq is missing");

struct ErrServerInvalidState {
  static constexpr common::ErrorKind Kind{"invalid state"};
  std::vector<liberrors::State> AllowedList;  // in the caller's order
  liberrors::State State;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerInvalidPath, "invalid path");
RIVELKA_LIBERRORS_FIXED(ErrServerMediaAlreadySetup, "media has already been setup");
RIVELKA_LIBERRORS_FIXED(ErrServerMediaNotFound, "media not found");

// Prints "null" for an absent mode, "play", or "record" for any other value.
struct ErrServerTransportHeaderInvalidMode {
  static constexpr common::ErrorKind Kind{"transport header contains a invalid mode"};
  std::optional<headers::TransportMode> Mode;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerTransportHeaderNoClientPorts, "transport header does not contain client ports");
// Client ports outside 1 to 65535, to which no datagram can be sent.
RIVELKA_LIBERRORS_FIXED(ErrServerTransportHeaderInvalidClientPorts, "transport header contains invalid client ports");
RIVELKA_LIBERRORS_FIXED(ErrServerTransportHeaderInvalidInterleavedIDs, "invalid interleaved IDs");
RIVELKA_LIBERRORS_FIXED(ErrServerTransportHeaderInterleavedIDsInUse, "interleaved IDs are in use");
RIVELKA_LIBERRORS_FIXED(ErrServerMediasDifferentPaths, "can't setup medias with different paths");

struct ErrServerInvalidKeyMgmtHeader {
  static constexpr common::ErrorKind Kind{"invalid KeyMgmt header"};
  common::Error Wrapped;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerMediasDifferentTransports, "can't setup medias with different transports");
RIVELKA_LIBERRORS_FIXED(ErrServerNotAllAnnouncedMediasSetup, "not all announced medias have been setup");
RIVELKA_LIBERRORS_FIXED(ErrServerLinkedToOtherSession, "connection is linked to another session");

struct ErrServerSessionTornDown {
  static constexpr common::ErrorKind Kind{"torn down"};
  NetAddr Author;  // peer address of the connection that sent TEARDOWN
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerSessionLinkedToOtherConn, "session is linked to another connection");

struct ErrServerPathHasChanged {
  static constexpr common::ErrorKind Kind{"path has changed"};
  std::string Prev;
  std::string Cur;
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerCannotUseSessionCreatedByOtherIP, "cannot use a session created with a different IP");

// Prints Port and Port + 1.
struct ErrServerUDPPortsAlreadyInUse {
  static constexpr common::ErrorKind Kind{"UDP ports are already assigned"};
  int Port = 0;  // the RTP port
  [[nodiscard]] std::string Error() const;
  RIVELKA_LIBERRORS_CONVERT
};

RIVELKA_LIBERRORS_FIXED(ErrServerSessionNotInUse, "not in use");
RIVELKA_LIBERRORS_FIXED(ErrServerUnexpectedResponse, "received unexpected response");
RIVELKA_LIBERRORS_FIXED(ErrServerStreamClosed, "stream is closed");
RIVELKA_LIBERRORS_FIXED(ErrServerInvalidSetupPath,
                        "invalid SETUP path. This typically happens when VLC fails a request, and then switches to "
                        "an unsupported RTSP dialect");
// Returned by a handler to refuse a request for lack of valid credentials.
RIVELKA_LIBERRORS_FIXED(ErrServerAuth, "authentication error");
RIVELKA_LIBERRORS_FIXED(ErrServerH264PacketizationMode0, "H264 packetization-mode=0 is not supported by the server");

#undef RIVELKA_LIBERRORS_FIXED
#undef RIVELKA_LIBERRORS_CONVERT

}  // namespace rivelka::liberrors
