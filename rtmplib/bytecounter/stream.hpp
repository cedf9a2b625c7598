// A byte stream laid over another that counts what passes through it.
#pragma once

#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/netconn/stream.hpp"

namespace marvoth::bytecounter {

// A stream that adds what passes through it to a pair of counters: the
// bytes of every read, and the bytes of every completed write.
class Stream : public netconn::Stream {
 public:
  // Both outlive the stream.
  Stream(netconn::Stream& rw, ReadWriter& counters) : rw_(rw), counters_(counters) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  common::Task<common::Status> WaitReadable() override { return rw_.WaitReadable(); }
  void StartWaitReadable(std::function<void(common::Status)> done) override { rw_.StartWaitReadable(std::move(done)); }
  common::Task<common::Status> WriteAll(std::span<const common::ByteView> bufs) override;
  size_t TryWrite(std::span<const common::ByteView> bufs) override;
  void Close() override { rw_.Close(); }
  boost::asio::any_io_executor GetExecutor() override { return rw_.GetExecutor(); }

 private:
  netconn::Stream& rw_;
  ReadWriter& counters_;
};

}  // namespace marvoth::bytecounter
