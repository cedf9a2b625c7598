/*
 * Checks the settings from their defaults through URL parsing to validation, mostly with tables of
 * a query and its expected outcome. The two steps are tested apart: URLOptions looks at the fields
 * a query changes without validating them, and the Validate test feeds queries straight to
 * UnmarshalQuery and compares the complete error message. The remaining tests cover what a table
 * of queries cannot express, such as fields without a query key, state after a failed URL, and the
 * values Validate writes back. Changing a message, a default or the order of checks in Validate
 * will show up here.
 */
#include "internal/protocols/srt/config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/test_util.hpp"

namespace velm::protocols::srt {
namespace {

using common::testing::ErrorOf;
using std::chrono::milliseconds;

// Pins the defaults that other tests build on: the cases for ignored values recognise "unchanged"
// by comparing with these numbers, such as 25600 for FC and 1456 for the payload size.
TEST(Config, LiveDefaults) {
  Config c;
  EXPECT_EQ(c.TransmissionType, "live");
  EXPECT_EQ(c.ConnectionTimeout, milliseconds(3000));
  EXPECT_EQ(c.PeerIdleTimeout, milliseconds(5000));
  EXPECT_EQ(c.PayloadSize, 1456u);
  EXPECT_EQ(c.FC, 25600u);
  EXPECT_EQ(c.ReceiverLatency, milliseconds(120));
  EXPECT_EQ(c.PeerLatency, milliseconds(120));
  EXPECT_TRUE(c.TSBPDMode && c.TooLatePacketDrop && c.NAKReport && c.DriftTracer && c.EnforcedEncryption);
  EXPECT_FALSE(c.MessageAPI);
  EXPECT_EQ(c.MSS, 1500u);
  EXPECT_EQ(c.PBKeylen, 16u);
  EXPECT_EQ(c.SendDropDelay, milliseconds(1000));
  EXPECT_EQ(c.OverheadBW, 25);
  EXPECT_EQ(c.MaxBW, -1);
  // The untouched defaults must also validate, otherwise every caller would have to adjust a field
  // before its first connection.
  EXPECT_EQ(ErrorOf(c.Validate()), "");
}

// Every option of the query, with the setting it changes.
TEST(Config, URLOptions) {
  // The check is a function and not an expected value because the fields have different types. It
  // returns true when the setting came out as intended.
  struct Case {
    const char* query;
    std::function<bool(const Config&)> check;
  };
  // Values that Validate would refuse, such as transtype=file or snddropdelay=-1, belong here as
  // well: reading a query stores whatever parses. The cases near the end cover text that must not
  // change a field, including a number one above the uint32_t range.
  const Case cases[] = {
      {"congestion=file", [](const Config& c) { return c.Congestion == "file"; }},
      {"conntimeo=1500", [](const Config& c) { return c.ConnectionTimeout == milliseconds(1500); }},
      {"drifttracer=off", [](const Config& c) { return !c.DriftTracer; }},
      {"enforcedencryption=no", [](const Config& c) { return !c.EnforcedEncryption; }},
      {"fc=1000", [](const Config& c) { return c.FC == 1000; }},
      {"groupconnect=yes", [](const Config& c) { return c.GroupConnect; }},
      {"groupstabtimeo=60", [](const Config& c) { return c.GroupStabilityTimeout == milliseconds(60); }},
      {"inputbw=1000000", [](const Config& c) { return c.InputBW == 1000000; }},
      {"iptos=46", [](const Config& c) { return c.IPTOS == 46; }},
      {"ipttl=12", [](const Config& c) { return c.IPTTL == 12; }},
      {"ipv6only=1", [](const Config& c) { return c.IPv6Only == 1; }},
      {"kmpreannounce=100", [](const Config& c) { return c.KMPreAnnounce == 100; }},
      {"kmrefreshrate=1000", [](const Config& c) { return c.KMRefreshRate == 1000; }},
      {"latency=500", [](const Config& c) { return c.Latency == milliseconds(500); }},
      {"lossmaxttl=7", [](const Config& c) { return c.LossMaxTTL == 7; }},
      {"maxbw=5000000", [](const Config& c) { return c.MaxBW == 5000000; }},
      {"messageapi=true", [](const Config& c) { return c.MessageAPI; }},
      {"mininputbw=9", [](const Config& c) { return c.MinInputBW == 9; }},
      {"mss=1360", [](const Config& c) { return c.MSS == 1360; }},
      {"nakreport=false", [](const Config& c) { return !c.NAKReport; }},
      {"oheadbw=50", [](const Config& c) { return c.OverheadBW == 50; }},
      {"packetfilter=fec", [](const Config& c) { return c.PacketFilter == "fec"; }},
      {"passphrase=a%20secret%2Bphrase", [](const Config& c) { return c.Passphrase == "a secret+phrase"; }},
      {"payloadsize=1316", [](const Config& c) { return c.PayloadSize == 1316; }},
      {"pbkeylen=32", [](const Config& c) { return c.PBKeylen == 32; }},
      {"peeridletimeo=9000", [](const Config& c) { return c.PeerIdleTimeout == milliseconds(9000); }},
      {"peerlatency=80", [](const Config& c) { return c.PeerLatency == milliseconds(80); }},
      {"rcvbuf=1000000", [](const Config& c) { return c.ReceiverBufferSize == 1000000; }},
      {"rcvlatency=90", [](const Config& c) { return c.ReceiverLatency == milliseconds(90); }},
      {"sndbuf=2000000", [](const Config& c) { return c.SendBufferSize == 2000000; }},
      {"snddropdelay=-1", [](const Config& c) { return c.SendDropDelay == milliseconds(-1); }},
      {"streamid=%23%21%3A%3Ar%3Dcam%2Cm%3Dpublish", [](const Config& c) { return c.StreamId == "#!::r=cam,m=publish"; }},
      {"streamid=read:cam", [](const Config& c) { return c.StreamId == "read:cam"; }},
      {"tlpktdrop=0", [](const Config& c) { return !c.TooLatePacketDrop; }},
      {"transtype=file", [](const Config& c) { return c.TransmissionType == "file"; }},
      {"tsbpdmode=off", [](const Config& c) { return !c.TSBPDMode; }},
      // left unchanged
      {"latency=abc", [](const Config& c) { return c.Latency == milliseconds(-1); }},
      {"latency=", [](const Config& c) { return c.Latency == milliseconds(-1); }},
      {"latency=5x", [](const Config& c) { return c.Latency == milliseconds(-1); }},
      {"fc=-1", [](const Config& c) { return c.FC == 25600; }},
      {"fc=4294967296", [](const Config& c) { return c.FC == 25600; }},
      {"drifttracer=maybe", [](const Config& c) { return c.DriftTracer; }},
      {"drifttracer=ON", [](const Config& c) { return c.DriftTracer; }},
      {"passphrase=", [](const Config& c) { return c.Passphrase.empty(); }},
      {"streamid=%zz", [](const Config& c) { return c.StreamId.empty(); }},
      {"unknown=1&mss=1400", [](const Config& c) { return c.MSS == 1400; }},
      {"mss=1400&mss=1300", [](const Config& c) { return c.MSS == 1400; }},  // the first value
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh Config, so an option set by one query cannot hide a failure in
    // the next.
    Config config;
    auto host = config.UnmarshalURL(std::string("srt://example.com:9000?") + c.query);
    // ASSERT and not EXPECT, because the next line dereferences the result. The query is printed
    // to identify the failing row.
    ASSERT_TRUE(host) << c.query;
    EXPECT_EQ(*host, "example.com:9000");
    EXPECT_TRUE(c.check(config)) << c.query;
  }
}

// The same Config is used throughout, which shows that a refused URL leaves nothing behind and
// that a good one can still be applied afterwards.
TEST(Config, URLScheme) {
  Config c;
  EXPECT_EQ(ErrorOf(c.UnmarshalURL("udp://host:9000")), "the URL doesn't seem to be an srt:// URL");
  EXPECT_EQ(ErrorOf(c.UnmarshalURL("rtmp://host:9000?streamid=x")), "the URL doesn't seem to be an srt:// URL");
  EXPECT_EQ(c.StreamId, "");  // nothing applied
  // The brackets of an IPv6 host must survive in the returned address, since without them the port
  // could not be told from the last group.
  auto h = c.UnmarshalURL("srt://[::1]:7000?streamid=read:cam&latency=500");
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "[::1]:7000");
  EXPECT_EQ(c.StreamId, "read:cam");
  EXPECT_EQ(c.Latency, milliseconds(500));
  // The scheme is right here and the escape in the path is broken, so the error comes from the URL
  // parser. Its wording belongs to that parser, so the test asks only that there is one.
  EXPECT_NE(ErrorOf(c.UnmarshalURL("srt://host:9000/%zz")), "");
}

TEST(Config, Validate) {
  struct Case {
    const char* query;
    std::string want;
  };
  // Limits are tested from both sides where both can be reached by a query: an IPTOS of 255 passes
  // and 256 fails, a pre-announcement of 500 passes for a refresh rate of 1000 and 501 fails. The
  // mss=1400 rows show two fields depending on each other, as the default payload of 1456 no
  // longer fits.
  const Case cases[] = {
      {"", ""},
      {"transtype=file", "config: TransmissionType must be 'live'"},
      {"conntimeo=0", "config: ConnectionTimeout must be greater than 0"},
      {"conntimeo=-5", "config: ConnectionTimeout must be greater than 0"},
      {"groupconnect=1", "config: GroupConnect is not supported"},
      {"iptos=255", ""},
      {"iptos=256", "config: IPTOS must be lower than 255"},
      {"ipttl=255", ""},
      {"ipttl=256", "config: IPTTL must be between 1 and 255"},
      {"ipv6only=0", ""},
      {"ipv6only=1", "config: IPv6Only is not supported"},
      {"kmrefreshrate=1000&kmpreannounce=500", ""},
      {"kmrefreshrate=1000&kmpreannounce=501",
       "config: KMPreAnnounce must be greater than 1 and smaller than KMRefreshRate/2"},
      {"kmrefreshrate=1000&kmpreannounce=0",
       "config: KMPreAnnounce must be greater than 1 and smaller than KMRefreshRate/2"},
      {"kmrefreshrate=0&kmpreannounce=0", ""},
      {"mss=75", "config: MSS must be between 76 and 1500 (both inclusive)"},
      {"mss=1501", "config: MSS must be between 76 and 1500 (both inclusive)"},
      {"oheadbw=9", "config: OverheadBW must be between 10 and 100"},
      {"oheadbw=101", "config: OverheadBW must be between 10 and 100"},
      {"oheadbw=100", ""},
      {"packetfilter=fec", "config: PacketFilter are not supported"},
      {"passphrase=123456789", "config: Passphrase must be between 10 and 80 bytes long"},
      {"passphrase=1234567890", ""},
      {"payloadsize=31", "config: PayloadSize must be between 32 and 1456 (both inclusive)"},
      {"payloadsize=1457", "config: PayloadSize must be between 32 and 1456 (both inclusive)"},
      {"payloadsize=1456", ""},
      {"payloadsize=32", ""},
      {"mss=1400", "config: PayloadSize must not be larger than 1356 (MSS - 44)"},
      {"mss=1400&payloadsize=1356", ""},
      {"pbkeylen=20", "config: PBKeylen must be 16, 24, or 32 bytes"},
      {"pbkeylen=24", ""},
      {"peerlatency=-1", "config: PeerLatency must be greater than 0"},
      {"rcvlatency=-1", "config: ReceiverLatency must be greater than 0"},
      {"latency=0&peerlatency=-1&rcvlatency=-1", ""},  // the latency is copied first
      {"snddropdelay=-1", "config: SendDropDelay must be greater than 0"},
      // what live transmission needs is switched back on
      {"tlpktdrop=no", ""},
      {"nakreport=no", ""},
      {"tsbpdmode=0", ""},
      {"congestion=file", ""},
      // the order of the checks: the first failure is reported
      {"transtype=file&conntimeo=0", "config: TransmissionType must be 'live'"},
      {"mss=10&payloadsize=10", "config: MSS must be between 76 and 1500 (both inclusive)"},
      {"pbkeylen=1&snddropdelay=-1", "config: PBKeylen must be 16, 24, or 32 bytes"},
  };
  for (const auto& c : cases) {
    Config config;
    // Calling UnmarshalQuery directly avoids the URL wrapper. Since it reports nothing itself, a
    // mistyped key in a row would be ignored and the defaults validated instead.
    config.UnmarshalQuery(c.query);
    EXPECT_EQ(ErrorOf(config.Validate()), c.want) << c.query;
  }
}

TEST(Config, ValidateSwitchesAndLatency) {
  Config c;
  // Asks for the opposite of what live transmission needs, so that the expectations below can only
  // hold if Validate has written the fields itself.
  c.UnmarshalQuery("tlpktdrop=no&nakreport=off&tsbpdmode=false&congestion=file&latency=500");
  ASSERT_EQ(ErrorOf(c.Validate()), "");
  EXPECT_TRUE(c.TooLatePacketDrop);
  EXPECT_TRUE(c.NAKReport);
  EXPECT_TRUE(c.TSBPDMode);
  EXPECT_EQ(c.Congestion, "live");
  // The query named neither of these two latencies; 500 replaces the default of 120 in both.
  EXPECT_EQ(c.PeerLatency, milliseconds(500));
  EXPECT_EQ(c.ReceiverLatency, milliseconds(500));

  Config d;
  // As "abc" does not parse, Latency stays at -1 and Validate copies nothing. The explicit peer
  // latency of 80 therefore survives, and the receiver side keeps its default.
  d.UnmarshalQuery("latency=abc&peerlatency=80");
  ASSERT_EQ(ErrorOf(d.Validate()), "");
  EXPECT_EQ(d.ReceiverLatency, milliseconds(120));  // latency=abc is ignored
  EXPECT_EQ(d.PeerLatency, milliseconds(80));

  Config e;
  // No query key sets MinVersion, so the field is assigned directly. The check is for equality,
  // which means a newer version would be refused too.
  e.MinVersion = 0x010300;
  EXPECT_EQ(ErrorOf(e.Validate()), "config: MinVersion must be 0x010401");
  Config f;
  f.StreamId = std::string(513, 'a');
  EXPECT_EQ(ErrorOf(f.Validate()), "config: StreamId must be shorter than or equal to 512 bytes");
  // Dropping one byte from 513 brings the ID to exactly 512, which shows that the limit itself is
  // allowed.
  f.StreamId.pop_back();
  EXPECT_EQ(ErrorOf(f.Validate()), "");
  Config g;
  // One byte over the maximum of 80; the lower bound of 10 is covered by the table in the Validate
  // test.
  g.Passphrase = std::string(81, 'p');
  EXPECT_EQ(ErrorOf(g.Validate()), "config: Passphrase must be between 10 and 80 bytes long");
}

TEST(Config, MPEGTSPayloadSize) {
  // The pairs sit on both sides of each step: 1519 - 16 = 1503 still holds 7 packets, 1520 - 16 =
  // 1504 is exactly 8. Likewise 204 leaves room for one packet and 203 for none. For 0 the
  // negative remainder comes back as it is.
  const std::pair<int64_t, int64_t> cases[] = {
      {1452, 1316}, {1472, 1316}, {1500, 1316}, {1519, 1316}, {1520, 1504}, {204, 188}, {203, 0}, {0, -16},
  };
  for (const auto& [udp, want] : cases) EXPECT_EQ(MPEGTSPayloadSize(udp), want) << udp;
  // Above the MSS minus 44 the settings are refused; 0 is below the minimum.
  Config c;
  // 1504 breaks both the payload range and the MSS rule; the range is checked first, so its
  // message is the one expected. The casts are harmless for 1504 and 0, whereas a negative result
  // would turn into a huge unsigned number.
  c.PayloadSize = static_cast<uint32_t>(MPEGTSPayloadSize(1520));
  EXPECT_EQ(ErrorOf(c.Validate()), "config: PayloadSize must be between 32 and 1456 (both inclusive)");
  c.PayloadSize = static_cast<uint32_t>(MPEGTSPayloadSize(203));
  EXPECT_EQ(ErrorOf(c.Validate()), "config: PayloadSize must be between 32 and 1456 (both inclusive)");
}

}  // namespace
}  // namespace velm::protocols::srt
