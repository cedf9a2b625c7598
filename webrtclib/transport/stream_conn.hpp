// A TCP connection of the stack (ICE over TCP, TURN over TCP or TLS), on
// its owner's strand.
//
// The owner starts reading with two callbacks: the bytes read, handed over
// as they come (the connection reads again only once the callback
// returned, so it holds no more than one read of its own), and the end,
// reported once. Writes are queued and go out in gathered writes, one at a
// time; what would queue more than WriteLimit bytes is dropped (live media:
// a late packet is worth nothing).
//
//   auto c = co_await StreamConn::Dial(strand, from, to, tls, "relay.example.org");
//   (*c)->Start([&](common::ByteView b) { framer.Append(b); ... },
//               [&](const common::Error& e) { ... });
//   (*c)->Write(bytes);
//   (*c)->Close();
//
// Every member runs on the strand; callbacks are called there, never after
// Close.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "webrtclib/address.hpp"

namespace boost::asio::ssl {
class context;
}

namespace webrtclib::transport {

// The write queue of a connection: ICE over TCP holds 4 MiB.
inline constexpr size_t DefaultWriteLimit = 4 << 20;

class StreamConn : public std::enable_shared_from_this<StreamConn> {
 public:
  // A connection over an open socket (accepted or connected), which must
  // use `strand`.
  StreamConn(common::Strand strand, boost::asio::ip::tcp::socket socket);
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // Connects to `to`, from `from` (its port 0: any) when it is given, and
  // with `tls` runs a TLS handshake that checks the certificate against
  // `server_name` (or the address). Fails with "dial tcp %s: %s" or "tls:
  // %s" (the system's or OpenSSL's text).
  [[nodiscard]] static common::Task<common::Result<std::shared_ptr<StreamConn>>> Dial(
      common::Strand strand, std::optional<Address> from, Address to, std::shared_ptr<boost::asio::ssl::context> tls,
      std::string server_name);

  // The certificate check of a TLS client: the system's roots (or those of
  // `ca_file` when given) and the server's name or address.
  [[nodiscard]] static common::Result<std::shared_ptr<boost::asio::ssl::context>> ClientTLS(const std::string& ca_file);

  [[nodiscard]] const Address& Local() const noexcept { return local_; }
  [[nodiscard]] const Address& Remote() const noexcept { return remote_; }

  size_t WriteLimit = DefaultWriteLimit;

  // Starts reading. Once.
  void Start(std::function<void(common::ByteView)> on_bytes, std::function<void(const common::Error&)> on_end);
  // Queues bytes; false (dropped, counted) when the queue would pass
  // WriteLimit or the connection is closed.
  bool Write(common::Bytes bytes);
  [[nodiscard]] uint64_t Dropped() const noexcept { return dropped_; }
  // Closes the socket; no callback runs afterwards. Idempotent.
  void Close();

 private:
  struct TLS;
  common::Task<void> ReadLoop();
  common::Task<void> WriteLoop();
  void End(const common::Error& e);
  // Marks the connection closed, closes the socket and drops what is queued;
  // false when it was closed already.
  bool Shut();

  common::Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<TLS> tls_;
  Address local_;
  Address remote_;
  std::function<void(common::ByteView)> on_bytes_;
  std::function<void(const common::Error&)> on_end_;
  std::deque<common::Bytes> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace webrtclib::transport
