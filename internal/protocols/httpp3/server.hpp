// The HTTP/3 server, with WebTransport when asked: requests reach the same
// handler chain and router as HTTP/1.1 and HTTP/2, and an extended CONNECT
// of "webtransport" becomes a session through `Upgrade`.
//
//   httpp3::Server s;
//   s.Runtime = &runtime; s.Address = ":8892"; s.EnableWebTransport = true;
//   s.Handler = router.AsHandler(); s.Parent = &log;
//   if (auto st = s.Initialize(); !st) return st;
//   // in the handler of a CONNECT:
//   w.Unwrap()...->Header().Set("WT-Protocol", "\"moqt-19\"");
//   auto session = s.Upgrade(w, r);
//   s.Close();
//
// The server makes its own certificate (ECDSA P-256, 14 days, a random
// 128-bit serial) so that browsers can trust it by its hash, and replaces
// it every 13 days on `Clock`: new handshakes take the new one, running
// connections keep theirs.
#pragma once

#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp3/conn.hpp"

namespace velm::protocols::httpp3 {

// The unidirectional streams a client of a WebTransport server may open
// before it hears of more. A browser fails a stream it cannot open at once
// ("Failed to create send stream") instead of waiting for credit, so a page
// that opens a burst of streams (a publisher after a stall) needs room ahead
// of the credit that returns as streams are read.
inline constexpr uint64_t kWebTransportUniStreams = 256;

class Server {
 public:
  // Set by the owner before Initialize.
  common::Runtime* Runtime = nullptr;
  // The clock of the certificate's rotation (a ManualClock in tests); the
  // steady clock when null.
  common::Clock* Clock = nullptr;
  // UDP "host:port".
  std::string Address;
  // When not 0, the socket's receive buffer, in bytes.
  int UDPReadBufferSize = 0;
  bool EnableWebTransport = false;
  httpp::Handler Handler;
  // Not owned.
  logger::Writer* Parent = nullptr;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the first certificate, listens and starts serving. Fails with the
  // listen or buffer-size error, or the certificate's ("generate key: %w",
  // "create certificate: %w", ...); nothing then stays open.
  [[nodiscard]] common::Status Initialize();
  // Stops the rotation, ends every connection (H3_NO_ERROR) and waits for
  // the handlers still running. Blocks; not from a pool thread. Idempotent.
  void Close();

  // The current certificate.
  [[nodiscard]] std::shared_ptr<const tls::Certificate> Certificate() const;
  // The UDP address listened on, once initialised.
  [[nodiscard]] std::string LocalAddr() const;

  // Makes a WebTransport session of an extended CONNECT "webtransport":
  // answers 200 with the headers set on `w` (and "sec-webtransport-http3-
  // draft: draft02" when the request asked with "sec-webtransport-http3-
  // draft02: 1"). Any origin. Fails when WebTransport is off, the request
  // is not such a CONNECT, `w` is not an HTTP/3 writer (or wraps none), or
  // the response was already sent.
  [[nodiscard]] common::Result<std::shared_ptr<Session>> Upgrade(httpp::ResponseWriter& w, httpp::Request& r);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velm::protocols::httpp3
