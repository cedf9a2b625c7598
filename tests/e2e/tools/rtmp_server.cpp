// The RTMP server connection and the track reader against real publishers.
//
//   rtmp_server publish COUNT
//     listens on a free loopback TCP port, prints "port=N", and serves COUNT
//     connections one after the other with ServerConn and Reader: for each,
//     one JSON line with the action's URL and the tracks found, then one line
//     per frame (track index, PTS and DTS in ms, size, MD5 of the bytes; for
//     H.264 and H.265 the bytes are the NAL units each after its 4-byte
//     length), then a line with the error that ended the reading.
//
//   rtmp_server auth USER PASS COUNT
//     the same listener; each connection runs Initialize and
//     AcceptConnIfCredentialsMatch; one JSON line per connection with the
//     "tcUrl" it sent and the check's error ("" when accepted). An accepted
//     connection is read until it ends.
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtmplib/crypto/crypto.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/reader.hpp"
#include "rtmplib/server_conn.hpp"

namespace e2e_tools::rtmp_server {

namespace {

using boost::asio::ip::tcp;
namespace asio = boost::asio;
using namespace marvoth;

// Quotes and backslashes get a backslash in front, and characters below 0x20 are left out rather
// than escaped, so each output line stays one line: a"b gives "a\"b", and a tab vanishes. Bytes
// from 0x80 up pass through unchanged; the cast to unsigned keeps them from comparing as negative
// where char is signed.
std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

// The division treats the count as nanoseconds, so 23,500,000 gives 23.5; the fraction of a
// millisecond is kept.
double Ms(Duration d) { return static_cast<double>(d.count()) / 1e6; }

// Gives one JSON object per codec for the "tracks" list. The last return has no type test, so an
// alternative added to the variant without its own branch here would be printed as FLAC.
std::string CodecText(const codecs::Codec& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, codecs::H264>) return "{\"codec\":\"H264\"}";
        if constexpr (std::is_same_v<T, codecs::H265>) return "{\"codec\":\"H265\"}";
        if constexpr (std::is_same_v<T, codecs::AV1>) return "{\"codec\":\"AV1\"}";
        if constexpr (std::is_same_v<T, codecs::VP9>) return "{\"codec\":\"VP9\"}";
        if constexpr (std::is_same_v<T, codecs::MPEG4Audio>) {
          // Config is a pointer that may be null; the rate is then printed as 0.
          return common::Sprintf("{\"codec\":\"MPEG4Audio\",\"rate\":%d}", x.Config ? x.Config->SampleRate : 0);
        }
        if constexpr (std::is_same_v<T, codecs::MPEG1Audio>) return "{\"codec\":\"MPEG1Audio\"}";
        if constexpr (std::is_same_v<T, codecs::G711>) {
          return common::Sprintf("{\"codec\":\"G711\",\"mulaw\":%t,\"channels\":%d}", x.MULaw, x.ChannelCount);
        }
        if constexpr (std::is_same_v<T, codecs::LPCM>) {
          return common::Sprintf("{\"codec\":\"LPCM\",\"depth\":%d,\"rate\":%d,\"channels\":%d}", x.BitDepth,
                                 x.SampleRate, x.ChannelCount);
        }
        if constexpr (std::is_same_v<T, codecs::Opus>) return "{\"codec\":\"Opus\"}";
        if constexpr (std::is_same_v<T, codecs::AC3>) return "{\"codec\":\"AC3\"}";
        return "{\"codec\":\"FLAC\"}";
      },
      c);
}

void Frame(size_t track, Duration pts, Duration dts, common::ByteView bytes) {
  std::printf("{\"track\":%zu,\"pts\":%g,\"dts\":%g,\"size\":%zu,\"md5\":\"%s\"}\n", track, Ms(pts), Ms(dts),
              bytes.size(), common::HexEncode(crypto::MD5({bytes})).c_str());
}

// Joins the NAL units of one access unit, each after its length in big-endian order, so NAL units
// of 3 and 5 bytes give 4 + 3 + 4 + 5 = 16 bytes. The size and MD5 that Frame prints therefore
// cover the length fields too. An empty access unit gives no bytes.
common::Bytes AVCC(const std::vector<common::SharedBytes>& au) {
  common::Bytes b;
  for (const auto& n : au) {
    const auto len = static_cast<uint32_t>(n.size());
    b.insert(b.end(), {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
    b.insert(b.end(), n.begin(), n.end());
  }
  return b;
}

// Each setup step runs only if the one before succeeded, so ok holds the first error and a failed
// setup prints a single "error" line. The reader keeps a pointer to conn, which must stay in place
// until reading is over; both live in this coroutine's frame.
common::Task<void> Publish(tcp::socket sock) {
  netconn::TCPStream s(std::move(sock));
  ServerConn conn(s);
  common::Status ok = co_await conn.Initialize();
  if (ok) ok = co_await conn.AcceptConn();
  Reader r;
  r.Conn = &conn;
  if (ok) ok = co_await r.Initialize();
  if (!ok) {
    std::printf("{\"error\":%s}\n", JSONString(ok.error().Message()).c_str());
    co_return;
  }
  // A track's position in this list is the index that its frame lines carry, so the order must be
  // the same here and in the loop below.
  const auto tracks = r.Tracks();
  std::string list;
  for (const auto& t : tracks) list += (list.empty() ? "" : ",") + CodecText(t->Codec);
  std::printf("{\"url\":%s,\"publish\":%s,\"tracks\":[%s]}\n", JSONString(conn.URL.String()).c_str(),
              conn.Publish ? "true" : "false", list.c_str());
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    // The index is captured by value because the callback is used after this loop iteration has
    // ended. These codecs deliver a single time, which is printed as both PTS and DTS.
    const auto bytes = [i](Duration pts, common::SharedBytes b) {
      Frame(i, pts, pts, b);
      return common::Ok();
    };
    const auto h26x = [i](Duration pts, Duration dts, std::vector<common::SharedBytes> au) {
      const auto b = AVCC(au);
      Frame(i, pts, dts, b);
      return common::Ok();
    };
    // Callbacks are registered before the first Read, so that no frame is read without its handler
    // in place.
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, codecs::H264>) r.OnDataH264(t, h26x);
          if constexpr (std::is_same_v<T, codecs::H265>) r.OnDataH265(t, h26x);
          if constexpr (std::is_same_v<T, codecs::VP9>) r.OnDataVP9(t, bytes);
          if constexpr (std::is_same_v<T, codecs::MPEG4Audio>) r.OnDataMPEG4Audio(t, bytes);
          if constexpr (std::is_same_v<T, codecs::MPEG1Audio>) r.OnDataMPEG1Audio(t, bytes);
          if constexpr (std::is_same_v<T, codecs::G711>) r.OnDataG711(t, bytes);
          if constexpr (std::is_same_v<T, codecs::LPCM>) r.OnDataLPCM(t, bytes);
          if constexpr (std::is_same_v<T, codecs::Opus>) r.OnDataOpus(t, bytes);
          if constexpr (std::is_same_v<T, codecs::AC3>) r.OnDataAC3(t, bytes);
          if constexpr (std::is_same_v<T, codecs::FLAC>) r.OnDataFLAC(t, bytes);
        },
        t->Codec);
  }
  // Only an error leaves this loop, so a publisher that simply disconnects also ends in an "end"
  // line.
  while (true) {
    auto res = co_await r.Read();
    if (!res) {
      std::printf("{\"end\":%s}\n", JSONString(res.error().Message()).c_str());
      break;
    }
  }
}

// The credentials are references held across suspensions, so the caller's strings must outlive the
// coroutine; Main keeps them until io.run returns.
common::Task<void> Auth(tcp::socket sock, const std::string& user, const std::string& pass) {
  netconn::TCPStream s(std::move(sock));
  ServerConn conn(s);
  if (auto ok = co_await conn.Initialize(); !ok) {
    std::printf("{\"error\":%s}\n", JSONString(ok.error().Message()).c_str());
    co_return;
  }
  const std::string tcUrl = conn.TCURL();
  auto ok = co_await conn.AcceptConnIfCredentialsMatch(user, pass);
  std::printf("{\"tcUrl\":%s,\"result\":%s}\n", JSONString(tcUrl).c_str(),
              JSONString(ok ? "" : ok.error().Message()).c_str());
  // An accepted connection can stay open for long, so the result is flushed now and the caller
  // need not wait for the connection to end.
  std::fflush(stdout);
  if (!ok) co_return;
  // The result line is already out, so a failure from here on ends the connection without further
  // output.
  if (!co_await conn.AcceptAction()) co_return;
  while (co_await conn.Read()) {
  }
}

}  // namespace

int Main(int argc, char** argv) {
  // The argument count is tested first, so argv[1] is read only when it exists.
  const bool publish = argc == 3 && std::string_view(argv[1]) == "publish";
  const bool auth = argc == 5 && std::string_view(argv[1]) == "auth";
  if (!publish && !auth) {
    std::fprintf(stderr, "usage: rtmp_server publish COUNT | auth USER PASS COUNT\n");
    return 2;
  }
  // COUNT is the last argument in both modes. Text that is not a number gives 0, and the program
  // then ends without accepting a connection.
  const int count = std::atoi(argv[publish ? 2 : 4]);
  asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor is already listening once constructed,
  // so a client may connect as soon as it has read the port line.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port=%d\n", acceptor.local_endpoint().port());
  // Output to a pipe is buffered; without the flush the caller would wait for the port while this
  // program waits for a connection.
  std::fflush(stdout);
  const std::string user = auth ? argv[2] : "";
  const std::string pass = auth ? argv[3] : "";
  // The coroutine uses Main's locals by reference, which holds because io.run below blocks until
  // it has finished.
  asio::co_spawn(
      io,
      [&]() -> common::Task<void> {
        // Each connection is awaited to its end before the next accept, so the output of two
        // connections never mixes, and a client that connects early waits its turn.
        for (int i = 0; i < count; ++i) {
          auto sock = co_await acceptor.async_accept(asio::use_awaitable);
          if (publish) {
            co_await Publish(std::move(sock));
          } else {
            co_await Auth(std::move(sock), user, pass);
          }
          std::fflush(stdout);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

}  // namespace e2e_tools::rtmp_server
