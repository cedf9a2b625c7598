// One TCP listener shared by the ICE agents of every session (ICE over TCP,
// RFC 6544, each datagram framed as RFC 4571 says): browsers that cannot
// use UDP come in on one port.
//
// A connection belongs to the agent whose local ufrag its first frame
// names: a STUN Binding request whose MESSAGE-INTEGRITY checks with that
// agent's password. The listener reads that frame itself, then hands the
// connection over (its socket and the bytes read so far) to the agent's
// `on_connection`, on the mux's strand; the agent's driver moves it onto its
// own strand. A connection whose first frame is anything else (garbage, a
// ufrag nobody has, a wrong integrity) is closed, and so is one that sends
// nothing within FirstFrameTimeout; at most MaxPending connections wait for
// their first frame, and the ones beyond are closed at once.
//
// Once handed over, a connection is its agent's: the agent reads the frames
// as they come (it reads again only once it handled the frames of a read)
// and queues at most WriteBufferSize bytes for writing, dropping what would
// pass it (live packets: a late one is worth nothing).
//
//   auto mux = transport::TCPMux::Listen(strand, *Address::Parse("0.0.0.0", 8189), {});
//   auto ep = (*mux)->Attach(creds, [&](transport::TCPHandover h) { ... });
//   ep->Detach();
//   (*mux)->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "webrtclib/address.hpp"
#include "webrtclib/ice/agent.hpp"

namespace webrtclib::transport {

// A connection handed to its agent: the socket (closed by the hand-over's
// end unless taken) and what was read from it so far, first frame
// included, framed as it came.
struct TCPHandover {
  TCPHandover() = default;
  TCPHandover(TCPHandover&& o) noexcept;
  TCPHandover& operator=(TCPHandover&& o) noexcept;
  ~TCPHandover();
  // The socket's handle, now the caller's.
  [[nodiscard]] int Take() noexcept;

  int FD = -1;
  Address Local;
  Address Remote;
  common::Bytes Buffered;
};

struct TCPMuxStats {
  uint64_t Accepted = 0;
  uint64_t Matched = 0;
  uint64_t Garbage = 0;  // a first frame that is no Binding request with USERNAME and integrity
  uint64_t UnknownUfrag = 0;
  uint64_t BadIntegrity = 0;
  uint64_t Silent = 0;   // nothing whole within FirstFrameTimeout
  uint64_t Refused = 0;  // beyond MaxPending
};

// The limits of a shared listener.
struct TCPMuxConfig {
  // Connections that wait for their first frame; more are closed at once.
  size_t MaxPending = 64;
  // How long a connection may take to send its first frame.
  std::chrono::nanoseconds FirstFrameTimeout = std::chrono::seconds(5);
  // The bytes a connection may queue for writing (4 MiB, as the server sets it).
  size_t WriteBufferSize = 4 << 20;
  // Times the first frames; must outlive the mux.
  common::Clock* Clock = &common::SteadyClock();
};

class TCPMux;

class TCPEndpoint : public std::enable_shared_from_this<TCPEndpoint> {
 public:
  ~TCPEndpoint();
  TCPEndpoint(const TCPEndpoint&) = delete;
  TCPEndpoint& operator=(const TCPEndpoint&) = delete;

  // As for the UDP mux: the credentials that connections may name. Any thread.
  void AddCredentials(const ice::Credentials& creds);
  void RemoveCredentials(const std::string& ufrag);
  // No connection is handed over any more. Idempotent.
  void Detach();

 private:
  friend class TCPMux;
  TCPEndpoint(TCPMux* mux, std::function<void(TCPHandover)> on_connection)
      : mux_(mux), on_connection_(std::move(on_connection)) {}

  TCPMux* mux_;  // not owned; outlives the endpoint's attachment
  std::function<void(TCPHandover)> on_connection_;
  std::atomic<bool> detached_{false};
  std::vector<std::string> ufrags_;  // under the mux's lock
};

class TCPMux {
 public:
  // The first frame's largest size: a Binding request is a few hundred bytes.
  static constexpr size_t MaxFirstFrame = 2048;

  // Listens on `local` (port 0: any) and accepts on `strand`. Fails with
  // "listen tcp %s: %s" (the address, the system's text).
  [[nodiscard]] static common::Result<std::unique_ptr<TCPMux>> Listen(common::Strand strand, const Address& local,
                                                                      TCPMuxConfig config);
  ~TCPMux();
  TCPMux(const TCPMux&) = delete;
  TCPMux& operator=(const TCPMux&) = delete;

  [[nodiscard]] Address LocalAddress() const noexcept { return local_; }
  [[nodiscard]] const TCPMuxConfig& Config() const noexcept;
  // `on_connection` runs on the mux's strand and must not block.
  [[nodiscard]] std::shared_ptr<TCPEndpoint> Attach(const ice::Credentials& creds,
                                                    std::function<void(TCPHandover)> on_connection);
  [[nodiscard]] TCPMuxStats Stats() const;

  // Stops accepting and closes the connections still waiting; blocking form
  // for threads outside the runtime's pool. Idempotent.
  void Close();

 private:
  friend class TCPEndpoint;
  struct Impl;
  explicit TCPMux(std::unique_ptr<Impl> impl);

  void AddUfrag(TCPEndpoint* ep, const ice::Credentials& creds);
  void RemoveUfrag(TCPEndpoint* ep, const std::string& ufrag);
  void Forget(TCPEndpoint* ep);

  std::unique_ptr<Impl> impl_;
  Address local_;
};

}  // namespace webrtclib::transport
