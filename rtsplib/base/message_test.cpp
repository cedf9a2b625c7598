#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"
#include "rtsplib/base/interleaved_frame.hpp"
#include "rtsplib/base/parser.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"
#include "rtsplib/base/reader_test_util.hpp"

namespace rivelka::base {
namespace {

using common::testing::ErrorOf;
using testing::EveryByte;
using testing::PieceReader;

template <typename T>
common::Result<T> ReadFrom(std::string_view data, std::vector<size_t> cuts = {}) {
  PieceReader src(data, std::move(cuts));
  common::BufferedReader br(src, 4096);
  T m;
  if (auto ok = m.Unmarshal(br); !ok) return common::Fail(ok.error());
  return m;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::string HeaderLines(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "X-H" + std::to_string(i) + ": v\r\n";
  return s;
}

constexpr const char* kOptions =
    "OPTIONS rtsp://example.com/media.mp4 RTSP/1.0\r\n"
    "CSeq: 1\r\n"
    "Require: implicit-play\r\n"
    "Proxy-Require: gzipped-messages\r\n"
    "\r\n";

constexpr const char* kSetParameter =
    "SET_PARAMETER rtsp://example.com/media.mp4 RTSP/1.0\r\n"
    "CSeq: 10\r\n"
    "Content-Length: 20\r\n"
    "Content-Type: text/parameters\r\n"
    "\r\n"
    "barparam: barstuff\r\n";

constexpr const char* kDescribeResponse =
    "RTSP/1.0 200 OK\r\n"
    "CSeq: 2\r\n"
    "Content-Base: rtsp://example.com/media.mp4\r\n"
    "Content-Length: 27\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "m=video 0 RTP/AVP 96\r\n";

// Every limit and error of the request reader. The stream ends after the
// text (the source then reports "EOF").
TEST(Request, ReadTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string lf = "\n";
  const Case cases[] = {
      {"star target", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", ""},
      {"method of 63", Repeat('M', 63) + " * RTSP/1.0\r\n\r\n", ""},
      {"method of 64", Repeat('M', 64) + " * RTSP/1.0\r\n\r\n", "buffer length exceeds 64"},
      {"empty method", " * RTSP/1.0\r\n\r\n", "empty method"},
      {"target of 2047", "GET rtsp://h/" + Repeat('a', 2047 - 9) + " RTSP/1.0\r\n\r\n", ""},
      {"target of 2048", "GET rtsp://h/" + Repeat('a', 2048 - 9) + " RTSP/1.0\r\n\r\n", "buffer length exceeds 2048"},
      {"bad URL", "GET http://h/x RTSP/1.0\r\n\r\n", "invalid URL (http://h/x)"},
      {"bad URL text", "GET rtsp://h:x/ RTSP/1.0\r\n\r\n", "invalid URL (rtsp://h:x/)"},
      {"protocol 1.1", "OPTIONS * RTSP/1.1\r\n\r\n", "expected 'RTSP/1.0', got [82 84 83 80 47 49 46 49]"},
      {"protocol HTTP", "GET / HTTP/1.1\r\n\r\n", "invalid URL (/)"},
      {"protocol of 64", "OPTIONS * " + Repeat('P', 64) + "\r\n\r\n", "buffer length exceeds 64"},
      {"protocol of 63", "OPTIONS * " + Repeat('P', 63) + "\r\n\r\n",
       "expected 'RTSP/1.0', got [" + [] {
         std::string s;
         for (int i = 0; i < 63; ++i) s += (i ? " 80" : "80");
         return s;
       }() + "]"},
      {"no line feed", "OPTIONS * RTSP/1.0\rX", "expected '" + lf + "', got 'X'"},
      {"255 headers", "OPTIONS * RTSP/1.0\r\n" + HeaderLines(255) + "\r\n", ""},
      {"256 headers", "OPTIONS * RTSP/1.0\r\n" + HeaderLines(256) + "\r\n", "headers count exceeds 255"},
      {"key of 511", "OPTIONS * RTSP/1.0\r\n" + Repeat('k', 511) + ": v\r\n\r\n", ""},
      {"key of 512", "OPTIONS * RTSP/1.0\r\n" + Repeat('k', 512) + ": v\r\n\r\n", "value is missing"},
      {"no colon", "OPTIONS * RTSP/1.0\r\n" + Repeat('k', 600) + "\r\n\r\n", "value is missing"},
      {"stream ends in a key", "OPTIONS * RTSP/1.0\r\nCSe", "value is missing"},
      {"value of 2047", "OPTIONS * RTSP/1.0\r\nK: " + Repeat('v', 2047) + "\r\n\r\n", ""},
      {"value of 2048", "OPTIONS * RTSP/1.0\r\nK: " + Repeat('v', 2048) + "\r\n\r\n", "buffer length exceeds 2048"},
      {"value without line feed", "OPTIONS * RTSP/1.0\r\nK: v\r\r\n", "expected '" + lf + "', got '\r'"},
      {"block without line feed", "OPTIONS * RTSP/1.0\r\nK: v\r\n\rX", "expected '" + lf + "', got 'X'"},
      {"stream ends in a value", "OPTIONS * RTSP/1.0\r\nK: v", "EOF"},
      {"stream ends in the line", "OPTIONS * RTSP", "EOF"},
      {"body of 131072", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 131072\r\n\r\n" + Repeat('b', 131072), ""},
      {"body of 131073", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 131073\r\n\r\n" + Repeat('b', 131073),
       "Content-Length exceeds 131072 (it's 131073)"},
      {"length with a blank", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 5 \r\n\r\nabcde", "invalid Content-Length"},
      {"length with a sign", "ANNOUNCE * RTSP/1.0\r\nContent-Length: +5\r\n\r\nabcde", "invalid Content-Length"},
      {"length overflows", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "invalid Content-Length"},
      {"short body", "ANNOUNCE * RTSP/1.0\r\nContent-Length: 5\r\n\r\nabc", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(ReadFrom<Request>(c.text)), c.error);
  }
}

TEST(Request, ReadFields) {
  auto req = ReadFrom<Request>(kOptions);
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Method, Options);
  ASSERT_TRUE(req->URL.has_value());
  EXPECT_EQ(req->URL->String(), "rtsp://example.com/media.mp4");
  EXPECT_EQ(req->Header, (Header{{"CSeq", {"1"}}, {"Require", {"implicit-play"}}, {"Proxy-Require", {"gzipped-messages"}}}));
  EXPECT_TRUE(req->Body.empty());

  auto star = ReadFrom<Request>("OPTIONS * RTSP/1.0\r\n\r\n");
  ASSERT_TRUE(star);
  EXPECT_FALSE(star->URL.has_value());

  auto set = ReadFrom<Request>(kSetParameter);
  ASSERT_TRUE(set);
  EXPECT_EQ(common::AsString(set->Body), "barparam: barstuff\r\n");
}

// Key normalisation, blanks, empty and repeated values.
TEST(Request, ReadHeaderKeys) {
  auto req = ReadFrom<Request>(
      "OPTIONS * RTSP/1.0\r\n"
      "cseq: 1\r\n"
      "content-type: text/plain\r\n"
      "USER-AGENT: x\r\n"
      "rtp-info:   url=a\r\n"
      "www-authenticate: Basic\r\n"
      "KEYMGMT: k\r\n"
      "my key: spaced\r\n"
      "Empty:\r\n"
      "Tabbed:\tt \r\n"
      "Require: a\r\n"
      "require: b\r\n"
      "\r\n");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->Header, (Header{
                             {"CSeq", {"1"}},
                             {"Content-Type", {"text/plain"}},
                             {"User-Agent", {"x"}},
                             {"RTP-Info", {"url=a"}},
                             {"WWW-Authenticate", {"Basic"}},
                             {"KeyMgmt", {"k"}},
                             {"my key", {"spaced"}},
                             {"Empty", {""}},
                             {"Tabbed", {"\tt "}},
                             {"Require", {"a", "b"}},
                         }));
  // Written back: one line per value, keys in byte order.
  EXPECT_EQ(req->String(),
            "OPTIONS * RTSP/1.0\r\n"
            "CSeq: 1\r\nContent-Type: text/plain\r\nEmpty: \r\nKeyMgmt: k\r\nRTP-Info: url=a\r\nRequire: a\r\n"
            "Require: b\r\nTabbed: \tt \r\nUser-Agent: x\r\nWWW-Authenticate: Basic\r\nmy key: spaced\r\n\r\n");
}

TEST(Request, TwoContentLengthsGiveNoBody) {
  const std::string text = "ANNOUNCE * RTSP/1.0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc";
  PieceReader src(text, {});
  common::BufferedReader br(src);
  Request req;
  ASSERT_TRUE(req.Unmarshal(br));
  EXPECT_TRUE(req.Body.empty());
  EXPECT_EQ(common::AsString(br.Buffered()), "abc") << "the body bytes stay in the stream";
}

TEST(Request, Write) {
  Request req{base::Setup, *ParseURL("rtsp://user:pass@example.com:8554/a%20b/trackID=0?x=1"), {}, {}};
  req.Header["Transport"] = {"RTP/AVP/TCP;interleaved=0-1"};
  req.Header["Session"] = {"1"};
  req.Header["CSeq"] = {"3"};
  EXPECT_EQ(req.String(),
            "SETUP rtsp://example.com:8554/a%20b/trackID=0?x=1 RTSP/1.0\r\n"
            "CSeq: 3\r\nSession: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n");
  EXPECT_EQ(req.URL->String(), "rtsp://user:pass@example.com:8554/a%20b/trackID=0?x=1")
      << "the URL keeps its credentials";

  Request star{Options, std::nullopt, {{"CSeq", {"1"}}}, {}};
  EXPECT_EQ(star.String(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");

  Request forced{Describe, *ParseURL("rtsp://h/p?"), {}, {}};
  EXPECT_EQ(forced.String(), "DESCRIBE rtsp://h/p? RTSP/1.0\r\n\r\n");

  // A body sets a single Content-Length, whatever the header held.
  Request body{Announce, *ParseURL("rtsp://h/p"), {{"Content-Length", {"1", "99"}}}, {'a', 'b', 'c', 'd', 'e'}};
  const common::Bytes wire = body.Marshal();
  EXPECT_EQ(common::AsString(wire), "ANNOUNCE rtsp://h/p RTSP/1.0\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(body.Header["Content-Length"], HeaderValue{"5"}) << "the write changes the header";
  EXPECT_EQ(body.MarshalSize(), wire.size());

  // An empty body leaves the header as it is.
  Request empty{Options, std::nullopt, {{"Content-Length", {"7"}}}, {}};
  EXPECT_EQ(empty.String(), "OPTIONS * RTSP/1.0\r\nContent-Length: 7\r\n\r\n");
}

TEST(Request, HeadersWrittenInByteOrder) {
  Response res{StatusOK, "", {}, {}};
  for (const char* k : {"Session", "Range", "RTP-Info", "Content-Type", "Content-Length", "Content-Base", "CSeq"}) {
    res.Header[k] = {"x"};
  }
  EXPECT_EQ(res.String(),
            "RTSP/1.0 200 OK\r\nCSeq: x\r\nContent-Base: x\r\nContent-Length: x\r\nContent-Type: x\r\n"
            "RTP-Info: x\r\nRange: x\r\nSession: x\r\n\r\n");
}

TEST(Response, ReadTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
    int code = 0;
    std::string message = "";
  };
  const Case cases[] = {
      {"ok", "RTSP/1.0 200 OK\r\n\r\n", "", 200, "OK"},
      {"no phrase", "RTSP/1.0 200\r\n\r\n", "", 200, ""},
      {"empty phrase", "RTSP/1.0 404 \r\n\r\n", "", 404, ""},
      {"phrase with blanks", "RTSP/1.0 454 Session Not Found\r\n\r\n", "", 454, "Session Not Found"},
      {"phrase of 254", "RTSP/1.0 200 " + Repeat('p', 254) + "\r\n\r\n", "", 200, Repeat('p', 254)},
      {"phrase of 255", "RTSP/1.0 200 " + Repeat('p', 255) + "\r\n\r\n", "buffer length exceeds 255"},
      {"four digits", "RTSP/1.0 2000 OK\r\n\r\n", "buffer length exceeds 4"},
      {"minus sign", "RTSP/1.0 -20 OK\r\n\r\n", "unable to parse status code"},
      {"empty code", "RTSP/1.0  OK\r\n\r\n", "unable to parse status code"},
      {"letters", "RTSP/1.0 2x0 OK\r\n\r\n", "unable to parse status code"},
      {"protocol 1.1", "RTSP/1.1 200 OK\r\n\r\n", "expected 'RTSP/1.0', got [82 84 83 80 47 49 46 49]"},
      {"protocol of 255", "RT" + Repeat('S', 253) + " 200 OK\r\n\r\n", "buffer length exceeds 255"},
      {"no line feed", "RTSP/1.0 200 OK\r\r\n", "expected '\n', got '\r'"},
      {"no line feed after code", "RTSP/1.0 200\rX", "expected '\n', got 'X'"},
      {"stream ends", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ReadFrom<Response>(c.text);
    EXPECT_EQ(ErrorOf(res), c.error);
    if (!res) continue;
    EXPECT_EQ(res->StatusCode, c.code);
    EXPECT_EQ(res->StatusMessage, c.message);
  }
}

TEST(Response, Write) {
  Response r454{StatusSessionNotFound, "", {{"CSeq", {"4"}}}, {}};
  EXPECT_EQ(r454.String(), "RTSP/1.0 454 Session Not Found\r\nCSeq: 4\r\n\r\n");
  Response r299{299, "", {}, {}};
  EXPECT_EQ(r299.String(), "RTSP/1.0 299 \r\n\r\n");
  Response own{StatusOK, "Fine", {}, {}};
  EXPECT_EQ(own.String(), "RTSP/1.0 200 Fine\r\n\r\n");

  auto res = ReadFrom<Response>(kDescribeResponse);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(common::AsString(res->Body), "v=0\r\nm=video 0 RTP/AVP 96\r\n");
  EXPECT_EQ(common::AsString(res->Marshal()), kDescribeResponse) << "read, then written: the same bytes";
}

TEST(Status, Table) {
  const auto& t = StatusMessages();
  EXPECT_EQ(t.size(), 47u);
  EXPECT_EQ(t.at(StatusOK), "OK");
  EXPECT_EQ(t.at(StatusHeaderFieldNotValidForResource), "Header Field Not Valid for Resource");
  EXPECT_EQ(t.at(StatusRTSPVersionNotSupported), "RTSP Version Not Supported");
  EXPECT_EQ(t.at(StatusKeyManagementFailure), "Destination Prohibited");
  EXPECT_EQ(t.at(StatusProxyUnavailable), "Proxy Unavailable");
}

TEST(InterleavedFrame, ReadAndWrite) {
  const std::string wire("\x24\x06\x00\x04\x01\x02\x03\x04", 8);  // magic, channel 6, length 4, payload
  auto fr = ReadFrom<InterleavedFrame>(wire);
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->Channel, 6);
  EXPECT_EQ(fr->Payload, (common::Bytes{1, 2, 3, 4}));
  EXPECT_EQ(common::AsString(fr->Marshal()), wire);

  auto empty = ReadFrom<InterleavedFrame>(std::string("\x24\x01\x00\x00", 4));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Payload.empty());

  EXPECT_EQ(ErrorOf(ReadFrom<InterleavedFrame>("ABCD")), "invalid magic byte (0x41)");
  EXPECT_EQ(ErrorOf(ReadFrom<InterleavedFrame>(std::string("\x24\x01\x00\x05\x01", 5))), "EOF");

  // Channel and length keep their low bits; MarshalTo fills the caller's buffer.
  InterleavedFrame big{0x101, common::Bytes(3, 9)};
  std::vector<uint8_t> scratch(16, 0xff);
  ASSERT_EQ(big.MarshalTo(scratch), 7u);
  EXPECT_EQ(common::Bytes(scratch.begin(), scratch.begin() + 7), (common::Bytes{0x24, 0x01, 0x00, 0x03, 9, 9, 9}));
}

// Every fixture read whole, split in two at every byte position, and one
// byte at a time gives the same message.
TEST(Parsers, EverySplit) {
  const std::string frame("\x24\x00\x00\x05hello", 9);
  for (const std::string& text : {std::string(kOptions), std::string(kSetParameter)}) {
    auto whole = ReadFrom<Request>(text);
    ASSERT_TRUE(whole);
    for (size_t k = 0; k <= text.size(); ++k) {
      auto part = ReadFrom<Request>(text, {k});
      ASSERT_TRUE(part) << k << ": " << part.error().Message();
      EXPECT_EQ(part->String(), whole->String()) << k;
    }
    auto bytewise = ReadFrom<Request>(text, EveryByte(text.size()));
    ASSERT_TRUE(bytewise);
    EXPECT_EQ(bytewise->String(), whole->String());
  }
  const std::string res_text = kDescribeResponse;
  for (size_t k = 0; k <= res_text.size(); ++k) {
    auto part = ReadFrom<Response>(res_text, {k});
    ASSERT_TRUE(part) << k;
    EXPECT_EQ(common::AsString(part->Marshal()), res_text) << k;
  }
  EXPECT_TRUE(ReadFrom<Response>(res_text, EveryByte(res_text.size())));
  for (size_t k = 0; k <= frame.size(); ++k) {
    auto part = ReadFrom<InterleavedFrame>(frame, {k});
    ASSERT_TRUE(part) << k;
    EXPECT_EQ(common::AsString(part->Payload), "hello");
  }
}

// A limit is met the same way however the bytes arrive.
TEST(Parsers, LimitsEverySplit) {
  const std::string text = "OPTIONS * RTSP/1.0\r\n" + Repeat('k', 512) + ": v\r\n\r\n";
  for (size_t k = 0; k <= text.size(); k += 7) {
    EXPECT_EQ(ErrorOf(ReadFrom<Request>(text, {k})), "value is missing") << k;
  }
  EXPECT_EQ(ErrorOf(ReadFrom<Request>(text, EveryByte(text.size()))), "value is missing");
  const std::string value = "OPTIONS * RTSP/1.0\r\nK: " + Repeat('v', 2048) + "\r\n\r\n";
  EXPECT_EQ(ErrorOf(ReadFrom<Request>(value, EveryByte(value.size()))), "buffer length exceeds 2048");
}

TEST(HeaderKeyNormalize, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"cseq", "CSeq"},           {"CSEQ", "CSeq"},
      {"content-length", "Content-Length"}, {"USER-AGENT", "User-Agent"},
      {"www-authenticate", "WWW-Authenticate"}, {"Rtp-Info", "RTP-Info"},
      {"keymgmt", "KeyMgmt"},     {"x-my_header", "X-My_header"},
      {"a b", "a b"},             {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"-x", "-X"},               {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HeaderKeyNormalize(in), out) << in;
}

}  // namespace
}  // namespace rivelka::base
