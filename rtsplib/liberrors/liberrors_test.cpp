/*
 * Checks the error records in two ways: the exact text each listed record produces, and how the
 * converted errors are told apart by kind. Both tests go through the implicit conversion to
 * common::Error, so they exercise the path that library code uses when it returns a record.
 */
#include "rtsplib/liberrors/liberrors.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace rivelka::liberrors {
namespace {

// Stands in for a session's state type. It is an unscoped enum whose values turn into
// liberrors::State through the template constructor, which accepts a type only if a String(value)
// function can be found for it.
enum TestState : int { TestStateInitial, TestStatePrePlay, TestStatePlay };
// Must stay in the same namespace as TestState, since the Named concept finds it by
// argument-dependent lookup.
std::string_view String(TestState s) {
  switch (s) {
    case TestStateInitial: return "initial";
    case TestStatePrePlay: return "prePlay";
    case TestStatePlay: return "play";
  }
  // Reached only by a value outside the three enumerators.
  return "unknown";
}

// A kind of its own, so that TypeTests can ask whether a converted record still answers to the
// kind of its cause.
inline constexpr common::ErrorKind ErrInner{"inner failure"};

// Compares whole messages, so any change of wording, spacing or brackets in a listed record fails
// here.
TEST(LibErrors, Messages) {
  // Because err is a common::Error, each row is converted while the table is built, and the loop
  // sees only the resulting message.
  struct Case {
    common::Error err;
    std::string text;
  };
  // The rows include the branches inside the formatting code: absent, play and record modes, IPv4
  // and IPv6 authors, and a port pair derived from one number (5000 gives 5000 and 5001). The
  // ErrServerInvalidState row builds its state from a plain string instead of an enum value.
  const Case cases[] = {
      {ErrClientTerminated{}, "terminated"},
      {ErrClientInvalidState{{TestStateInitial, TestStatePrePlay}, TestStatePlay},
       "must be in state [initial prePlay], while is in state play"},
      {ErrServerInvalidState{{TestStatePlay}, State("record")}, "must be in state [play], while is in state record"},
      {ErrClientBadStatusCode{404, "Not Found"}, "bad status code: 404 (Not Found)"},
      {ErrClientContentTypeUnsupported{{"text/plain"}}, "unsupported Content-Type header '[text/plain]'"},
      {ErrClientSessionHeaderInvalid{common::Error("value not provided")},
       "invalid session header: value not provided"},
      {ErrClientTransportHeaderInvalid{common::Error("x")}, "invalid transport header: x"},
      {ErrClientAuthSetup{common::Error("no authentication methods available")},
       "unable to setup authentication: no authentication methods available"},
      {ErrClientSDPInvalid{common::Error("y")}, "invalid SDP: y"},
      {ErrServerInvalidKeyMgmtHeader{common::Error("z")}, "invalid KeyMgmt header: z"},
      {ErrClientUnsupportedScheme{"http"}, "unsupported scheme: http"},
      {ErrClientUnhandledMethod{"ANNOUNCE"}, "unhandled method: ANNOUNCE"},
      {ErrClientRTPPacketUnknownPayloadType{97}, "received RTP packet with unknown payload type: 97"},
      {ErrClientRTCPPacketTooBig{1600, 1472}, "RTCP packet size (1600) is greater than maximum allowed (1472)"},
      {ErrServerTransportHeaderInvalidMode{std::nullopt}, "transport header contains a invalid mode (null)"},
      {ErrServerTransportHeaderInvalidMode{headers::TransportModePlay},
       "transport header contains a invalid mode (play)"},
      {ErrServerTransportHeaderInvalidMode{headers::TransportModeRecord},
       "transport header contains a invalid mode (record)"},
      {ErrServerSessionTornDown{{"192.168.1.2", 5000}}, "torn down by 192.168.1.2:5000"},
      {ErrServerSessionTornDown{{"fe80::1", 554}}, "torn down by [fe80::1]:554"},
      {ErrServerPathHasChanged{"a", "b"}, "path has changed, was 'a', now is 'b'"},
      {ErrServerUDPPortsAlreadyInUse{5000},
       "UDP ports 5000 and 5001 are already assigned to another reader with the same IP"},
      {ErrClientServerPortsNotProvided{},
       "server ports have not been provided. Use AnyPortEnable to communicate with this server"},
      {ErrServerAuth{}, "authentication error"},
      {ErrClientWriteQueueFull{}, "write queue is full"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

// Covers what callers rely on when they test errors by type: equal texts do not make equal kinds,
// a kept cause is not reachable, and wrapping does not hide a record.
TEST(LibErrors, TypeTests) {
  const common::Error bad = ErrClientBadStatusCode{401, "Unauthorized"};
  EXPECT_TRUE(Is<ErrClientBadStatusCode>(bad));
  EXPECT_FALSE(Is<ErrClientTerminated>(bad));

  // Records of the same text are still told apart by type.
  const common::Error client_ids = ErrClientTransportHeaderInvalidInterleavedIDs{};
  EXPECT_EQ(client_ids.Message(), "invalid interleaved IDs");
  EXPECT_TRUE(Is<ErrClientTransportHeaderInvalidInterleavedIDs>(client_ids));
  EXPECT_FALSE(Is<ErrServerTransportHeaderInvalidInterleavedIDs>(client_ids));

  // A record that keeps a cause does not unwrap to it.
  const common::Error setup = ErrClientAuthSetup{common::Error(ErrInner)};
  EXPECT_TRUE(Is<ErrClientAuthSetup>(setup));
  EXPECT_FALSE(setup.Is(ErrInner));
  // The conversion passes on only the kind and the finished text, so there is no cause to return.
  EXPECT_EQ(setup.Cause(), nullptr);

  // An error that wraps a record still is of the record's type.
  const common::Error wrapped = common::Errorf("request failed: %w", common::Error(ErrServerSessionNotFound{}));
  // The %w verb keeps the inner error linked, which lets Is find the record's kind beneath the
  // outer text.
  EXPECT_TRUE(Is<ErrServerSessionNotFound>(wrapped));

  // Records convert where a Result expects an error.
  auto fail = []() -> common::Status { return common::Fail(ErrServerCSeqMissing{}); };
  EXPECT_TRUE(Is<ErrServerCSeqMissing>(fail().error()));
}

}  // namespace
}  // namespace rivelka::liberrors
