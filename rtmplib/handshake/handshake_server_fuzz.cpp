// Fuzz target: the server side of the handshake, plain and encrypted. Mode
// byte 0 (even): the rest of the input goes to the server as the client's
// bytes, in pieces of the second byte's size. Mode odd: a client engine
// whose random source is the input makes a valid encrypted C0+C1 (so that
// the digest and key checks pass and the server answers), and the rest of
// the input stands for its C2 with the first bytes of the real C2 laid over
// it. Only errors may come out: never a crash, and never more bytes taken
// than given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtmplib/handshake/handshake.hpp"

namespace {

// Hands out the input's bytes, then zeros.
struct InputRandom {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  common::Status operator()(std::span<uint8_t> out) {
    for (auto& b : out) b = pos < size ? data[pos++] : 0;
    return common::Ok();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marvoth::handshake;
  if (size < 2) return 0;
  const bool constructed = (data[0] & 1) != 0;
  const size_t piece = data[1] == 0 ? size : data[1];
  common::ByteView in(data + 2, size - 2);

  auto random = std::make_shared<InputRandom>(InputRandom{in.data(), in.size()});
  ServerHandshake server(false, [random](std::span<uint8_t> out) { return (*random)(out); });
  common::Bytes out;

  common::Bytes feed;
  if (constructed) {
    ClientHandshake client(true, false, [random](std::span<uint8_t> out) { return (*random)(out); });
    if (!client.Start(feed)) std::abort();
    // The client's C2 as the input says: the input's bytes, with a prefix of
    // the real C2 when the client accepts the server's answer.
    common::Bytes answer;
    auto used = server.Feed(feed, answer);
    if (!used) return 0;  // a key outside the group, say
    common::Bytes c2;
    // The client refuses only a server key that the input's bytes made
    // degenerate (a private key of 0 gives the public key 1).
    if (!client.Feed(answer, c2)) return 0;
    if (c2.size() != c2s2Size) std::abort();
    const size_t keep = std::min<size_t>(in.size(), c2s2Size);
    std::memcpy(c2.data(), in.data(), keep % 64);
    feed = c2;
    feed.insert(feed.end(), in.begin(), in.end());
  } else {
    feed.assign(in.begin(), in.end());
  }

  size_t taken = 0;
  for (size_t pos = 0; pos < feed.size() && !server.Done();) {
    const size_t n = std::min(piece, feed.size() - pos);
    auto used = server.Feed({feed.data() + pos, n}, out);
    if (!used) return 0;
    if (*used > n) std::abort();
    taken += *used;
    pos += n;
  }
  if (taken > feed.size()) std::abort();
  if (server.Done() && server.GetKeys().In.size() != 0 && server.GetKeys().In.size() != 16) std::abort();
  return 0;
}
