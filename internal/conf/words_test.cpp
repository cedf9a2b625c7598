/*
 * Checks the word-valued settings from three sides: JSON text in and out, numbers turned into
 * words, and values taken from the environment. The JSON cases share one table and one helper,
 * which folds a written value or an error into a single string. Error texts are compared in full,
 * except for one JSON syntax error, so rewording a message breaks these tests. The environment
 * cases reuse their objects, so a later step starts from what an earlier one left.
 */
#include "internal/conf/words.hpp"

#include <gtest/gtest.h>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf {
namespace {

using testing::DecodeError;
using testing::ErrorOf;

// Reads a JSON text into T and writes it back; returns the written text or
// the error.
template <typename T>
std::string RoundTrip(std::string_view json) {
  T v{};
  // The prefix keeps a failure apart from written JSON, which for these types starts with a quote
  // or a bracket.
  if (auto st = jsonwrapper::Decode(json, v); !st) return "error: " + st.error().String();
  return jsonwrapper::Marshal(v);
}

TEST(Words, ReadAndWrite) {
  struct Case {
    // The instantiations of RoundTrip share one signature whatever their T, so a plain function
    // pointer lets one table mix settings types.
    std::string (*round_trip)(std::string_view);
    const char* json;
    const char* want;
  };
  // RTSPTransports is written in the order of its words, not of the protocol numbers: udp is 0,
  // multicast 1 and tcp 2, yet the output is multicast, tcp, udp, and a repeated udp appears once.
  // RTSPAuthMethods keeps the given order.
  const Case cases[] = {
      {RoundTrip<LogLevel>, R"("debug")", R"("debug")"},
      {RoundTrip<LogLevel>, R"("error")", R"("error")"},
      {RoundTrip<LogLevel>, R"("Info")", "error: invalid log level: 'Info'"},
      {RoundTrip<LogDestinations>, R"(["stdout","file","syslog"])", R"(["stdout","file","syslog"])"},
      {RoundTrip<LogDestinations>, R"(["stderr"])", "error: invalid log destination: stderr"},
      {RoundTrip<LogDestinations>, "null", "error: cannot set slice to nil"},
      {RoundTrip<AuthMethod>, R"("jwt")", R"("jwt")"},
      {RoundTrip<AuthMethod>, R"("ldap")", "error: invalid authMethod: 'ldap'"},
      {RoundTrip<AuthAction>, R"("pprof")", R"("pprof")"},
      {RoundTrip<AuthAction>, R"("write")", "error: invalid auth action: 'write'"},
      {RoundTrip<Encryption>, R"("optional")", R"("optional")"},
      {RoundTrip<Encryption>, R"("true")", R"("strict")"},
      {RoundTrip<Encryption>, R"("yes")", R"("strict")"},
      {RoundTrip<Encryption>, R"("false")", R"("no")"},
      {RoundTrip<Encryption>, "true", "error: json: cannot unmarshal bool into value of type string"},
      {RoundTrip<Encryption>, R"("Strict")", "error: invalid encryption: 'Strict'"},
      {RoundTrip<HLSVariant>, R"("mpegts")", R"("mpegts")"},
      {RoundTrip<HLSVariant>, R"("lowLatency")", R"("lowLatency")"},
      {RoundTrip<HLSVariant>, R"("lowlatency")", "error: invalid HLS variant: 'lowlatency'"},
      {RoundTrip<MoQTransport>, R"("")", R"("quic")"},
      {RoundTrip<MoQTransport>, R"("webtransport")", R"("webtransport")"},
      {RoundTrip<MoQTransport>, R"("h3")", "error: invalid MoQ transport 'h3'"},
      {RoundTrip<RecordFormat>, R"("mpegts")", R"("mpegts")"},
      {RoundTrip<RecordFormat>, R"("mp4")", "error: invalid record format 'mp4'"},
      {RoundTrip<RTSPAuthMethods>, R"(["digest","basic"])", R"(["digest","basic"])"},
      {RoundTrip<RTSPAuthMethods>, R"(["ntlm"])", "error: invalid authentication method: 'ntlm'"},
      {RoundTrip<RTSPRangeType>, R"("")", R"("")"},
      {RoundTrip<RTSPRangeType>, R"("smpte")", R"("smpte")"},
      {RoundTrip<RTSPRangeType>, R"("utc")", "error: invalid rtsp range type: 'utc'"},
      {RoundTrip<RTSPTransport>, R"("automatic")", R"("automatic")"},
      {RoundTrip<RTSPTransport>, R"("multicast")", R"("multicast")"},
      {RoundTrip<RTSPTransport>, R"("UDP")", "error: invalid transport 'UDP'"},
      {RoundTrip<RTSPTransports>, R"(["udp","tcp","udp"])", R"(["tcp","udp"])"},
      {RoundTrip<RTSPTransports>, R"(["tcp","multicast","udp"])", R"(["multicast","tcp","udp"])"},
      {RoundTrip<RTSPTransports>, "[]", "[]"},
      {RoundTrip<RTSPTransports>, R"(["http"])", "error: invalid transport: http"},
      {RoundTrip<RTSPTransports>, "null", "error: cannot set slice to nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.json), c.want) << c.json;
}

// A number given to a constructor does not pass through FromWord, so a value without a word can be
// held. Its written form is then a fixed word that depends on the type: 0 gives "debug" for
// LogLevel but "lowLatency" for HLSVariant.
TEST(Words, WrittenFormOfOtherNumbers) {
  EXPECT_EQ(LogLevel(0).String(), "debug");
  EXPECT_EQ(LogLevel(LogLevel::Warn).String(), "warn");
  EXPECT_EQ(LogDestination(7).String(), "syslog");
  EXPECT_EQ(HLSVariant(0).String(), "lowLatency");
  EXPECT_EQ(RTSPAuthMethod(5).String(), "digest");
  EXPECT_EQ(RTSPTransport{conf::RTSPProtocolUDPMulticast}.String(), "UDP-multicast");
  // The cast of 9 is well defined because RTSPProtocol has int as its fixed underlying type.
  EXPECT_EQ(RTSPTransport{static_cast<conf::RTSPProtocol>(9)}.String(), "unknown");
  // The numbers follow the order of the list. The extra parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ((RTSPAuthMethods{RTSPAuthMethod::Digest, RTSPAuthMethod::Basic}.ToAuthMethods()),
            (std::vector<int>{1, 0}));  // the RTSP library's digest (MD5) and basic
}

TEST(Words, Environment) {
  LogLevel level;
  EXPECT_EQ(ErrorOf(level.UnmarshalEnv("RTSP_LOGLEVEL", "Info")), "invalid log level: 'Info'");  // case counts
  ASSERT_TRUE(level.UnmarshalEnv("RTSP_LOGLEVEL", "warn"));
  EXPECT_EQ(level, LogLevel::Warn);

  Encryption enc;
  // The value becomes a JSON string, so true reads as "strict" here, while an unquoted JSON true
  // is refused in the table above.
  ASSERT_TRUE(enc.UnmarshalEnv("RTSP_RTSPENCRYPTION", "true"));
  EXPECT_EQ(enc, "strict");
  // The value is placed between double quotes as it is: a quote breaks the JSON text.
  EXPECT_TRUE(ErrorOf(enc.UnmarshalEnv("RTSP_RTSPENCRYPTION", "no\"")).starts_with("json: "));

  RTSPTransports transports;
  ASSERT_TRUE(transports.UnmarshalEnv("RTSP_RTSPTRANSPORTS", "tcp,udp"));
  EXPECT_EQ(jsonwrapper::Marshal(transports), R"(["tcp","udp"])");
  // An empty value means an empty list, not one empty word, and it replaces the two transports set
  // before.
  ASSERT_TRUE(transports.UnmarshalEnv("RTSP_RTSPTRANSPORTS", ""));
  EXPECT_TRUE(transports.empty());

  LogDestinations dests;
  ASSERT_TRUE(dests.UnmarshalEnv("RTSP_LOGDESTINATIONS", "file,syslog"));
  EXPECT_EQ(dests, (LogDestinations{LogDestination::File, LogDestination::Syslog}));

  RTSPAuthMethods methods;
  ASSERT_TRUE(methods.UnmarshalEnv("RTSP_RTSPAUTHMETHODS", "basic,digest"));
  EXPECT_EQ(methods.size(), 2u);
  // A trailing comma yields a last, empty word, which is refused like an unknown one.
  EXPECT_EQ(ErrorOf(methods.UnmarshalEnv("RTSP_RTSPAUTHMETHODS", "basic,")), "invalid authentication method: ''");
}

}  // namespace
}  // namespace velm::conf
