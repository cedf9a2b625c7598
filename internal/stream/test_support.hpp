// Helpers of the stream tests (included by *_test.cpp files only).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/stream.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::stream::testing {

// A log writer that keeps every line ("WAR text") for the test to look at.
class LogCapture : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    static constexpr const char* kLevels[] = {"", "DEB", "INF", "WAR", "ERR"};
    const int l = static_cast<int>(level);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(l >= 1 && l <= 4 ? kLevels[l] : "ERR") + " " + std::string(text));
    changed_.notify_all();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Lines that contain `part`.
  size_t Count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return CountLocked(part);
  }

  // Waits (generously) until `n` lines contain `part`; returns the count.
  size_t WaitForCount(std::string_view part, size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(part) >= n; });
    return CountLocked(part);
  }

  // Waits (generously) for a line that contains `part`; returns it, or "".
  std::string WaitFor(std::string_view part) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  size_t CountLocked(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline common::SharedBytes B(std::vector<uint8_t> v) { return common::SharedBytes(std::move(v)); }

// Starts `s` over `desc` (a queue of `queue_size` units, RTP packets of at
// most 1460 bytes, logs to `log`) and `sub` as its writer.
inline common::Status StartStream(Stream& s, SubStream& sub, std::shared_ptr<rivelka::description::Session> desc,
                                  logger::Writer& log, common::Runtime& runtime, int queue_size = 64) {
  s.OrigDesc = std::move(desc);
  s.WriteQueueSize = queue_size;
  s.RTPMaxPayloadSize = 1460;
  s.Parent = &log;
  s.Runtime = &runtime;
  if (auto st = s.Initialize(); !st) return st;
  sub.Stream = &s;
  return sub.Initialize();
}

// A description of one media per format.
inline std::shared_ptr<rivelka::description::Session> Desc(
    std::vector<std::pair<std::string, std::shared_ptr<rivelka::format::Format>>> medias) {
  auto s = std::make_shared<rivelka::description::Session>();
  for (auto& [type, f] : medias) {
    auto m = std::make_shared<rivelka::description::Media>();
    m->Type = type;
    m->Formats.push_back(f);
    s->Medias.push_back(m);
  }
  return s;
}

inline rivelka::rtp::Packet Packet(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload,
                                   uint32_t ssrc = 0x11223344) {
  rivelka::rtp::Packet p;
  p.PayloadType = pt;
  p.SequenceNumber = seq;
  p.Timestamp = ts;
  p.Marker = marker;
  p.SSRC = ssrc;
  p.Payload = B(std::move(payload));
  return p;
}

// An H.264 stream with pictures reordered: a 320x240 Main-profile SPS with
// picture order counts of type 0 (8 bits), then I P B B P B B ... in decode
// order, presentation i at POC 2i, an IDR picture (with SPS and PPS in
// front) every `gop` frames (3n + 1), 25 frames a second.
struct AU {
  std::vector<std::vector<uint8_t>> nalus;
  int64_t pts;
  bool idr;
};

inline std::vector<uint8_t> H264MainSPS() {
  pelkora::bits::testing::BitWriter b;
  b.U(77, 8).U(0, 8).U(30, 8).UE(0).UE(0).UE(0).UE(4);  // profile, level, ids, frame_num 4 bits, POC type 0, 8 bits
  b.UE(2).Flag(false).UE(19).UE(14).Flag(true).Flag(true).Flag(false).Flag(false);
  return b.NALU(0x67);
}

inline std::vector<uint8_t> H264Slice(bool idr, uint32_t poc) {
  pelkora::bits::testing::BitWriter b;
  b.UE(0).UE(idr ? 7 : 5).UE(0).U(0, 4);  // first_mb_in_slice, slice_type, pps id, frame_num
  if (idr) b.UE(0);                       // idr_pic_id
  b.U(poc, 8).U(0x5A5A, 16);
  return b.NALU(idr ? 0x65 : 0x41);
}

inline std::vector<AU> H264WithBFrames(int gops, int gop) {
  const std::vector<uint8_t> sps = H264MainSPS();
  const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  std::vector<AU> out;
  for (int g = 0; g < gops; ++g) {
    const int64_t base = int64_t{g} * gop * 3600;
    out.push_back({{sps, pps, H264Slice(true, 0)}, base, true});
    for (int i = 3; i < gop; i += 3) {
      for (int k : {i, i - 2, i - 1}) {
        out.push_back({{H264Slice(false, static_cast<uint32_t>(2 * k))}, base + int64_t{k} * 3600, false});
      }
    }
  }
  return out;
}

}  // namespace velm::stream::testing
