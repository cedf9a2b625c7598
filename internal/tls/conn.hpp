// TLS over a connection, as a connection itself (OpenSSL through Asio's TLS
// stream, kept out of this header).
//
//   asio::ssl::context ctx(asio::ssl::context::tls_server);   // owned by the listener
//   auto tls = std::make_unique<tls::Conn>(std::move(conn), ctx, tls::Conn::Server);
//   co_await tls->async_handshake(asio::use_awaitable);
#pragma once

#include <openssl/types.h>

#include "internal/netconn/conn.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velm::tls {

class Conn final : public netconn::Conn {
 public:
  using IOHandler = netconn::IOHandler;
  using Endpoint = netconn::Endpoint;
  using error_code = netconn::error_code;

  enum Role { Client, Server };

  // The context is used only here (the connection takes its own reference
  // to the OpenSSL context).
  Conn(std::unique_ptr<netconn::Conn> next, boost::asio::ssl::context& ctx, Role role);
  ~Conn() override;

  // The OpenSSL connection, for settings before the handshake (server name,
  // key log) and queries after it (peer certificate, ALPN).
  [[nodiscard]] SSL* NativeHandle();
  netconn::Conn& Next() { return *next_; }

  void AsyncHandshake(boost::asio::any_completion_handler<void(error_code)> handler);
  template <typename Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { AsyncHandshake(std::move(handler)); }, token);
  }

  boost::asio::any_io_executor GetExecutor() override { return next_->GetExecutor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, IOHandler handler) override;
  void AsyncWriteSome(std::vector<boost::asio::const_buffer> buffers, IOHandler handler) override;
  [[nodiscard]] std::optional<Endpoint> LocalAddr() const override { return next_->LocalAddr(); }
  [[nodiscard]] std::optional<Endpoint> RemoteAddr() const override { return next_->RemoteAddr(); }
  void ShutdownSend() override { next_->ShutdownSend(); }
  void Close() override { next_->Close(); }

 private:
  struct Impl;
  std::unique_ptr<netconn::Conn> next_;
  Role role_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm::tls
