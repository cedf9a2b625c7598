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
#include "rtsplib/description/session.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace velm::stream::testing {

// A log writer that keeps every line ("WAR text") for the test to look at.
class LogCapture final : public logger::Writer {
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
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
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

}  // namespace velm::stream::testing
