/*
 * Checks the parsers of byte ranges, HTTP dates and content types directly, then the serving of
 * stored content over real TCP connections. The end-to-end tests start a server on a loopback port
 * that the system picks, send a raw HTTP/1.1 request from a blocking client socket and compare the
 * text that comes back. Each request asks for the connection to close, so the end of the stream
 * marks the end of the answer. The fixture's text and modification time are fixed, which lets its
 * table state exact offsets and dates; the file test takes the date from a first answer instead.
 */
#include "internal/protocols/httpp/serve_content.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::protocols::httpp {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;
using common::testing::ErrorOf;

// A wanted range is a start and a length, not a first and a last byte: 5-6 gives {5, 2}, and a
// suffix of 10 in 100 bytes gives {90, 10}. An end past the content is cut to it, so 50-500
// becomes {50, 50}. A range wholly outside is dropped when another one overlaps, and is an error
// only when none does.
TEST(ParseRange, Table) {
  struct Case {
    std::string value;
    int64_t size;
    std::vector<ByteRange> want;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 100, {{0, 10}}, ""},
      {"bytes=90-", 100, {{90, 10}}, ""},
      {"bytes=-10", 100, {{90, 10}}, ""},
      {"bytes=-200", 100, {{0, 100}}, ""},
      {"bytes=50-500", 100, {{50, 50}}, ""},
      {"bytes=99-99", 100, {{99, 1}}, ""},
      {"BYTES= 0-0 , 5-6", 100, {{0, 1}, {5, 2}}, ""},
      {"bytes=0-1,200-300", 100, {{0, 2}}, ""},
      {"bytes=100-", 100, {}, "invalid range: failed to overlap"},
      {"bytes=-0", 100, {}, "invalid range: failed to overlap"},
      {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-4", 100, {}, "invalid range"},
      {"bytes=a-4", 100, {}, "invalid range"},
      {"bytes=1-+4", 100, {}, "invalid range"},
      {"bytes=", 100, {}, "invalid range"},
      {"bytes=,", 100, {}, "invalid range"},
      {"bytes=7", 100, {}, "invalid range"},
      {"items=0-1", 100, {}, "invalid range"},
      {"bytes=99999999999999999999-", 100, {}, "invalid range"},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.value, c.size);
    // The two error texts must stay distinct: the server table below has a malformed Range ignored
    // with a 200, but an unsatisfiable one answered with 416.
    EXPECT_EQ(ErrorOf(got), c.err) << c.value;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

TEST(HTTPDate, ThreeFormatsAndBack) {
  const auto want = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37 UTC
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    const auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // The zone is a required part of this format: the same date without GMT is refused.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37"));
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // Years the clock cannot hold are refused, not wrapped.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 0997 08:49:37 GMT"));
  // A clock that counts 64-bit nanoseconds from 1970, as libstdc++'s does, ends in the year 2262.
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 9997 08:49:37 GMT"));
  // An HTTP date has whole seconds, so the 400 ms are cut off.
  EXPECT_EQ(FormatHTTPDate(want + 400ms), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// The extension is matched without regard to case (".PNG"), and a dot in a directory name does not
// start one: "a.dir/README" falls back to the generic binary type.
TEST(ContentTypeByName, Table) {
  EXPECT_EQ(ContentTypeByName("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByName("icons/logo-dark-32.PNG"), "image/png");
  EXPECT_EQ(ContentTypeByName("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByName("manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(ContentTypeByName("a.dir/README"), "application/octet-stream");
}

// A server answering every request from one text, with an ETag and a
// modification time, and a raw client.
class ServeContentTest : public ::testing::Test {
 protected:
  // Twenty bytes, no two alike, so a body shows which offsets it came from: bytes 2-4 are "234"
  // and the last three are "hij".
  static constexpr std::string_view kText = "0123456789abcdefghij";
  // A whole second, so that conditions one second earlier or later fall clearly on one side of it.
  const std::chrono::system_clock::time_point kModified = std::chrono::system_clock::from_time_t(784111777);

  // Declared before the server, hence destroyed after it: the server's destructor closes it and
  // waits for tasks that run on this runtime.
  common::Runtime rt_{2};
  Server s_;

  // Every test gets a server of its own. The fields must be set before Initialize, which copies
  // the time-outs, builds the handler chain and refuses a zero read or write time-out.
  void SetUp() override {
    s_.Runtime = &rt_;
    s_.Address = "127.0.0.1:0";
    s_.ReadTimeout = 10s;
    s_.WriteTimeout = 10s;
    s_.Handler = [this](ResponseWriter& w, Request& r) -> common::Task<void> {
      w.Header().Set("ETag", "\"v1\"");
      // Lives in the coroutine's frame, so it outlasts the awaited ServeContent that reads from
      // it.
      StringContent body(kText);
      co_await ServeContent(w, r, "a.txt", kModified, body);
    };
    ASSERT_TRUE(s_.Initialize());
  }

  // Sends one request on a fresh connection and returns the raw answer, header and body. `headers`
  // is either empty or whole lines, each ending in CRLF, because the blank line that ends the
  // header is added right after it.
  std::string Exchange(const std::string& method, const std::string& headers) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    const auto addr = s_.ListenAddress();
    // The port was chosen at bind time, so it is taken from the bound address, after its last
    // colon.
    sock.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
    asio::write(sock, asio::buffer(method + " /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n"));
    std::string out;
    boost::system::error_code ec;
    // Reads until the server closes. That end of stream is reported as an error, which is expected
    // here; without `ec` it would be thrown.
    asio::read(sock, asio::dynamic_buffer(out), ec);
    return out;
  }
};

TEST_F(ServeContentTest, ConditionsAndRanges) {
  struct Case {
    std::string name;
    std::string method;
    std::string headers;
    std::string status;
    std::vector<std::string> has;  // header lines
    std::string body;
  };
  const std::string all(kText);
  // Header names are wanted as the server writes them: the handler sets "ETag" and the answer
  // carries "Etag". Several ranges in one request, or a range on a HEAD, get the plain 200 with
  // the full length. If-Range lets the range through only when its tag or date matches exactly;
  // even a date one second later brings the whole text.
  const std::vector<Case> cases = {
      {"plain",
       "GET",
       "",
       "200 OK",
       {"Content-Length: 20", "Content-Type: text/plain; charset=utf-8", "Accept-Ranges: bytes",
        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT", "Etag: \"v1\""},
       all},
      {"head keeps the header", "HEAD", "", "200 OK", {"Content-Length: 20", "Etag: \"v1\""}, ""},
      {"if-none-match", "GET", "If-None-Match: \"x\", W/\"v1\"\r\n", "304 Not Modified", {"Etag: \"v1\""}, ""},
      {"if-none-match head", "HEAD", "If-None-Match: \"v1\"\r\n", "304 Not Modified", {}, ""},
      {"if-none-match star", "GET", "If-None-Match: *\r\n", "304 Not Modified", {}, ""},
      {"if-none-match other", "GET", "If-None-Match: \"v2\"\r\n", "200 OK", {}, all},
      {"if-none-match post",
       "POST",
       "If-None-Match: \"v1\"\r\nContent-Length: 0\r\n",
       "412 Precondition Failed",
       {},
       "412 Precondition Failed\n"},
      {"if-none-match wins over if-modified-since",
       "GET",
       "If-None-Match: \"v2\"\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "200 OK",
       {},
       all},
      {"if-modified-since same",
       "GET",
       "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "304 Not Modified",
       {"Etag: \"v1\""},  // the tag, which makes Last-Modified redundant
       ""},
      {"if-modified-since earlier", "GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n", "200 OK", {}, all},
      {"if-modified-since malformed", "GET", "If-Modified-Since: soon\r\n", "200 OK", {}, all},
      {"if-match other", "GET", "If-Match: \"v2\"\r\n", "412 Precondition Failed", {}, "412 Precondition Failed\n"},
      {"if-match weak is not strong",
       "GET",
       "If-Match: W/\"v1\"\r\n",
       "412 Precondition Failed",
       {},
       "412 Precondition Failed\n"},
      {"if-match", "GET", "If-Match: \"v0\", \"v1\"\r\n", "200 OK", {}, all},
      {"if-unmodified-since earlier",
       "GET",
       "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT\r\n",
       "412 Precondition Failed",
       {},
       "412 Precondition Failed\n"},
      {"range",
       "GET",
       "Range: bytes=2-4\r\n",
       "206 Partial Content",
       {"Content-Range: bytes 2-4/20", "Content-Length: 3"},
       "234"},
      {"suffix range", "GET", "Range: bytes=-3\r\n", "206 Partial Content", {"Content-Range: bytes 17-19/20"}, "hij"},
      {"open range", "GET", "Range: bytes=18-\r\n", "206 Partial Content", {"Content-Range: bytes 18-19/20"}, "ij"},
      {"range head", "HEAD", "Range: bytes=2-4\r\n", "200 OK", {"Content-Length: 20"}, ""},
      {"several ranges", "GET", "Range: bytes=0-1,4-5\r\n", "200 OK", {}, all},
      {"malformed range", "GET", "Range: bytes=x\r\n", "200 OK", {}, all},
      {"unsatisfiable range",
       "GET",
       "Range: bytes=20-\r\n",
       "416 Requested Range Not Satisfiable",
       {"Content-Range: bytes */20"},
       "416 Requested Range Not Satisfiable\n"},
      {"if-range tag", "GET", "Range: bytes=0-0\r\nIf-Range: \"v1\"\r\n", "206 Partial Content", {}, "0"},
      {"if-range other tag", "GET", "Range: bytes=0-0\r\nIf-Range: \"v2\"\r\n", "200 OK", {}, all},
      {"if-range date",
       "GET",
       "Range: bytes=0-0\r\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
       "206 Partial Content",
       {},
       "0"},
      {"if-range other date",
       "GET",
       "Range: bytes=0-0\r\nIf-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n",
       "200 OK",
       {},
       all},
  };
  for (const auto& c : cases) {
    const std::string out = Exchange(c.method, c.headers);
    const size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name << ": " << out;
    // Keeps the CRLF of the last header line, so that the search below, which wants a CRLF on both
    // sides, matches whole lines and finds the last one too.
    const std::string head = out.substr(0, end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + c.status + "\r\n")) << c.name << ": " << head;
    for (const auto& line : c.has)
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << c.name << ": " << line << "\n" << head;
    EXPECT_EQ(out.substr(end + 4), c.body) << c.name;
    // A 304 has no body, so it must not describe one with a content type.
    if (c.status.starts_with("304")) {
      EXPECT_EQ(head.find("Content-Type"), std::string::npos) << c.name << ": " << head;
    }
  }
}

// A file on disk: ranges and conditions from its own size and modification
// time; a missing file fails before anything is written.
TEST(ServeFile, RangesConditionsAndMissing) {
  // The process id keeps test runs that share a temporary directory from overwriting each other's
  // file.
  const std::string file = ::testing::TempDir() + "velm-serve-file-" + std::to_string(::getpid()) + ".mp4";
  std::string data(1000, '\0');
  // The letters repeat every 26 bytes, so a slice that starts slightly off differs: offset 100
  // holds 'w' (100 % 26 = 22), offset 101 holds 'x'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  { std::ofstream(file, std::ios::binary) << data; }
  common::Runtime rt{2};
  Server s;
  s.Runtime = &rt;
  s.Address = "127.0.0.1:0";
  s.ReadTimeout = 10s;
  s.WriteTimeout = 10s;
  // Captures the locals by reference, so the server has to be closed before they go out of scope.
  s.Handler = [&](ResponseWriter& w, Request& r) -> common::Task<void> {
    const std::string target = r.URL.Path == "/missing" ? file + ".none" : file;
    // A failure to open the file comes back before any header is sent, which leaves the handler
    // free to answer with its own status.
    auto st = co_await ServeFile(w, r, target);
    if (!st) {
      w.WriteHeader(404);
      (void)co_await w.Write(st.error().Message());
    }
  };
  ASSERT_TRUE(s.Initialize());
  auto exchange = [&](const std::string& target, const std::string& headers) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    const auto addr = s.ListenAddress();
    sock.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
    asio::write(sock,
                asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n"));
    std::string out;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(out), ec);
    return out;
  };
  // Bytes 100 to 199 inclusive are 100 bytes, hence the substr(100, 100) below.
  std::string r = exchange("/f", "Range: bytes=100-199\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 206", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Range: bytes 100-199/1000"), std::string::npos) << r;
  EXPECT_NE(r.find("Content-Type: video/mp4"), std::string::npos) << r;
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), data.substr(100, 100));
  const auto lm = r.find("Last-Modified: ");
  ASSERT_NE(lm, std::string::npos) << r;
  // 15 is the length of "Last-Modified: "; the value runs from there to the end of its line.
  const std::string modified = r.substr(lm + 15, r.find("\r\n", lm) - lm - 15);
  // Sends the server's own date back. The file's time may carry a fraction of a second that the
  // header drops, and the file must still count as unmodified.
  r = exchange("/f", "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 304", 0), 0u) << r;
  r = exchange("/f", "");
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), data);
  r = exchange("/missing", "");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
  EXPECT_NE(r.find("no such file or directory"), std::string::npos) << r;
  // Waits for the running requests, so the file is removed only after the last one has let go of
  // it.
  s.Close();
  std::remove(file.c_str());
}

}  // namespace
}  // namespace velm::protocols::httpp
