// A blocking TCP client of the shared listener, and the first frames it
// sends, for the tests of transport/.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/bytes.hpp"
#include "webrtclib/ice/framing.hpp"
#include "webrtclib/stun/message.hpp"

namespace webrtclib::transport::testing {

// A blocking client connection to the listener.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A safety net only: every wait below ends on an event long before.
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool Connected() const { return connected_; }
  [[nodiscard]] uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  bool Write(common::ByteView b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Waits for the listener to close the connection: true on the end of the
  // stream (or a reset), false when bytes or nothing came.
  bool WaitClosed() {
    uint8_t b[64];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Reads exactly `n` bytes.
  common::Bytes Read(size_t n) {
    common::Bytes out(n);
    size_t got = 0;
    while (got < n) {
      const auto r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += size_t(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

inline common::Bytes Request(const std::string& username, const std::string& pwd) {
  stun::Builder b(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
  b.AddString(stun::AttrUsername, username);
  b.AddU32(stun::AttrPriority, 1);
  b.AddIntegrity(common::AsBytes(pwd));
  b.AddFingerprint();
  return ice::Frame(b.Take());
}

}  // namespace webrtclib::transport::testing
