/*
 * Puts a layer on each accepted connection that takes a PROXY header off the front of the stream.
 * `Accept` looks up the peer among the trusted proxies and wraps the connection; the layer's
 * `Start` then reads until `ParseHeader` decides or the time is up. What was read beyond the
 * header is held in the layer and handed to the owner's first reads, after which reads pass
 * straight through. `Start` must therefore finish before the owner reads or asks for addresses.
 */
#include "internal/protocols/proxy/listener.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>

#include "internal/protocols/proxy/header.hpp"

namespace velm::protocols::proxy {

namespace {

namespace asio = common::asio;
using netconn::error_code;

// A version-2 header with its largest extensions.
constexpr size_t kMaxHeaderSize = 16 + 65535;

// Expects 4 or 16 bytes, the two lengths the parser produces; anything that is not 4 is copied as
// 16.
asio::ip::address ToAddress(const common::Bytes& ip) {
  if (ip.size() == 4) return asio::ip::address_v4(asio::ip::address_v4::bytes_type{ip[0], ip[1], ip[2], ip[3]});
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), ip.data(), b.size());
  return asio::ip::address_v6(b);
}

class HeaderConn final : public netconn::Layer {
 public:
  HeaderConn(std::unique_ptr<netconn::Conn> next, bool use_header, std::chrono::nanoseconds timeout)
      : Layer(std::move(next)), use_header_(use_header), timeout_(timeout) {}

  common::Task<common::Status> Start() override {
    // The layer below must be up before the header can be read through it. The timer is created
    // afterwards, so that work does not use up the header's time.
    if (auto st = co_await next_->Start(); !st) co_return st;
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout_);
    // One deadline covers the whole header, not each read. Whichever side finishes first cancels
    // the other, and both have ended before this line continues, so no read of the header is left
    // running when the owner starts its own.
    auto which = co_await (ReadHeader() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1) co_return common::Ok();  // nothing recognisable in time: no header
    co_return std::get<0>(std::move(which));
  }

  void AsyncReadSome(asio::mutable_buffer buffer, netconn::IOHandler handler) override {
    if (pending_.empty() && !pending_error_) {
      next_->AsyncReadSome(buffer, std::move(handler));
      return;
    }
    size_t n = 0;
    error_code ec;
    if (!pending_.empty()) {
      // A small buffer gets the held bytes in portions: 10 bytes read with room for 4 arrive as 4,
      // 4 and 2.
      n = std::min(buffer.size(), pending_.size());
      std::memcpy(buffer.data(), pending_.data(), n);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      // Reported once, after the last held byte, and then cleared; later reads go to the
      // connection underneath.
      ec = pending_error_;
      pending_error_ = {};
    }
    // Completed through the handler's own executor, never inline.
    asio::post(GetExecutor(), asio::append(std::move(handler), ec, n));
  }

  // Writes go to the connection underneath unchanged: what it takes at
  // once needs no write operation here either.
  std::size_t TryWrite(std::span<const common::ByteView> buffers) override { return next_->TryWrite(buffers); }

  // Set together with `remote_`, so the two addresses come either both from the header or both
  // from the connection.
  [[nodiscard]] std::optional<netconn::Endpoint> LocalAddr() const override {
    return local_ ? local_ : next_->LocalAddr();
  }
  [[nodiscard]] std::optional<netconn::Endpoint> RemoteAddr() const override {
    return remote_ ? remote_ : next_->RemoteAddr();
  }

 private:
  // Reads until the parser decides. Bytes read that are not a header stay
  // for the first reads of the owner, and so does a read error.
  common::Task<common::Status> ReadHeader() {
    // A read may take in data that follows the header, since its end is not known beforehand; that
    // is what `pending_` keeps.
    std::array<uint8_t, 4096> chunk;
    while (true) {
      // Parses from the first byte on every round. The first round has nothing yet and gets
      // `NeedMore`.
      auto parsed = ParseHeader(pending_);
      if (!parsed) co_return common::Fail(parsed.error());
      if (parsed->What == Parsed::NoHeader) co_return common::Ok();
      if (parsed->What == Parsed::Complete) {
        // Done whether or not the addresses are used, so the owner never sees the header as data.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(parsed->Size));
        const Header& h = parsed->Header;
        if (use_header_ && h.Source && h.Destination) {
          remote_ = netconn::Endpoint(ToAddress(h.Source->IP), h.Source->Port);
          local_ = netconn::Endpoint(ToAddress(h.Destination->IP), h.Destination->Port);
        }
        co_return common::Ok();
      }
      // Cannot reach zero or wrap: the parser decides on a text line by 107 bytes and on a binary
      // header by 16 + 65535, so a round that gets here holds less than the maximum.
      const size_t want = std::min(chunk.size(), kMaxHeaderSize - pending_.size());
      auto [ec, n] = co_await next_->async_read_some(asio::buffer(chunk.data(), want),
                                                     asio::as_tuple(asio::use_awaitable));
      // Stored before the error is looked at, because bytes that came with an error or before the
      // timeout still belong to the owner.
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      // Not kept in `pending_error_`, or the owner's first read after a timeout would fail on a
      // healthy connection.
      if (ec == asio::error::operation_aborted) co_return common::Ok();  // the wait for a header is over
      if (ec) {
        // A peer that closes after "PROXY TC" is thus no failure of `Start`: the owner reads those
        // 8 bytes and then the end of the stream.
        pending_error_ = ec;
        co_return common::Ok();  // the owner's reads see the bytes, then the error
      }
    }
  }

  const bool use_header_;
  const std::chrono::nanoseconds timeout_;
  // Filled by `ReadHeader` during `Start` and emptied by `AsyncReadSome`.
  common::Bytes pending_;
  error_code pending_error_;
  std::optional<netconn::Endpoint> local_, remote_;
};

}  // namespace

std::unique_ptr<netconn::Conn> WrapConn(std::unique_ptr<netconn::Conn> conn, bool use_header,
                                        std::chrono::nanoseconds timeout) {
  return std::make_unique<HeaderConn>(std::move(conn), use_header, timeout);
}

common::Task<common::Result<std::unique_ptr<netconn::Conn>>> Listener::Accept() {
  auto conn = co_await next_->Accept();
  if (!conn) co_return conn;
  // Stays false when the connection cannot tell its remote address, so the addresses in a header
  // are then ignored.
  bool trusted = false;
  // Asked before wrapping, so this is the address of the direct peer and not one claimed in a
  // header.
  if (const auto remote = (*conn)->RemoteAddr()) {
    auto ip = remote->address();
    if (ip.is_v4()) {
      const auto b = ip.to_v4().to_bytes();
      trusted = TrustedProxies.Contains(common::ByteView(b.data(), b.size()));
    } else {
      const auto b = ip.to_v6().to_bytes();
      trusted = TrustedProxies.Contains(common::ByteView(b.data(), b.size()));
    }
  }
  // The timeout is copied into the connection here; changing `HeaderTimeout` affects only
  // connections accepted later.
  co_return WrapConn(std::move(*conn), trusted, HeaderTimeout);
}

}  // namespace velm::protocols::proxy
