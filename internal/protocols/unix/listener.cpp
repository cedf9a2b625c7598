/*
 * Serves one client of a Unix stream socket as a blocking byte reader that another thread can
 * interrupt. Initialize binds the socket and creates the wake descriptor; the first Read then
 * accepts a client, and later reads take bytes straight from it. Both waits go through
 * WaitReadable, which looks at closed_ and deadline_ again after each wake. The mutex is never
 * held while waiting, so Close and SetReadDeadline can get in, change the state and wake the
 * reader. reading_ and idle_ make Close hold back until a pending Read has left the descriptors.
 */
#include "internal/protocols/unix/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "platform/errno_text.hpp"
#include "platform/readable_wait.hpp"

namespace velm::protocols::unix {
namespace {

common::Error Errno(std::string_view op, int err) {
  return common::Error(common::Sprintf("%s: %s", op, platform::ErrnoText(err)));
}

}  // namespace

Listener::Listener() = default;

Listener::~Listener() {
  (void)Close();
}

common::Status Listener::Initialize() {
  if (Path.empty()) return common::Fail("invalid unix path");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed addr supplies. On Linux
  // sun_path has 108 bytes, so a path of 107 bytes is accepted and one of 108 fails here with
  // EINVAL instead of being cut.
  if (Path.size() >= sizeof(addr.sun_path)) {
    return common::Fail(common::Sprintf("listen unix %s: bind: %s", Path, platform::ErrnoText(EINVAL)));
  }
  std::memcpy(addr.sun_path, Path.data(), Path.size());

  // Only a socket file is replaced: a source URL must never delete a
  // regular file (or anything else) of the computer.
  struct stat st {};
  if (lstat(Path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return common::Fail("path exists and is not a socket");
    (void)::unlink(Path.c_str());
  }

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::Fail(Errno(common::Sprintf("listen unix %s: socket", Path), errno));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    close(fd);
    return common::Fail(Errno(common::Sprintf("listen unix %s: bind", Path), err));
  }
  created_ = true;
  auto wake = platform::NewWakeFD();
  if (!wake) {
    close(fd);
    (void)::unlink(Path.c_str());
    created_ = false;
    return common::Fail(wake.error());
  }
  wake_ = *wake;
  listen_fd_ = fd;
  return common::Ok();
}

void Listener::SetReadDeadline(std::optional<common::SteadyTime> at) {
  std::lock_guard lock(mutex_);
  deadline_ = at;
  // Without a pending read no wake is needed: the next Read takes deadline_ from under the mutex
  // itself.
  if (reading_ && wake_ >= 0) platform::Wake(wake_);  // the pending read takes the new deadline
}

common::Status Listener::WaitReadable(int fd, const common::ErrorKind& on_deadline) {
  while (true) {
    std::optional<common::SteadyTime> deadline;
    {
      std::lock_guard lock(mutex_);
      // Checked before every wait, so a wake sent by Close ends the loop here, while one sent by
      // SetReadDeadline starts another wait with the new deadline.
      if (closed_) return common::Fail(ErrClosed);
      deadline = deadline_;
    }
    auto end = platform::WaitReadable(fd, wake_, deadline, on_deadline);
    if (!end) return common::Fail(end.error());
    if (*end == platform::WaitEnd::Readable) return common::Ok();
    // woken: closed, or a new deadline
  }
}

common::Result<size_t> Listener::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lock(mutex_);
    // A negative wake_ also covers a listener whose Initialize was not called or failed.
    if (closed_ || wake_ < 0) return common::Fail(ErrClosed);
    reading_ = true;
  }
  // The lambda gathers all the returns, so that whichever is taken, reading_ is reset and idle_
  // notified below; otherwise Close would wait forever.
  auto result = [&]() -> common::Result<size_t> {
    while (conn_fd_ < 0) {
      // listen_fd_ is already -1 by then, so later reads repeat the error without waiting, even
      // with a new deadline.
      if (accept_failed_) return common::Fail(ErrAcceptDeadline);
      if (auto st = WaitReadable(listen_fd_, ErrAcceptDeadline); !st) {
        if (st.error().Is(ErrAcceptDeadline)) {
          // No client in time: this listener accepts no more.
          accept_failed_ = true;
          std::lock_guard lock(mutex_);
          close(listen_fd_);
          listen_fd_ = -1;
        }
        return common::Fail(st.error());
      }
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // The client can vanish between the wait and accept4. The socket is non-blocking, so this
        // goes back to the wait, where the deadline and Close still count.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return common::Fail(Errno(common::Sprintf("accept unix %s", Path), errno));
      }
      std::unique_ptr<packetdumper::StreamCapture> capture;
      if (!CapturePrefix.empty()) {
        auto made = packetdumper::StreamCapture::Make(CapturePrefix, true, std::nullopt, std::nullopt);
        if (!made) {
          // conn_fd_ stays -1, so the next Read waits for another client.
          close(c);
          return common::Fail(made.error());
        }
        capture = std::move(*made);
      }
      std::lock_guard lock(mutex_);
      if (closed_) {
        close(c);
        return common::Fail(ErrClosed);
      }
      conn_fd_ = c;
      capture_ = std::move(capture);
    }
    while (true) {
      if (auto st = WaitReadable(conn_fd_, ErrDeadlineExceeded); !st) return common::Fail(st.error());
      const ssize_t n = recv(conn_fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return common::Fail(Errno(common::Sprintf("read unix %s", Path), errno));
      }
      if (capture_ != nullptr && n > 0) capture_->Received(common::ByteView(buf.data(), static_cast<size_t>(n)));
      // Zero bytes mean the end of the stream only if there was room to read into; an empty buf
      // yields a plain 0.
      if (n == 0 && !buf.empty()) return common::Fail(common::ErrEOF);
      return static_cast<size_t>(n);
    }
  }();
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
  }
  idle_.notify_all();
  return result;
}

common::Status Listener::Close() {
  std::unique_lock lock(mutex_);
  if (closed_) return common::Ok();
  closed_ = true;
  if (wake_ >= 0) platform::Wake(wake_);
  // The wait releases the mutex, which the pending Read needs to see closed_ and to reset
  // reading_. Closing descriptors earlier could let their numbers be reused while Read still works
  // on them.
  idle_.wait(lock, [this] { return !reading_; });
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  if (created_) (void)::unlink(Path.c_str());
  created_ = false;
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
  if (capture_ != nullptr) capture_->Close();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  return common::Ok();
}

}  // namespace velm::protocols::unix
