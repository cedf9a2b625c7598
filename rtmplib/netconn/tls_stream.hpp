// A TLS client connection over a TCP socket as a stream (Asio's OpenSSL
// stream), for "rtmps" URLs.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "rtmplib/netconn/stream.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace marvoth::netconn {

class TLSStream : public Stream {
 public:
  // `config` holds the caller's TLS settings (verification, pinning), which
  // decide alone whether the peer is accepted; without them the peer is
  // verified against the system's roots and `serverName`. `serverName` is
  // sent as SNI in both cases.
  TLSStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> config,
            std::string serverName);
  ~TLSStream() override;

  // The TLS handshake; the stream's error on failure.
  common::Task<common::Status> Handshake();
  common::Task<common::Status> Start() override { return Handshake(); }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override;
  void Close() override;
  boost::asio::any_io_executor GetExecutor() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace marvoth::netconn
