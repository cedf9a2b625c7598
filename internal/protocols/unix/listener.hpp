// A Unix-domain stream socket read as one connection: it listens on `Path`,
// accepts the first client that connects and hands out that client's bytes.
//
//   unix::Listener l;
//   l.Path = "/run/feed.sock";
//   if (auto st = l.Initialize(); !st) ...
//   l.SetReadDeadline(now + 10s);     // also bounds the wait for the client
//   auto n = l.Read(buf);             // accepts on the first call, then reads
//   ... l.Close();                    // from any thread: a pending Read fails
//
// The listener serves one client in its life: when that client ends, reads
// fail with ErrEOF and the caller makes a new listener. When no client came
// before the deadline, the listening socket is closed and the listener can
// accept no more. Reading blocks (a thread of its own); `Close` may come from
// any other thread. One reader at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace velm::packetdumper {
class StreamCapture;
}

namespace velm::protocols::unix {

// A read whose deadline passed while connected.
inline constexpr common::ErrorKind ErrDeadlineExceeded{"i/o timeout"};
// No client connected before the read deadline.
inline constexpr common::ErrorKind ErrAcceptDeadline{"deadline exceeded"};
// The listener was closed (before or during the read).
inline constexpr common::ErrorKind ErrClosed{"closed"};

class Listener final : public common::Reader {
 public:
  std::string Path;  // set before Initialize
  // With a prefix, the client's connection is captured: its bytes go to a
  // pcapng file of the packet dumper whose name begins with the prefix
  // (written as a TCP connection without addresses). A capture that cannot
  // start refuses that client: the read fails with the capture's error.
  std::string CapturePrefix;

  Listener();
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on Path. A stale socket file at Path is replaced; any other
  // file there is left alone and Initialize fails with "path exists and is
  // not a socket". Fails with "invalid unix path" for an empty Path, or the
  // socket's error.
  [[nodiscard]] common::Status Initialize();

  // Accepts the client on the first call, then reads its bytes. Fails with
  // ErrAcceptDeadline, ErrDeadlineExceeded, ErrClosed, common::ErrEOF when
  // the client ended, or the socket's error.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override;

  // The deadline of later and pending reads; nullopt for none.
  void SetReadDeadline(std::optional<common::SteadyTime> at);

  // Closes the listening socket (removing the socket file) and the client's
  // connection; a pending Read fails with ErrClosed. Idempotent, any thread.
  common::Status Close();

 private:
  // Waits until fd is readable; fails with `on_deadline` once the deadline
  // passes, or ErrClosed.
  [[nodiscard]] common::Status WaitReadable(int fd, const common::ErrorKind& on_deadline);

  std::unique_ptr<packetdumper::StreamCapture> capture_;
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int wake_ = -1;
  bool accept_failed_ = false;
  bool created_ = false;  // the socket file at Path is ours

  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  bool reading_ = false;
  std::optional<common::SteadyTime> deadline_;
};

}  // namespace velm::protocols::unix
