// The program's connections (TCP, maybe captured, PROXY-read, TLS) as the
// RTMP library's byte stream, with read and write deadlines that also bound
// the pending operations, as a socket's deadlines do. The RTMP server wraps
// its accepted connections in it; the RTMP source and forward destination
// dial through it when their connections are recorded into packet captures:
//
//   marvoth::Client c;
//   c.URL = ...;
//   c.TLSConfig = ...;                                    // before this call
//   protocols::rtmp::DialCaptured(c, "rtmp_source_conn");  // URL scheme + role
//   co_await c.Initialize(ctx);
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "internal/netconn/conn.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/netconn/stream.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace velm::protocols::rtmp {

class ConnStream final : public marvoth::netconn::Stream {
 public:
  // `strand` runs the connection's reads, writes and deadlines.
  ConnStream(std::unique_ptr<netconn::Conn> c, boost::asio::any_io_executor strand);
  ~ConnStream() override;

  // Deadlines of the reads and writes, the pending ones included. On the
  // connection's strand.
  void SetReadDeadline(std::optional<Clock::time_point> t) override;
  void SetWriteDeadline(std::optional<Clock::time_point> t) override;
  netconn::Conn& Inner() { return *state_->conn; }

  // Accepted connections: reads the PROXY header if the listener asks for
  // it, then runs the server side of TLS when `tls` is set, within the read
  // deadline.
  common::Task<common::Status> Prepare(boost::asio::ssl::context* tls);

  // Dialled connections: TLS (client side) over the connection, with its
  // handshake in Start. Without `tls`, the system's roots and `server_name`
  // are verified; with it, its settings decide alone (a pinned
  // certificate). A captured connection records its TLS secrets.
  void UseClientTLS(std::shared_ptr<boost::asio::ssl::context> tls, std::string server_name);
  common::Task<common::Status> Start() override;

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // On plain sockets (not through TLS, PROXY or a capture, which may hold
  // bytes of their own): within the read deadline, as a read would be.
  common::Task<common::Status> WaitReadable() override;
  // The same with one plain wait on the socket (a player parks in it
  // between its peer's messages), under the same deadline.
  void StartWaitReadable(std::function<void(common::Status)> done) override;
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override;
  // What the connection takes at once (plain sockets; layers take nothing
  // this way), whatever the write deadline.
  size_t TryWrite(std::span<const common::ByteView> bufs) override;
  // Any thread; idempotent.
  void Close() override;
  boost::asio::any_io_executor GetExecutor() override { return strand_; }

 private:
  // The watch of one direction's deadline: one timer wait per deadline
  // period rather than one per read or write. It wakes at the deadline it
  // was set for; an operation still running then and past the current
  // deadline ends the connection (the operation fails with "i/o timeout"),
  // an earlier one re-arms it for the current deadline, and with no
  // operation running it stops until the next one.
  struct Watch {
    explicit Watch(const boost::asio::any_io_executor& strand) : timer(strand) {}
    boost::asio::steady_timer timer;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::time_point> armed_at;  // the pending wake-up
    bool busy = false;
    bool timed_out = false;
  };
  // What a Close or the watches still reach once the stream is gone. On the
  // strand.
  struct State {
    explicit State(std::unique_ptr<netconn::Conn> c, const boost::asio::any_io_executor& strand)
        : conn(std::move(c)), read(strand), write(strand) {}
    std::unique_ptr<netconn::Conn> conn;
    Watch read;
    Watch write;
  };
  static void Arm(const std::shared_ptr<State>& st, Watch State::*which);

  std::shared_ptr<State> state_;
  boost::asio::any_io_executor strand_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<boost::asio::ssl::context> client_tls_;
  std::string server_name_;
  bool client_tls_pending_ = false;
};

// Makes the client dial through the packet capture: its plain and TLS
// connections are recorded under `prefix` (the URL's scheme followed by
// "_source_conn" for a source, "_dest_conn" for a forward destination).
// The client's TLSConfig is taken as it is now.
void DialCaptured(marvoth::Client& client, const std::string& prefix);

// The capture prefix of a client of `scheme` ("rtmp", "rtmps") in `role`
// ("source", "dest").
[[nodiscard]] std::string CapturePrefix(const std::string& scheme, const std::string& role);

}  // namespace velm::protocols::rtmp
