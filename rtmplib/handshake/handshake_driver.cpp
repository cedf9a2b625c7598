#include "rtmplib/handshake/handshake_driver.hpp"

#include <array>

namespace marvoth::handshake {

namespace {

common::Task<common::Result<Keys>> Run(netconn::Stream& rw, Engine& hs) {
  std::array<uint8_t, c1s1Size> buf{};
  common::Bytes out;
  while (!hs.Done()) {
    // Exactly what the next step needs: bytes after the handshake stay in
    // the stream for the chunk reader.
    auto n = co_await rw.ReadSome({buf.data(), hs.Wanted()});
    if (!n) co_return common::Fail(n.error());
    auto used = hs.Feed({buf.data(), *n}, out);
    if (!used) co_return common::Fail(used.error());
    if (!out.empty()) {
      if (auto ok = co_await netconn::WriteOne(rw, out); !ok) co_return common::Fail(ok.error());
      out.clear();
    }
  }
  co_return hs.GetKeys();
}

}  // namespace

common::Task<common::Result<Keys>> DoServer(netconn::Stream& rw, bool strict, RandomSource random) {
  ServerHandshake hs(strict, std::move(random));
  co_return co_await Run(rw, hs);
}

common::Task<common::Result<Keys>> DoClient(netconn::Stream& rw, bool encrypted, bool strict, RandomSource random) {
  ClientHandshake hs(encrypted, strict, std::move(random));
  common::Bytes out;
  if (auto ok = hs.Start(out); !ok) co_return common::Fail(ok.error());
  if (auto ok = co_await netconn::WriteOne(rw, out); !ok) co_return common::Fail(ok.error());
  co_return co_await Run(rw, hs);
}

}  // namespace marvoth::handshake
