/*
 * Feeds fixed byte strings through Conn and compares what it reads and writes, and through a
 * ByteCounter to check its totals. PieceReader supplies the input cut at chosen positions, so the
 * same bytes can arrive in different portions, and CallWriter keeps each write call as its own
 * string, so a message split over two calls would show. ReadAll turns a whole stream into one line
 * per message, which lets the dispatch test compare complete runs.
 */
#include "rtsplib/conn/conn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/test_util.hpp"
#include "rtsplib/base/reader_test_util.hpp"
#include "rtsplib/bytecounter/bytecounter.hpp"

namespace rivelka::conn {
namespace {

using base::testing::EveryByte;
using base::testing::PieceReader;
using common::testing::ErrorOf;
using namespace std::string_literals;

// Records each write call separately.
class CallWriter : public common::Writer {
 public:
  std::vector<std::string> Calls;
  [[nodiscard]] common::Status Write(common::ByteView data) override {
    Calls.emplace_back(common::AsString(data));
    return common::Ok();
  }
};

// A stream that mixes every kind, with stray bytes between messages, as
// a server sees it from a client that plays and sends RTCP reports.
const std::string kStream =
    "\r\n"                                       // stray line end
    "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"         // response
    "xy"                                         // two stray bytes
    "\x24\x01\x00\x03"s                          // frame: channel 1, length 3
    "abc"                                        // payload
    "\x24\x00\x00\x00"                           // frame: channel 0, empty
    "GET_PARAMETER rtsp://h/p RTSP/1.0\r\nCSeq: 2\r\n\r\n"  // request
    "TEARDOWN rtsp://h/p RTSP/1.0\r\nCSeq: 3\r\n\r\n"s;     // request

// What Read gives, one line per message.
std::vector<std::string> ReadAll(common::Reader& src) {
  // Conn holds references to both streams, so the writer must exist even though nothing is written
  // here.
  CallWriter w;
  Conn c(src, w);
  std::vector<std::string> out;
  while (true) {
    auto m = c.Read();
    if (!m) {
      // An error is the sole way out of the loop, so the end of the stream shows up as the last
      // line, "error: EOF".
      out.push_back("error: " + std::string(m.error().Message()));
      return out;
    }
    if (auto* req = std::get_if<base::Request>(&*m)) {
      // Taking element 0 requires a CSeq header in each request and response of the stream.
      out.push_back("request " + req->Method + " " + req->Header["CSeq"][0]);
    } else if (auto* res = std::get_if<base::Response>(&*m)) {
      out.push_back("response " + std::to_string(res->StatusCode) + " " + res->Header["CSeq"][0]);
    } else {
      auto* fr = std::get<base::InterleavedFrame*>(*m);
      out.push_back("frame " + std::to_string(fr->Channel) + " " + std::string(common::AsString(fr->Payload)));
    }
  }
}

TEST(Conn, ReadDispatchesAndSkipsStrayBytes) {
  const std::vector<std::string> want = {
      "response 200 1", "frame 1 abc", "frame 0 ", "request GET_PARAMETER 2", "request TEARDOWN 3", "error: EOF",
  };
  PieceReader whole(kStream, {});
  EXPECT_EQ(ReadAll(whole), want);
  // Cuts at every position, both ends included, so that a boundary falls inside the two-byte
  // look-ahead, the frame header, the payload and the line ends in turn.
  for (size_t k = 0; k <= kStream.size(); ++k) {
    PieceReader split(kStream, {k});
    EXPECT_EQ(ReadAll(split), want) << k;
  }
  PieceReader bytewise(kStream, EveryByte(kStream.size()));
  EXPECT_EQ(ReadAll(bytewise), want);
}

TEST(Conn, FrameRecordIsReusedWithFreshPayloads) {
  // The explicit length 10 (4 + 1 + 4 + 1) keeps the zero bytes, at which a plain C string would
  // end. The literals are split because "\x01a" would be read as one hex escape.
  const std::string text("\x24\x00\x00\x01" "a" "\x24\x02\x00\x01" "b", 10);
  PieceReader src(text, {});
  CallWriter w;
  Conn c(src, w);
  auto first = c.ReadInterleavedFrame();
  ASSERT_TRUE(first);
  // Moving the payload out leaves the record itself in place; the second read must fill it without
  // touching these bytes.
  common::Bytes kept = std::move((*first)->Payload);
  auto second = c.ReadInterleavedFrame();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second) << "the connection's own record";
  EXPECT_EQ(kept, common::Bytes{'a'});
  EXPECT_EQ((*second)->Channel, 2);
  EXPECT_EQ((*second)->Payload, common::Bytes{'b'});
}

TEST(Conn, ReadWithoutDispatch) {
  {
    PieceReader src("ABCD", {});
    CallWriter w;
    Conn c(src, w);
    EXPECT_EQ(ErrorOf(c.ReadInterleavedFrame()), "invalid magic byte (0x41)");
  }
  {
    PieceReader src("RTSP/1.0 200 OK\r\n\r\n", {});
    CallWriter w;
    Conn c(src, w);
    EXPECT_EQ(ErrorOf(c.ReadRequest()), "invalid URL (200)") << "the status line read as a request line";
  }
  {
    PieceReader src("OPTIONS * RTSP/1.0\r\n\r\n", {});
    CallWriter w;
    Conn c(src, w);
    // The numbers are the bytes of "OPTIONS" in decimal.
    EXPECT_EQ(ErrorOf(c.ReadResponse()), "expected 'RTSP/1.0', got [79 80 84 73 79 78 83]");
  }
  {
    // Read needs two bytes to choose a kind, so a single "O" ends in EOF, not in a partial
    // request.
    PieceReader src("O", {});
    CallWriter w;
    Conn c(src, w);
    EXPECT_EQ(ErrorOf(c.Read()), "EOF");
  }
}

TEST(Conn, EachWriteIsOneCall) {
  PieceReader src("", {});
  CallWriter w;
  Conn c(src, w);
  base::Request req{base::Options, std::nullopt, {{"CSeq", {"1"}}}, {}};
  ASSERT_TRUE(c.WriteRequest(req));
  base::Response res{base::StatusOK, "", {{"CSeq", {"1"}}}, {'x'}};
  ASSERT_TRUE(c.WriteResponse(res));
  std::vector<uint8_t> scratch(64);
  ASSERT_TRUE(c.WriteInterleavedFrame(base::InterleavedFrame{3, {1, 2}}, scratch));
  // 61 payload bytes plus the 4-byte header need 65, one more than scratch holds; the call fails
  // and adds nothing to Calls.
  EXPECT_FALSE(c.WriteInterleavedFrame(base::InterleavedFrame{3, common::Bytes(61)}, scratch));
  EXPECT_EQ(w.Calls, (std::vector<std::string>{
                         "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n",
                         "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 1\r\n\r\nx",
                         std::string("\x24\x03\x00\x02\x01\x02", 6),
                     }));
}

TEST(ByteCounter, CountsBothWays) {
  PieceReader src("RTSP/1.0 200 OK\r\n\r\n", {5});
  CallWriter w;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sent{0};
  bytecounter::ByteCounter bc(src, w, &received, &sent);
  Conn c(bc, bc);
  ASSERT_TRUE(c.ReadResponse());
  base::Request req{base::Options, std::nullopt, {}, {}};
  ASSERT_TRUE(c.WriteRequest(req));
  // Received: 15 bytes of status line and two line ends make 19. Sent: "OPTIONS * RTSP/1.0" is 18
  // bytes, 22 with its two line ends.
  EXPECT_EQ(bc.BytesReceived(), 19u);
  EXPECT_EQ(bc.BytesSent(), 22u);
  EXPECT_EQ(received.load(), 19u);
}

}  // namespace
}  // namespace rivelka::conn
