#include "internal/protocols/rtsp/mpegts_demuxer.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "common/io.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"

namespace velm::protocols::rtsp {

namespace {

inline constexpr common::ErrorKind errDemuxerPipeClosed{"write on closed pipe"};
inline constexpr common::ErrorKind errDemuxerPipeFull{"MPEG-TS demuxer is too slow, RTP packet dropped"};

// The pipe between the packet callback and the run task. Writes never wait:
// they add whole RTP packets' worth of TS packets, or fail when the pipe is
// closed or would hold more than its limit. Reads wait for bytes and, once
// the pipe is closed, report the end of the stream (what was still queued
// is dropped).
class DemuxerPipe final : public common::Reader {
 public:
  explicit DemuxerPipe(size_t max_size) : max_size_(max_size) {}

  common::Status Write(const std::vector<common::SharedBytes>& chunks) {
    size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    {
      std::lock_guard lock(mutex_);
      if (closed_) return common::Fail(errDemuxerPipeClosed);
      if (size_ + n > max_size_) return common::Fail(errDemuxerPipeFull);
      for (const auto& c : chunks) {
        if (c.size() != 0) queue_.push_back(c);
      }
      size_ += n;
    }
    readable_.notify_one();
    return common::Ok();
  }

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    std::unique_lock lock(mutex_);
    readable_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return common::Fail(common::ErrEOF);
    size_t n = 0;
    while (n < buf.size() && !queue_.empty()) {
      const common::SharedBytes& front = queue_.front();
      const size_t k = std::min(buf.size() - n, front.size() - offset_);
      std::memcpy(buf.data() + n, front.data() + offset_, k);
      n += k;
      offset_ += k;
      if (offset_ == front.size()) {
        queue_.pop_front();
        offset_ = 0;
      }
    }
    size_ -= n;
    return n;
  }

  // True when this call closed the pipe.
  bool Close() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      closed_ = true;
      queue_.clear();
      size_ = 0;
      offset_ = 0;
    }
    readable_.notify_all();
    return true;
  }

  bool Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  const size_t max_size_;
  std::mutex mutex_;
  std::condition_variable readable_;
  std::deque<common::SharedBytes> queue_;  // guarded by mutex_
  size_t offset_ = 0;                      // read position in queue_.front()
  size_t size_ = 0;                        // bytes queued and not yet read
  bool closed_ = false;
};

common::Status EndOf(const std::optional<common::Error>& err) {
  if (!err || err->Is(common::ErrEOF)) return common::Ok();
  return common::Fail(*err);
}

}  // namespace

struct MPEGTSDemuxer::State {
  explicit State(size_t max_size) : pipe(max_size) {}
  DemuxerPipe pipe;
  // Written by the run task before `done` is set; read after.
  std::optional<common::Error> result;
  common::Signal done;
};

MPEGTSDemuxer::MPEGTSDemuxer() = default;

MPEGTSDemuxer::~MPEGTSDemuxer() {
  Close();
  if (thread_.joinable()) thread_.join();
}

common::Status MPEGTSDemuxer::Initialize() {
  st_ = std::make_shared<State>(PipeMaxSize);
  // The callback holds the pipe, not the demuxer: the source may call it
  // until it stops reading, which can be after the demuxer is gone.
  auto decoder = std::make_shared<rivelka::format::rtpmpegts::Decoder>();
  if (auto st = decoder->Init(); !st) return st;
  Source->OnPacketRTP(Media, Format,
                      [st = st_, decoder, log = Log, errors = DecodeErrors](const rivelka::rtp::Packet& pkt) {
                        auto ts = decoder->Decode(pkt);
                        if (!ts) {
                          if (errors != nullptr) errors->Add(ts.error());
                          return;
                        }
                        if (auto w = st->pipe.Write(*ts); !w) {
                          if (w.error().Is(errDemuxerPipeFull)) {
                            if (errors != nullptr) errors->Add(w.error());
                          } else if (log != nullptr) {
                            log->Log(logger::Level::Warn, "demuxer pipe write error: %v", w.error());
                          }
                        }
                      });
  thread_ = std::thread([this] { Run(); });
  return common::Ok();
}

void MPEGTSDemuxer::Close() {
  if (st_ != nullptr) st_->pipe.Close();
}

void MPEGTSDemuxer::Run() {
  auto run = [this]() -> std::optional<common::Error> {
    mpegts::EnhancedReader er;
    er.R = &st_->pipe;
    if (auto st = er.Initialize(); !st) {
      return common::Errorf("failed to initialize MPEG-TS reader: %w", st.error());
    }
    er.Reader->OnDecodeError([errors = DecodeErrors](const common::Error& err) {
      if (errors != nullptr) errors->Add(err);
    });
    auto cell = std::make_shared<mpegts::SubStreamCell>();
    auto medias = mpegts::ToStream(er, cell, *Log);
    if (!medias) return common::Errorf("failed to map MPEG-TS to stream: %w", medias.error());
    // A demuxer closed meanwhile attaches nothing.
    if (st_->pipe.Closed()) return common::Error(common::ErrEOF);
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias = std::move(*medias);
    auto sub = OnTracks(std::move(desc));
    if (!sub) return sub.error();
    cell->SubStream = sub->get();
    while (true) {
      if (auto st = er.Reader->Read(); !st) return st.error();
    }
  };
  std::optional<common::Error> err;
  try {
    err = run();
  } catch (const std::exception& e) {
    err = common::Error(e.what());
  }
  if (err && !err->Is(common::ErrEOF)) {
    Log->Log(logger::Level::Error, "MPEG-TS demuxer error: %v", *err);
    if (OnError) OnError(*err);
  }
  // Nothing reads any more: later packets are dropped at once.
  st_->pipe.Close();
  st_->result = std::move(err);
  st_->done.Set();
}

common::Task<common::Status> MPEGTSDemuxer::Wait() {
  if (st_ == nullptr) co_return common::Ok();
  bool cancelled = false;
  try {
    co_await st_->done.Wait();
  } catch (const std::exception&) {
    cancelled = true;
  }
  if (cancelled) {
    Close();
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await st_->done.Wait();
  }
  co_return EndOf(st_->result);
}

common::Status MPEGTSDemuxer::WaitBlocking() {
  if (st_ == nullptr) return common::Ok();
  st_->done.WaitBlocking();
  return EndOf(st_->result);
}

}  // namespace velm::protocols::rtsp
