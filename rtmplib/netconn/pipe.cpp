/*
 * Connects two in-memory streams through a pair of channels, one for each direction. A WriteAll
 * joins its buffers into one channel item, and ReadSome on the other end hands that item out in as
 * many pieces as the reader's buffer needs. Closing or destroying either end closes both channels,
 * so it affects both directions.
 */
#include "rtmplib/netconn/pipe.hpp"

#include <algorithm>
#include <cstring>

#include "common/sync.hpp"

namespace marvoth::netconn {

namespace {

using Chan = common::Channel<common::Bytes>;

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Chan> in, std::shared_ptr<Chan> out, boost::asio::any_io_executor ex)
      : in_(std::move(in)), out_(std::move(out)), ex_(std::move(ex)) {}
  ~PipeEnd() override { Close(); }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    // A new item is awaited only when the last one is used up: 10 bytes read with a 4-byte buffer
    // come out as 4, 4 and 2.
    if (pos_ == pending_.size()) {
      auto b = co_await in_->Receive();
      if (!b) co_return common::Fail(common::ErrEOF);
      pending_ = std::move(*b);
      pos_ = 0;
    }
    const size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::memcpy(buf.data(), pending_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override {
    common::Bytes b;
    for (const auto& v : bufs) b.insert(b.end(), v.begin(), v.end());
    // An empty item would make the peer's ReadSome return 0 bytes, so nothing is sent.
    if (b.empty()) co_return common::Ok();
    if (!co_await out_->Send(std::move(b))) co_return common::Fail("io: read/write on closed pipe");
    co_return common::Ok();
  }

  void Close() override {
    in_->Close();
    out_->Close();
  }

  boost::asio::any_io_executor GetExecutor() override { return ex_; }

 private:
  std::shared_ptr<Chan> in_;
  std::shared_ptr<Chan> out_;
  boost::asio::any_io_executor ex_;
  common::Bytes pending_;
  size_t pos_ = 0;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe(boost::asio::any_io_executor ex) {
  auto ab = std::make_shared<Chan>(256);
  auto ba = std::make_shared<Chan>(256);
  // The channels are crossed: what one end sends into, the other receives from.
  return {std::make_unique<PipeEnd>(ba, ab, ex), std::make_unique<PipeEnd>(ab, ba, ex)};
}

}  // namespace marvoth::netconn
