/*
 * Checks the header readers and writers against literal texts. Most tests walk a table: each row
 * is read, its error text compared, and on success the record, or the text written back from it,
 * is compared too. An empty error in a row means that the read must succeed. Error texts are
 * matched in full, so rewording a message in a reader breaks rows here. Where a header has both
 * directions, some values are also written and read back to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/headers/key_val.hpp"
#include "rtsplib/headers/range.hpp"
#include "rtsplib/headers/rtp_info.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/headers/test_util.hpp"
#include "rtsplib/headers/transport.hpp"

namespace rivelka::headers {
namespace {

using common::testing::ErrorOf;
using Ports = std::array<int, 2>;

using testing::Read;

// The count is checked before the text is looked at: "a" and "b" are no ranges, yet the error is
// about the number of values. The values are shown in brackets with a blank between them.
TEST(SingleValue, Counts) {
  EXPECT_EQ(ErrorOf(Read<Transport>({})), "value not provided");
  EXPECT_EQ(ErrorOf(Read<Transport>({"RTP/AVP", "RTP/AVP/TCP"})), "value provided multiple times ([RTP/AVP RTP/AVP/TCP])");
  EXPECT_EQ(ErrorOf(Read<Session>({})), "value not provided");
  EXPECT_EQ(ErrorOf(Read<Range>({"a", "b"})), "value provided multiple times ([a b])");
  EXPECT_EQ(ErrorOf(Read<KeyMgmt>({})), "value not provided");
  EXPECT_EQ(ErrorOf(Read<Transports>({})), "value not provided");
}

TEST(KeyValParse, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    char sep;
    std::string error;
    Map want = {};
  };
  // The rows fix the details that other readers rely on. A separator inside quotes belongs to the
  // value, and a key without "=" gets an empty value. Blanks after a separator are dropped, but
  // those at the very start and around "=" are kept. The last of two equal keys wins, and an empty
  // text is an empty map, not an error.
  const Case cases[] = {
      {"a=1;b=2", ';', "", Map{{"a", "1"}, {"b", "2"}}},
      {"a=\"x;y\";b", ';', "", Map{{"a", "x;y"}, {"b", ""}}},
      // A quoted value followed directly by more text: the rest is a key.
      {"a=\"x\"y;b=1", ';', "", Map{{"a", "x"}, {"y", ""}, {"b", "1"}}},
      {"a=1; b=2;  c", ';', "", Map{{"a", "1"}, {"b", "2"}, {"c", ""}}},
      {" a = 1", ';', "", Map{{" a ", " 1"}}},
      {"a=1;a=2", ';', "", Map{{"a", "2"}}},
      {"a=", ';', "", Map{{"a", ""}}},
      {"username=\"u\", realm=\"r\"", ',', "", Map{{"username", "u"}, {"realm", "r"}}},
      {"a=\"x", ';', "apexes not closed (a=\"x)"},
      {"", ';', "", Map{}},
  };
  for (const auto& c : cases) {
    auto m = KeyValParse(c.text, c.sep);
    EXPECT_EQ(ErrorOf(m), c.error) << c.text;
    // A failed result holds no map, so `want` is left unchecked in the rows that expect an error.
    if (m) {
      EXPECT_EQ(*m, c.want) << c.text;
    }
  }
}

// Whole records are compared, so a row also proves that the fields its text does not name keep
// their defaults.
TEST(Transport, Read) {
  struct Case {
    std::string text;
    std::string error;
    Transport want = {};
  };
  Transport udp;
  udp.Delivery = TransportDeliveryUnicast;
  udp.ClientPorts = Ports{8000, 8001};
  Transport tcp;
  tcp.Protocol = TransportProtocolTCP;
  // The text for this record is "interleaved=0": a single number n is read as the pair n, n+1,
  // here 0 and 1. "port=5000" below gives 5000 and 5001 the same way.
  tcp.InterleavedIDs = Ports{0, 1};
  Transport port;
  port.Ports = Ports{5000, 5001};
  Transport far;
  // Port numbers above 65535 are accepted by the reader and kept as they are.
  far.ClientPorts = Ports{70000, 70001};
  // Expected from the longest row, which sets every field. Its "append" and "layers=1" are ignored
  // and leave no trace here.
  Transport full;
  full.Profile = TransportProfileSAVP;
  full.Protocol = TransportProtocolTCP;
  full.Delivery = TransportDeliveryMulticast;
  full.Source2 = "10.0.0.1";
  full.Destination2 = "225.0.0.1";
  full.InterleavedIDs = Ports{4, 5};
  full.TTL = 16;
  full.Ports = Ports{6000, 6001};
  // A descending pair is neither refused nor sorted.
  full.ClientPorts = Ports{3001, 3000};
  full.ServerPorts = Ports{7000, 7001};
  // Fewer than eight hex digits are taken as the low ones: "ABCD" is 0x0000ABCD.
  full.SSRC = 0x0000ABCD;
  full.Mode = TransportModeRecord;
  // Takes the record by value, so each row changes its own copy and names just the field in which
  // it differs from the default.
  const auto with = [](Transport t, auto f) {
    f(t);
    return t;
  };
  // Keys differ in how they treat a bad value. An "ssrc" with ten digits or a letter outside hex
  // is dropped and the read succeeds, as is an empty "destination", while a bad "mode", "ttl" or
  // port pair fails the read. The number limits are tried from both sides: 2147483648 is 2^31 and
  // does not fit an int, 2147483647 fits but its successor does not, and 4294967296 is 2^32, one
  // past a 32-bit ttl. The profile must come first and in capitals.
  const Case cases[] = {
      {"RTP/AVP;unicast;client_port=8000-8001", "", udp},
      {"RTP/AVP/TCP;interleaved=0", "", tcp},
      {"RTP/AVP;port=5000", "", port},
      {"RTP/AVP;client_port=70000-70001", "", far},
      {"RTP/SAVP/TCP;multicast;source=10.0.0.1;destination=225.0.0.1;interleaved=4-5;ttl=16;port=6000-6001;"
       "client_port=3001-3000;server_port=7000-7001;ssrc=ABCD;mode=record;append;layers=1",
       "", full},
      {"RTP/AVP/UDP", "", Transport{}},
      {"RTP/SAVP", "", with(Transport{}, [](Transport& t) { t.Profile = TransportProfileSAVP; })},
      {"RTP/SAVP/UDP", "", with(Transport{}, [](Transport& t) { t.Profile = TransportProfileSAVP; })},
      {"RTP/AVP;mode=\"PLAY\"", "", with(Transport{}, [](Transport& t) { t.Mode = TransportModePlay; })},
      {"RTP/AVP;mode=receive", "", with(Transport{}, [](Transport& t) { t.Mode = TransportModeRecord; })},
      {"RTP/AVP;ssrc=1A2B", "", with(Transport{}, [](Transport& t) { t.SSRC = 0x1A2B; })},
      {"RTP/AVP;ssrc=ABC", "", with(Transport{}, [](Transport& t) { t.SSRC = 0xABC; })},
      {"RTP/AVP;ssrc= 0a0b0c0d", "", with(Transport{}, [](Transport& t) { t.SSRC = 0x0A0B0C0D; })},
      {"RTP/AVP;ssrc=0123456789", "", Transport{}},
      {"RTP/AVP;ssrc=12G4", "", Transport{}},
      {"RTP/AVP;destination=", "", Transport{}},
      {"RTP/AVP;mode=pause", "invalid transport mode: 'pause'"},
      {"RTP/AVP;client_port=a-b", "invalid ports (a-b)"},
      {"RTP/AVP;client_port=1-2-3", "invalid ports (1-2-3)"},
      {"RTP/AVP;client_port=", "invalid ports ()"},
      {"RTP/AVP;interleaved=2147483648", "invalid ports (2147483648)"},
      // Found by fuzzing: the pair's second number, 2^31, was written negative.
      {"RTP/AVP;interleaved=2147483647", "invalid ports (2147483647)"},
      {"RTP/AVP;ttl=x", "parsing \"x\": invalid syntax"},
      {"RTP/AVP;ttl=4294967296", "parsing \"4294967296\": value out of range"},
      {"unicast;client_port=8000-8001", "profile is missing: unicast;client_port=8000-8001"},
      {"rtp/avp", "profile is missing: rtp/avp"},
      {"RTP/AVP;source=\"x", "apexes not closed (RTP/AVP;source=\"x)"},
  };
  for (const auto& c : cases) {
    auto t = Read<Transport>({c.text});
    EXPECT_EQ(ErrorOf(t), c.error) << c.text;
    if (t) {
      EXPECT_EQ(*t, c.want) << c.text;
    }
  }
}

// Compares exact texts, so the order of the keys and the form of the numbers are part of what is
// fixed here.
TEST(Transport, Write) {
  Transport udp;
  udp.Delivery = TransportDeliveryUnicast;
  udp.ClientPorts = Ports{8000, 8001};
  EXPECT_EQ(udp.Marshal(), base::HeaderValue{"RTP/AVP;unicast;client_port=8000-8001"});

  Transport t;
  t.Profile = TransportProfileSAVP;
  t.Protocol = TransportProtocolTCP;
  t.Delivery = TransportDeliveryMulticast;
  t.Source2 = "10.0.0.1";
  t.Destination2 = "225.0.0.1";
  t.InterleavedIDs = Ports{4, 5};
  // Equal numbers are still written as a pair, "6000-6000", because a bare "6000" would read back
  // as 6000 and 6001.
  t.Ports = Ports{6000, 6000};
  t.TTL = 16;
  t.ClientPorts = Ports{3000, 3001};
  t.ServerPorts = Ports{7000, 7001};
  // Written with eight digits and leading zeros, "0000ABCD".
  t.SSRC = 0x0000ABCD;
  t.Mode = TransportModePlay;
  const std::string text =
      "RTP/SAVP/TCP;multicast;source=10.0.0.1;destination=225.0.0.1;interleaved=4-5;port=6000-6000;ttl=16;"
      "client_port=3000-3001;server_port=7000-7001;ssrc=0000ABCD;mode=play";
  EXPECT_EQ(t.Marshal(), base::HeaderValue{text});
  // The written text must give back the same record, which ties the writer's forms to the rules of
  // the reader.
  auto back = Read<Transport>({text});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  // A quoted address holding the separator is written quoted, and reads back
  // as itself (found by fuzzing: it was written bare and read back as
  // "source=" followed by a key "mode" without a value).
  auto quoted = Read<Transport>({"RTP/AVP;source=\";mode\""});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Source2, ";mode");
  EXPECT_EQ(quoted->Marshal(), base::HeaderValue{"RTP/AVP;source=\";mode\""});
  auto quoted_back = Read<Transport>(quoted->Marshal());
  ASSERT_TRUE(quoted_back);
  EXPECT_EQ(*quoted_back, *quoted);

  Transport savp;
  savp.Profile = TransportProfileSAVP;
  // Neither UDP nor an unset delivery is spelled out, so a record with just the profile changed is
  // written as the profile alone.
  EXPECT_EQ(savp.Marshal(), base::HeaderValue{"RTP/SAVP"});
  EXPECT_EQ(String(TransportModeRecord), "record");
}

// One header value holds several transports separated by commas, and their order is kept. The
// blank after a comma does not count as part of the next transport.
TEST(Transports, Read) {
  auto list = Read<Transports>({"RTP/AVP/TCP;unicast;interleaved=0-1, RTP/AVP;unicast;client_port=3000-3001"});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Protocol, TransportProtocolTCP);
  EXPECT_EQ((*list)[1].ClientPorts, (Ports{3000, 3001}));
  // One bad element fails the whole list: "RTP/AVP" is valid alone, but "unicast" has no profile,
  // and the error shows that element only.
  EXPECT_EQ(ErrorOf(Read<Transports>({"RTP/AVP,unicast"})), "profile is missing: unicast");
  // Commas inside quotes split too.
  EXPECT_EQ(ErrorOf(Read<Transports>({"RTP/AVP;source=\"a,b\""})), "apexes not closed (RTP/AVP;source=\"a)");
}

TEST(Session, ReadWrite) {
  struct Case {
    std::string text;
    std::string error;
    Session want = {};
  };
  // The text up to the first ";" is the session id, taken with its blanks, as " 12 " shows. The
  // remainder is a key=value list in which unknown keys are ignored. The unclosed quote error
  // names just "timeout=\"5", since the id is cut off before the list is parsed.
  const Case cases[] = {
      {"12345678;timeout=60", "", Session{"12345678", 60}},
      {"12345678", "", Session{"12345678", std::nullopt}},
      {" 12 ", "", Session{" 12 ", std::nullopt}},
      {"abc;  timeout=5;other=1", "", Session{"abc", 5}},
      {"abc;other", "", Session{"abc", std::nullopt}},
      {"abc;timeout=x", "parsing \"x\": invalid syntax"},
      {"abc;timeout=\"5", "apexes not closed (timeout=\"5)"},
  };
  for (const auto& c : cases) {
    auto s = Read<Session>({c.text});
    EXPECT_EQ(ErrorOf(s), c.error) << c.text;
    if (s) {
      EXPECT_EQ(*s, c.want) << c.text;
    }
  }
  EXPECT_EQ((Session{"12345678", 60}.Marshal()), base::HeaderValue{"12345678;timeout=60"});
  // Without a timeout neither the key nor the ";" is written.
  EXPECT_EQ((Session{"12345678", std::nullopt}.Marshal()), base::HeaderValue{"12345678"});
}

// Results are compared through the text they are written as, so each row covers the reader and the
// writer together.
TEST(Range, Read) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::string text;
    std::string error;
    std::string written = "";  // empty: the text itself
  };
  // NPT times are written in plain seconds: 1:02:03.5 is 3600 + 120 + 3.5 = 3723.5, and 02:03 is
  // 123. SMPTE frames are left out when zero, and clock times lose their fraction of a second. A
  // "time" key may follow the range and is checked as well, but alone it is no range. Month 13 in
  // "19961308" is refused.
  const Case cases[] = {
      {"npt=0-", ""},
      {"npt=1:02:03.5-", "", "npt=3723.5-"},
      {"npt=02:03-4", "", "npt=123-4"},
      {"npt=12.5-3600", ""},
      {"npt=0.000-", "", "npt=0-"},
      {"npt=now-", "parsing \"now\": invalid syntax"},
      {"npt=inf-", "parsing \"inf\": invalid syntax"},
      {"npt=1:2:3:4-", "invalid NPT time (1:2:3:4)"},
      {"npt=x:1-", "parsing \"x\": invalid syntax"},
      {"npt=99999999999999:0:0-", "parsing \"99999999999999:0:0\": value out of range"},
      {"npt=0", "invalid value (0)"},
      {"smpte=10:07:00-10:07:33:05.01", ""},
      {"smpte=1:00:00:05-", ""},
      {"smpte=0:00:10:07.3.9-", "", "smpte=0:00:10:07-"},
      {"smpte=0:00-", "invalid SMPTE time (0:00)"},
      {"smpte=0:00:00:x-", "parsing \"x\": invalid syntax"},
      {"clock=19961108T143720Z-19961108T143820Z", ""},
      {"clock=19961108T143720.25Z-", "", "clock=19961108T143720Z-"},
      {"clock=19961308T143720Z-", "invalid UTC time (19961308T143720Z)"},
      // Times are nanosecond counts: years past 2261 do not fit.
      {"clock=99991231T235959Z-", "invalid UTC time (99991231T235959Z)"},
      {"clock=22610101T000000Z-", ""},
      {"npt=5-;time=19970123T143720Z", ""},
      {"time=19970123T143720Z", "value not found (time=19970123T143720Z)"},
      {"npt=0-;time=x", "invalid UTC time (x)"},
  };
  for (const auto& c : cases) {
    auto r = Read<Range>({c.text});
    EXPECT_EQ(ErrorOf(r), c.error) << c.text;
    if (r) {
      EXPECT_EQ(r->Marshal(), base::HeaderValue{c.written.empty() ? c.text : c.written}) << c.text;
    }
  }

  // The rows above would not notice a wrong unit that the writer undoes, so the stored values are
  // checked directly for one range of each kind.
  auto npt = Read<Range>({"npt=1:02:03.5-"});
  ASSERT_TRUE(npt);
  EXPECT_EQ(std::get<RangeNPT>(npt->Value), (RangeNPT{hours(1) + minutes(2) + milliseconds(3500), std::nullopt}));
  auto smpte = Read<Range>({"smpte=10:07:00-10:07:33:05.01"});
  ASSERT_TRUE(smpte);
  // In "10:07:33:05.01" the last two numbers are kept apart from the duration, as 5 and 1. The
  // start time names neither, so both are 0.
  EXPECT_EQ(std::get<RangeSMPTE>(smpte->Value),
            (RangeSMPTE{RangeSMPTETime{hours(10) + minutes(7), 0, 0}, RangeSMPTETime{hours(10) + minutes(7) + seconds(33), 5, 1}}));
  auto clock = Read<Range>({"clock=19961108T143720Z-"});
  ASSERT_TRUE(clock);
  // sys_days is midnight UTC, so adding 14:37:20 shows that no local time zone enters the reading.
  EXPECT_EQ(std::get<RangeUTC>(clock->Value).Start,
            TimePoint(std::chrono::sys_days(std::chrono::year(1996) / 11 / 8)) + hours(14) + minutes(37) + seconds(20));

  Range smpte_frame{RangeSMPTE{RangeSMPTETime{hours(1), 5, 0}, std::nullopt}, std::nullopt};
  // An open end still writes the "-", and the 5 is padded to two digits.
  EXPECT_EQ(smpte_frame.Marshal(), base::HeaderValue{"smpte=1:00:00:05-"});
}

// Entries are joined with "," and their keys with ";". An unset number leaves out its key
// altogether instead of writing a zero.
TEST(RTPInfo, Write) {
  RTPInfo info{{"rtsp://h/p/trackID=0", 1, 2}, {"rtsp://h/p/trackID=1", std::nullopt, std::nullopt}};
  EXPECT_EQ(info.Marshal(), base::HeaderValue{"url=rtsp://h/p/trackID=0;seq=1;rtptime=2,url=rtsp://h/p/trackID=1"});
  // 65535 is the largest 16-bit number and must come out whole.
  RTPInfo seq_only{{"u", 65535, std::nullopt}};
  EXPECT_EQ(seq_only.Marshal(), base::HeaderValue{"url=u;seq=65535"});
}

// A small message that still has a payload. The bytes of its numbers all differ, so one that is
// lost or repeated shows up when the message is read back.
mikey::Message SampleMessage() {
  mikey::Message m;
  m.Header.Version = 1;
  m.Header.CSBID = 0x11223344;
  m.Payloads.push_back(mikey::PayloadT{0, 0x0102030405060708});
  return m;
}

TEST(KeyMgmt, ReadWrite) {
  KeyMgmt k{"rtsp://h/p/trackID=0", SampleMessage()};
  auto v = k.Marshal();
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->size(), 1u);
  // Only the text before the base64 is compared literally; the message itself is covered by the
  // read that follows.
  EXPECT_TRUE((*v)[0].starts_with("prot=mikey;uri=\"rtsp://h/p/trackID=0\";data=\"")) << (*v)[0];
  auto back = Read<KeyMgmt>(*v);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, k);

  // Reuses the written message, from "data=" to the end, so that rows with it fail for the missing
  // key and not for bad data.
  const std::string data = (*v)[0].substr((*v)[0].find("data="));
  // The second row lacks "prot" and "uri" too, yet reports the data: "AAAA" decodes to three
  // bytes, too few for a message header, and bad values are reported before missing keys. Likewise
  // "prot=sdp" is refused before the absent message is noticed.
  const std::pair<std::string, std::string> cases[] = {
      {"uri=x;" + data, "protocol not provided"},
      {"data=\"AAAA\"", "invalid data: header too short"},
      {"prot=mikey;" + data, "URI not provided"},
      {"prot=mikey;uri=x", "mikey message not provided"},
      {"prot=sdp;uri=x", "unsupported protocol: sdp"},
      {"prot=mikey;uri=x;data=\"!!\"", "invalid data: illegal base64 data at input byte 0"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(ErrorOf(Read<KeyMgmt>({text})), error) << text;

  // The writer refuses a record without a message, with the same text as the reader.
  EXPECT_EQ(ErrorOf(KeyMgmt{"x", std::nullopt}.Marshal()), "mikey message not provided");
}

}  // namespace
}  // namespace rivelka::headers
