// The client side of an RTMP or RTMPS connection: TCP (and TLS), handshake,
// "connect", "createStream" and then "publish" or "play", with the Adobe
// authentication exchange when the server asks for it. Afterwards a message
// connection.
//
//   Client c;
//   c.URL = *common::ParseURL("rtmp://u:p@host/live#key");   // key in the fragment
//   c.Publish = true;
//   auto ok = co_await c.Initialize(ctx);   // ctx set: the set-up is abandoned
//   ... co_await c.Read(); co_await c.Write(m); ...
//   c.Close();
//
// The URL gives the server, the application (the path and query) and the
// stream key (the fragment): rtmp://h/live2#abcd connects to h:1935 with
// app "live2", tcUrl rtmp://h/live2 and stream key "abcd".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/sync.hpp"
#include "common/url.hpp"
#include "rtmplib/bytecounter/stream.hpp"
#include "rtmplib/conn.hpp"
#include "rtmplib/message/read_writer.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace marvoth {

class Client : public Conn {
 public:
  // Opens a connection ("tcp", "host:port"). The stream's Start runs
  // (under the set-up's context) before the handshake. For "rtmps" without
  // DialTLSContext the stream must be a TCPStream, which TLS then wraps.
  using DialFunc = std::function<common::Task<common::Result<std::unique_ptr<netconn::Stream>>>(
      std::string network, std::string address)>;
  // Opens a TLS connection ("tcp", "host:port"); its TLS handshake may wait
  // for the stream's Start.
  using DialTLSFunc = DialFunc;

  common::URL URL;
  bool Publish = false;
  // TLS settings for "rtmps" (the system's verification when absent).
  std::shared_ptr<boost::asio::ssl::context> TLSConfig;
  // A plain TCP dialer on the caller's executor when absent. A caller's
  // dialer gives its own stream (a captured connection, say).
  DialFunc DialContext;
  // When set, opens "rtmps" connections in place of DialContext plus TLS.
  DialTLSFunc DialTLSContext;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override { Close(); }

  // Connects and runs the exchange, in up to three attempts when the server
  // asks for Adobe authentication. `ctx` ends the set-up when it is set (the
  // socket is closed and the pending operation fails); it bounds nothing
  // after. A failure leaves no socket open. Errors: "unsupported scheme: %s",
  // dial, TLS, handshake and socket errors, "credentials are required",
  // "authentication error", "bad result: %v".
  common::Task<common::Status> Initialize(common::Signal& ctx);

  // Closes the socket. Any thread; idempotent.
  void Close();

  // The connection (for deadlines and the peer's address); null before
  // Initialize or after a failure.
  [[nodiscard]] netconn::Stream* NetConn() const { return nconn_.get(); }

  [[nodiscard]] uint64_t BytesReceived() const override { return bc_.Reader.Count(); }
  [[nodiscard]] uint64_t BytesSent() const override { return bc_.Writer.Count(); }
  common::Task<common::Result<message::Message>> Read() override;
  common::Task<common::Status> Write(message::Message m) override;
  common::Status Queue(message::Message m) override;
  common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p) override;
  common::Task<common::Status> Flush() override;
  common::Result<bool> TryFlush() override;

 private:
  common::Task<common::Status> attempt(common::Signal& ctx);
  common::Task<common::Status> exchange();
  common::Task<common::Result<message::CommandAMF0>> waitAnswer(int64_t id, const char* zeroName,
                                                                const char* zeroName2);

  std::unique_ptr<netconn::Stream> nconn_;
  bytecounter::ReadWriter bc_;
  std::unique_ptr<bytecounter::Stream> counted_;
  std::unique_ptr<message::ReadWriter> mrw_;
  int authState_ = 0;
  std::string authSalt_;
  std::string authChallenge_;
};

}  // namespace marvoth
