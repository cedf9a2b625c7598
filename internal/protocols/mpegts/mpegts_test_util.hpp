// Helpers of the conversion tests (included by *_test.cpp files only):
// sample payloads of each codec, a recording connection, and a reader of
// what the converters wrote.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace velm::protocols::mpegts::testing {

inline common::SharedBytes B(std::vector<uint8_t> v) { return common::SharedBytes(std::move(v)); }

// A 64x64 H.264 Baseline stream of x264 (pic_order_cnt_type 2): its SPS and
// PPS, and the first bytes of an IDR slice and of a P slice, enough for
// their headers.
inline const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xC0, 0x0A, 0xD9, 0x04, 0x26, 0xC0, 0x44, 0x00, 0x00, 0x03,
                                          0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xC8, 0x3C, 0x48, 0x99, 0x20};
inline const std::vector<uint8_t> kPPS = {0x68, 0xCB, 0x83, 0xCB, 0x20};
inline const std::vector<uint8_t> kIDR = {0x65, 0x88, 0x84, 0x09, 0x7F, 0xE1, 0xF2, 0x1F, 0x8A, 0x00, 0x02, 0x00};
inline const std::vector<uint8_t> kNonIDR = {0x41, 0x9A, 0x38, 0x14, 0xE3, 0xD1, 0x3E, 0x89, 0xF0};

// An AC-3 frame of 128 bytes: 48 kHz, 32 kbit/s, bsid 8, acmod 7.
inline std::vector<uint8_t> AC3Frame() {
  std::vector<uint8_t> f = {0x0B, 0x77, 0x00, 0x00, 0x00, 0x40, 0xE1};
  f.resize(128, 0);
  return f;
}

// A KLV unit: a 16-byte universal label, BER length 3, the value.
inline const std::vector<uint8_t> kKLV = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01,
                                          0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};

// One program, one layer of AAC LC at `rate` Hz, stereo.
inline std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> LATMConfig(int rate = 48000) {
  pelkora::mpeg4audio::StreamMuxConfig c;
  pelkora::mpeg4audio::StreamMuxConfigLayer layer;
  pelkora::mpeg4audio::AudioSpecificConfig asc;
  asc.Type = pelkora::mpeg4audio::ObjectType::AACLC;
  asc.SampleRate = rate;
  asc.ChannelCount = 2;
  asc.ChannelConfig = 2;
  layer.AudioSpecificConfig = asc;
  layer.LatmBufferFullness = 255;
  c.Programs.push_back({{layer}});
  return std::make_shared<const pelkora::mpeg4audio::StreamMuxConfig>(std::move(c));
}

// An AudioMuxElement of one payload, with the configuration in band or not.
inline common::Bytes LATMElement(const std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig>& smc,
                                 bool in_band, common::Bytes payload = {0x21, 0x10, 0x05, 0x00}) {
  pelkora::mpeg4audio::AudioMuxElement el;
  el.MuxConfigPresent = in_band;
  el.StreamMuxConfig = smc;
  el.Payloads = {{{std::move(payload)}}};
  return *el.Marshal();
}

// A connection that records what is written to it and the deadlines set.
// It can fail every write, or block each write until the manual clock
// passes the deadline and then fail it as a real socket would.
class RecordingConn final : public common::Writer, public WriteDeadliner {
 public:
  std::optional<common::Error> Fail;
  common::ManualClock* BlockUntilDeadline = nullptr;

  common::Status Write(common::ByteView data) override {
    std::unique_lock lock(mutex_);
    if (BlockUntilDeadline != nullptr) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return BlockUntilDeadline->Now() >= deadline_; });
      blocked_ = false;
      return common::Fail("i/o timeout");
    }
    if (Fail) return common::Fail(*Fail);
    writes_.emplace_back(data.begin(), data.end());
    changed_.notify_all();
    return common::Ok();
  }

  common::Status SetWriteDeadline(common::SteadyTime t) override {
    std::lock_guard lock(mutex_);
    deadline_ = t;
    deadlines_.push_back(t);
    return common::Ok();
  }

  // Waits (generously) for `n` writes; returns how many there are.
  size_t WaitForWrites(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_.size() >= n; });
    return writes_.size();
  }
  // Waits for a write blocked on its deadline.
  bool WaitBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_; });
  }
  // Lets a blocked write look at the clock again.
  void Poke() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  std::vector<common::Bytes> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  common::Bytes All() {
    std::lock_guard lock(mutex_);
    common::Bytes out;
    for (const auto& w : writes_) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<common::SteadyTime> Deadlines() {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<common::Bytes> writes_;
  std::vector<common::SteadyTime> deadlines_;
  common::SteadyTime deadline_{};
  bool blocked_ = false;
};

// One PES as the MPEG-TS reader hands it out.
struct ReadPES {
  uint16_t PID = 0;
  int64_t PTS = 0;
  int64_t DTS = 0;
  std::vector<common::Bytes> Units;
};

// Every PES of an MPEG-TS byte stream, through the MPEG-TS reader, with
// its tracks; decode errors are collected.
struct ReadResult {
  std::vector<std::shared_ptr<pelkora::mpegts::Track>> Tracks;
  std::vector<ReadPES> PES;
  std::vector<std::string> DecodeErrors;
  std::string Error;  // of Initialize or of the last Read ("EOF" at the end)
};

inline ReadResult ReadTS(common::ByteView ts) {
  namespace tsc = pelkora::mpegts::codecs;
  ReadResult out;
  common::BytesReader input(ts);
  pelkora::mpegts::Reader r;
  r.R = &input;
  if (auto st = r.Initialize(); !st) {
    out.Error = std::string(st.error().Message());
    return out;
  }
  out.Tracks = r.Tracks();
  r.OnDecodeError([&](const common::Error& e) { out.DecodeErrors.emplace_back(e.Message()); });
  for (const auto& t : r.Tracks()) {
    const uint16_t pid = t->PID;
    auto list = [&out, pid](int64_t pts, int64_t dts, std::span<const common::SharedBytes> units) {
      ReadPES p{pid, pts, dts, {}};
      for (const auto& u : units) p.Units.emplace_back(u.begin(), u.end());
      out.PES.push_back(std::move(p));
      return common::Ok();
    };
    auto audio = [list](int64_t pts, std::span<const common::SharedBytes> units) { return list(pts, pts, units); };
    auto one = [list](int64_t pts, const common::SharedBytes& unit) { return list(pts, pts, {&unit, 1}); };
    const tsc::Codec* c = t->Codec.get();
    if (dynamic_cast<const tsc::H264*>(c) != nullptr) r.OnDataH264(*t, list);
    if (dynamic_cast<const tsc::H265*>(c) != nullptr) r.OnDataH265(*t, list);
    if (dynamic_cast<const tsc::MPEG4Video*>(c) != nullptr) r.OnDataMPEG4Video(*t, one);
    if (dynamic_cast<const tsc::MPEG1Video*>(c) != nullptr) r.OnDataMPEG1Video(*t, one);
    if (dynamic_cast<const tsc::Opus*>(c) != nullptr) r.OnDataOpus(*t, audio);
    if (dynamic_cast<const tsc::MPEG4Audio*>(c) != nullptr) r.OnDataMPEG4Audio(*t, audio);
    if (dynamic_cast<const tsc::MPEG4AudioLATM*>(c) != nullptr) r.OnDataMPEG4AudioLATM(*t, audio);
    if (dynamic_cast<const tsc::MPEG1Audio*>(c) != nullptr) r.OnDataMPEG1Audio(*t, audio);
    if (dynamic_cast<const tsc::AC3*>(c) != nullptr) r.OnDataAC3(*t, one);
    if (dynamic_cast<const tsc::KLV*>(c) != nullptr) r.OnDataKLV(*t, one);
  }
  while (true) {
    if (auto st = r.Read(); !st) {
      out.Error = std::string(st.error().Message());
      return out;
    }
  }
}

}  // namespace velm::protocols::mpegts::testing
