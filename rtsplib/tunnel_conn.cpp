#include "rtsplib/tunnel_conn.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "rtsplib/base64streamreader/reader.hpp"
#include "rtsplib/tunnel_ws.hpp"

namespace rivelka {

namespace {

class HTTPTunnelConn final : public conn::NetConn {
 public:
  HTTPTunnelConn(std::unique_ptr<conn::NetConn> post, common::Bytes start, std::unique_ptr<conn::NetConn> get)
      : post_(std::move(post)), get_(std::move(get)), start_(std::move(start)) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (!start_.empty()) {
      common::Bytes s;
      s.swap(start_);
      if (auto st = dec_.Push(s); !st) co_return common::Fail(std::move(st.error()));
    }
    std::array<uint8_t, 1024> chunk{};
    while (dec_.Buffered() == 0) {
      auto n = co_await post_->ReadSome(chunk);
      if (!n) co_return common::Fail(std::move(n.error()));
      if (auto st = dec_.Push(common::ByteView(chunk.data(), *n)); !st) co_return common::Fail(std::move(st.error()));
    }
    co_return dec_.Take(buf);
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    co_return co_await get_->Write(bufs);
  }
  void Close() override {
    post_->Close();
    get_->Close();
  }
  conn::TCPEndpoint RemoteAddr() const override { return post_->RemoteAddr(); }
  conn::TCPEndpoint LocalAddr() const override { return post_->LocalAddr(); }

 private:
  std::unique_ptr<conn::NetConn> post_;
  std::unique_ptr<conn::NetConn> get_;
  common::Bytes start_;
  base64streamreader::Decoder dec_;
};

class ClientHTTPTunnelConn final : public conn::NetConn {
 public:
  ClientHTTPTunnelConn(std::unique_ptr<conn::NetConn> get, common::Bytes start, std::unique_ptr<conn::NetConn> post)
      : get_(std::move(get)), post_(std::move(post)), start_(std::move(start)) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (pos_ < start_.size()) {
      const size_t n = std::min(buf.size(), start_.size() - pos_);
      std::memcpy(buf.data(), start_.data() + pos_, n);
      pos_ += n;
      if (pos_ == start_.size()) {
        common::Bytes().swap(start_);
        pos_ = 0;
      }
      co_return n;
    }
    co_return co_await get_->ReadSome(buf);
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    common::Bytes raw;
    for (const auto& b : bufs) raw.insert(raw.end(), b.begin(), b.end());
    const std::string text = common::Base64Encode(raw);
    const common::ByteView v(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const std::span<const common::ByteView> out(&v, 1);
    auto ok = co_await post_->Write(out);
    co_return ok;
  }
  void Close() override {
    get_->Close();
    post_->Close();
  }
  conn::TCPEndpoint RemoteAddr() const override { return get_->RemoteAddr(); }
  conn::TCPEndpoint LocalAddr() const override { return get_->LocalAddr(); }

 private:
  std::unique_ptr<conn::NetConn> get_;
  std::unique_ptr<conn::NetConn> post_;
  common::Bytes start_;
  size_t pos_ = 0;
};

class WebSocketConn final : public conn::NetConn {
 public:
  WebSocketConn(std::unique_ptr<conn::NetConn> inner, bool server, common::Bytes received)
      : inner_(std::move(inner)), server_(server), reader_(server), start_(std::move(received)) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (!start_.empty()) {
      common::Bytes s;
      s.swap(start_);
      if (auto st = reader_.Push(s); !st) co_return common::Fail(std::move(st.error()));
    }
    std::array<uint8_t, 4096> chunk{};
    while (reader_.Buffered() == 0) {
      (void)reader_.TakePongs();
      if (reader_.Closed()) co_return common::Fail(common::ErrEOF);
      auto n = co_await inner_->ReadSome(chunk);
      if (!n) co_return common::Fail(std::move(n.error()));
      if (auto st = reader_.Push(common::ByteView(chunk.data(), *n)); !st) {
        co_return common::Fail(std::move(st.error()));
      }
    }
    co_return reader_.TakeData(buf);
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    common::Bytes payload;
    for (const auto& b : bufs) payload.insert(payload.end(), b.begin(), b.end());
    std::optional<std::array<uint8_t, 4>> mask;
    if (!server_) {
      std::array<uint8_t, 4> m{};
      common::RandomBytes(m);
      mask = m;
    }
    const common::Bytes frame = EncodeWebSocketFrame(WSOpBinary, payload, mask);
    const common::ByteView v(frame);
    const std::span<const common::ByteView> out(&v, 1);
    auto ok = co_await inner_->Write(out);
    co_return ok;
  }
  void Close() override { inner_->Close(); }
  conn::TCPEndpoint RemoteAddr() const override { return inner_->RemoteAddr(); }
  conn::TCPEndpoint LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::unique_ptr<conn::NetConn> inner_;
  bool server_;
  WebSocketReader reader_;
  common::Bytes start_;
};

}  // namespace

std::unique_ptr<conn::NetConn> NewHTTPTunnelConn(std::unique_ptr<conn::NetConn> post, common::Bytes post_body_start,
                                                 std::unique_ptr<conn::NetConn> get) {
  return std::make_unique<HTTPTunnelConn>(std::move(post), std::move(post_body_start), std::move(get));
}

std::unique_ptr<conn::NetConn> NewClientHTTPTunnelConn(std::unique_ptr<conn::NetConn> get,
                                                       common::Bytes get_body_start,
                                                       std::unique_ptr<conn::NetConn> post) {
  return std::make_unique<ClientHTTPTunnelConn>(std::move(get), std::move(get_body_start), std::move(post));
}

std::unique_ptr<conn::NetConn> NewWebSocketConn(std::unique_ptr<conn::NetConn> inner, bool server,
                                                common::Bytes received) {
  return std::make_unique<WebSocketConn>(std::move(inner), server, std::move(received));
}

}  // namespace rivelka
