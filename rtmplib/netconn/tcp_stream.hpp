// A TCP socket as a stream, with read and write deadlines.
//
// The socket's executor is the strand of the connection that owns it: reads
// and writes are started from tasks on that strand. `Close` may be called
// from any thread; it closes the socket on the strand.
//
//   netconn::TCPStream s(std::move(socket));
//   s.SetReadDeadline(std::chrono::steady_clock::now() + read_timeout);
//   auto n = co_await s.ReadSome(buf);    // "i/o timeout" once the deadline passed
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "rtmplib/netconn/stream.hpp"

namespace marvoth::netconn {

// The error of an operation that its deadline ended.
inline constexpr common::ErrorKind ErrTimeout{"i/o timeout"};

// The stream's error for an Asio error code: common::ErrEOF for the end of
// the stream, ErrTimeout, or the code's message.
common::Error FromErrorCode(const boost::system::error_code& ec);

// Resolves "host:port" ("[v6]:port") and connects a socket on `ex`.
// Errors: "missing port in address", "dial tcp %s: %s".
common::Task<common::Result<boost::asio::ip::tcp::socket>> DialSocket(boost::asio::any_io_executor ex,
                                                                      std::string address);

class TCPStream : public Stream {
 public:
  explicit TCPStream(boost::asio::ip::tcp::socket socket);
  ~TCPStream() override;

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override;
  void Close() override;
  boost::asio::any_io_executor GetExecutor() override { return socket_->get_executor(); }

  // Deadlines of later operations (nothing: none). An operation still
  // running when its deadline passes fails with ErrTimeout.
  void SetReadDeadline(std::optional<Clock::time_point> t) override { readDeadline_ = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { writeDeadline_ = t; }

  // "ip:port" of the peer (IPv6 in brackets), or "" when unknown.
  [[nodiscard]] std::string RemoteAddr() const { return remote_; }
  [[nodiscard]] boost::asio::ip::tcp::socket& Socket() { return *socket_; }

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  std::string remote_;
};

}  // namespace marvoth::netconn
