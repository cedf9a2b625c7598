// Fuzz target: the engines of a server's connection and sessions fed a
// connection's bytes (requests, responses, interleaved frames), in pieces
// whose size the first byte chooses, on a server whose transports the second
// byte chooses; then the sessions' time-outs. Every reply must carry the
// server's stamp and be written whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtsplib/server/engine_test_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  const uint8_t flags = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  rivelka::testing::EngineServer srv;
  if ((flags & 1) != 0) {
    srv.Settings.UDP = true;
    srv.Settings.UDPRTPPort = 8000;
    srv.Settings.UDPRTCPPort = 8001;
  }
  srv.Settings.TLS = (flags & 2) != 0;
  if ((flags & 4) != 0) srv.Settings.MulticastIPRange = "239.255.42.0/24";
  const auto tunnel = (flags & 8) != 0 ? rivelka::TunnelHTTP : rivelka::TunnelNone;

  auto& c = srv.Connect("127.0.0.1", 40000, tunnel);
  auto fed = srv.Feed(c, text, piece);
  for (auto& r : fed.Replies) {
    auto it = r.Response.Header.find("Server");
    if (it == r.Response.Header.end() || it->second != rivelka::base::HeaderValue{"rivelka"}) std::abort();
    if (r.Response.Marshal().size() != r.Response.MarshalSize()) std::abort();
  }
  srv.Advance(70s);
  return 0;
}
