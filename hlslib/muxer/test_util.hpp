// Test helpers of the muxer: synthetic H.264 (decode order = output order,
// so that DTS = PTS) and AAC, an in-memory HTTP exchange, and a look at the
// muxer's streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/asio.hpp"
#include "hlslib/muxer/access_test_util.hpp"
#include "hlslib/muxer/internal.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"

namespace sundrel {

namespace testing {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Builder = pelkora::bits::testing::BitWriter;

// Baseline, 320x240, pic_order_cnt_type 2.
inline common::Bytes H264SPS() {
  return Builder()
      .U(66, 8).U(0xC0, 8).U(30, 8)  // profile, constraints, level 3
      .UE(0).UE(0).UE(2).UE(1).Flag(false)  // sps id, log2_max_frame_num - 4, poc type 2, refs, gaps
      .UE(19).UE(14).Flag(true).Flag(true).Flag(false).Flag(false)  // 20x15 MBs, frame only, 8x8, no crop, no VUI
      .NALU(0x67);
}
inline common::Bytes H264PPS() {
  return Builder()
      .UE(0).UE(0).Flag(false).Flag(false).UE(0).UE(0).UE(0).Flag(false).U(0, 2).SE(0).SE(0).SE(0)
      .Flag(true).Flag(false).Flag(false)
      .NALU(0x68);
}
// A slice: IDR (I) or non-IDR (P) with frame_num n.
inline common::Bytes H264Slice(bool idr, uint32_t n) {
  Builder b;
  b.UE(0).UE(idr ? 7 : 5).UE(0).U(n % 16, 4);
  if (idr) b.UE(0).Flag(false).Flag(false);
  b.SE(0).UE(1);
  for (int i = 0; i < 40; ++i) b.U(0xA5, 8);  // some payload
  return b.NALU(idr ? 0x65 : 0x41);
}

inline std::shared_ptr<Track> H264Track() {
  auto t = std::make_shared<Track>();
  t->Codec = codecs::H264{};
  t->ClockRate = 90000;
  return t;
}

inline std::shared_ptr<Track> AACTrack(int rate = 48000) {
  auto t = std::make_shared<Track>();
  codecs::MPEG4Audio a;
  a.Config.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  a.Config.SampleRate = rate;
  a.Config.ChannelCount = 2;
  a.Config.ChannelConfig = 2;
  t->Codec = a;
  t->ClockRate = rate;
  return t;
}

inline NTP At(int64_t ms) { return NTP(std::chrono::milliseconds(1700000000000 + ms)); }

// Writes video frames at fps with a key frame every `gop` frames, from frame
// `first` to `last` (exclusive). The first IDR carries SPS and PPS.
inline common::Status WriteVideo(Muxer& m, const Track& t, int first, int last, int fps, int gop) {
  const common::Bytes sps = H264SPS(), pps = H264PPS();
  for (int i = first; i < last; ++i) {
    const bool idr = i % gop == 0;
    const common::Bytes slice = H264Slice(idr, static_cast<uint32_t>(i));
    std::vector<common::ByteView> au;
    if (idr) au = {sps, pps, slice};
    else au = {slice};
    const int64_t pts = int64_t{i} * 90000 / fps;
    if (auto ok = m.WriteH264(t, At(pts / 90), pts, pts, au); !ok) return ok;
  }
  return common::Ok();
}

// Writes AAC frames (1024 samples each) from frame `first` to `last`.
inline common::Status WriteAudio(Muxer& m, const Track& t, int first, int last, size_t size = 20) {
  const common::Bytes frame(size, 0x21);
  for (int i = first; i < last; ++i) {
    const int64_t pts = int64_t{i} * 1024;
    const common::ByteView au = frame;
    if (auto ok = m.WriteMPEG4Audio(t, At(pts * 1000 / t.ClockRate), pts, {&au, 1}); !ok) return ok;
  }
  return common::Ok();
}

// An HTTP exchange in memory.
class TestRequest final : public Request {
 public:
  explicit TestRequest(std::string path, std::string query = "") : path_(std::move(path)), query_(std::move(query)) {}
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }
  // Completes once Hangup was called.
  common::Task<void> ClientGone() override { (void)co_await gone_.Wait(0); }
  void Hangup() { gone_.NotifyAll(); }

 private:
  std::string path_;
  std::string query_;
  Broadcast gone_;
};

class TestResponse final : public Response {
 public:
  int Status = 0;  // 0: nothing written
  std::map<std::string, std::string> Headers;
  common::Bytes Body;
  void SetHeader(std::string_view name, std::string_view value) override { Headers[std::string(name)] = value; }
  void WriteHeader(int s) override { Status = s; }
  common::Task<common::Status> Write(common::SharedBytes bytes) override {
    if (Status == 0) Status = 200;
    Body.insert(Body.end(), bytes.begin(), bytes.end());
    co_return common::Ok();
  }
};

// Runs Handle to its end on a private event loop.
inline TestResponse Get(Muxer& m, const std::string& path, const std::string& query = "") {
  common::asio::io_context io;
  TestRequest req(path, query);
  TestResponse res;
  common::asio::co_spawn(io, m.Handle(req, res), common::asio::detached);
  io.run();
  return res;
}

// A request handled on an event loop of its own thread, for requests that
// wait.
class Exchange {
 public:
  Exchange(Muxer& m, std::string path, std::string query = "") : request(std::move(path), std::move(query)) {
    common::asio::co_spawn(
        io_,
        [this, &m]() -> common::Task<void> {
          co_await m.Handle(request, response);
          done_ = true;
        },
        common::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Exchange() { Join(); }
  // Waits for the handler's end.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool Done() const { return done_; }

  TestRequest request;
  TestResponse response;

 private:
  common::asio::io_context io_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Waits until the request is answered or waits for a change again.
inline void Settle(Muxer& m, const Exchange& e) {
  while (!e.Done() && MuxerTestAccess::State(m).Changed.Waiting() == 0) std::this_thread::yield();
}

}  // namespace testing
}  // namespace sundrel
