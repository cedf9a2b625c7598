// Feeds of real encoders for the recorder tests (test files only): ffmpeg
// writes an MPEG-TS file, the MPEG-TS reader turns it into units of a
// stream description.
#pragma once

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "internal/recorder/peer_test_util.hpp"
#include "internal/recorder/test_support.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::recorder::testing {

// The constructor does all the setup and leaves handlers registered on `r_`; they run only while
// Feed reads, and reach the fixture through `f_`, which is null until then. Check `error` before
// calling Desc or Feed, since a failed setup can leave `video_` or `audio_` null. The handlers
// capture `this` and `br_` views `data_`, so the object must stay where it was built. The reader
// is never rewound, so one object feeds one run.
class TSFeed {
 public:
  // Encodes `seconds` of a test picture and a tone with the given ffmpeg
  // codec options into an MPEG-TS file and reads its tracks (one video, one
  // audio). Empty `error` on success.
  TSFeed(const std::string& dir, const std::string& codec_options, int seconds) {
    path_ = dir + "/feed.ts";
    int status = 0;
    // Both lavfi sources are endless, so the output option `-t` is what ends the encode. With `-v
    // error` ffmpeg prints only errors, which makes the command's output usable as `error`.
    const std::string out = RunCommand(
        "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
        "-t " + std::to_string(seconds) + " " + codec_options + " -f mpegts " + Quote(path_),
        &status);
    if (status != 0) {
      error = out;
      return;
    }
    auto bytes = platform::ReadFile(path_, 64 * 1024 * 1024);
    if (!bytes) {
      error = "read failed";
      return;
    }
    data_ = std::move(*bytes);
    // A view, not a copy: `data_` must not change from here on. It is declared before `br_` and
    // `r_`, so it is destroyed after them.
    br_ = std::make_unique<common::BytesReader>(
        common::ByteView(reinterpret_cast<const uint8_t*>(data_.data()), data_.size()));
    r_.R = br_.get();
    if (!r_.Initialize()) {
      error = "no PMT";
      return;
    }
    for (const auto& t : r_.Tracks()) {
      namespace c = pelkora::mpegts::codecs;
      if (dynamic_cast<const c::H264*>(t->Codec.get()) != nullptr) {
        auto f = std::make_shared<rivelka::format::H264>();
        f->PayloadTyp = 96;
        f->PacketizationMode = 1;
        video_ = f;
        // The video formats run at 90 kHz like MPEG-TS, so one pts serves as both the media
        // timestamp and the wall-clock source. The dts only feeds Span.
        r_.OnDataH264(*t, [this](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
          Span(dts);
          Write(0, pts, pts, unit::PayloadH264(std::vector<common::SharedBytes>(au.begin(), au.end())));
          return common::Ok();
        });
      } else if (dynamic_cast<const c::H265*>(t->Codec.get()) != nullptr) {
        auto f = std::make_shared<rivelka::format::H265>();
        f->PayloadTyp = 96;
        video_ = f;
        r_.OnDataH265(*t, [this](int64_t pts, int64_t dts, std::span<const common::SharedBytes> au) {
          Span(dts);
          Write(0, pts, pts, unit::PayloadH265(std::vector<common::SharedBytes>(au.begin(), au.end())));
          return common::Ok();
        });
      } else if (const auto* a = dynamic_cast<const c::MPEG4Audio*>(t->Codec.get()); a != nullptr) {
        auto f = std::make_shared<rivelka::format::MPEG4Audio>();
        f->PayloadTyp = 97;
        f->SizeLength = 13;
        f->IndexLength = 3;
        f->IndexDeltaLength = 3;
        f->Config = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>(a->Config);
        audio_ = f;
        audioRate_ = a->Config.SampleRate;
        r_.OnDataMPEG4Audio(*t, [this](int64_t pts, std::span<const common::SharedBytes> aus) {
          Span(pts);
          // Rescales 90 kHz ticks to the audio clock: at 48000 Hz a pts of 1920 becomes 1920 *
          // 48000 / 90000 = 1024. The unscaled pts is still passed on for the wall-clock time.
          lastAudio_ = pts * audioRate_ / 90000;
          Write(1, lastAudio_, pts, unit::PayloadMPEG4Audio(std::vector<common::SharedBytes>(aus.begin(), aus.end())));
          return common::Ok();
        });
      } else if (dynamic_cast<const c::Opus*>(t->Codec.get()) != nullptr) {
        auto f = std::make_shared<rivelka::format::Opus>();
        f->PayloadTyp = 97;
        f->ChannelCount = 2;
        audio_ = f;
        audioRate_ = 48000;
        r_.OnDataOpus(*t, [this](int64_t pts, std::span<const common::SharedBytes> packets) {
          Span(pts);
          lastAudio_ = pts * 48000 / 90000;
          Write(1, lastAudio_, pts, unit::PayloadOpus(std::vector<common::SharedBytes>(packets.begin(), packets.end())));
          return common::Ok();
        });
      }
    }
    // Tracks of other codecs were passed over above, so they end up here too.
    if (video_ == nullptr || audio_ == nullptr) error = "tracks missing";
  }

  [[nodiscard]] std::shared_ptr<rivelka::description::Session> Desc() const {
    return stream::testing::Desc({{"video", video_}, {"audio", audio_}});
  }

  // Writes every unit into the fixture's stream, then (with `end_run`)
  // ends the run once every unit was taken: two audio units an hour off.
  void Feed(Fixture& f, bool end_run = true) {
    f_ = &f;
    // The handlers write the units from inside Read; the loop has no other work.
    while (r_.Read()) {
    }
    if (!end_run) return;
    // The closing payload has to be of the same kind as the audio format the stream was described
    // with.
    const unit::Payload last = audio_->ClockRate() == 48000 && dynamic_cast<rivelka::format::Opus*>(audio_.get())
                                   ? unit::Payload(unit::PayloadOpus({stream::testing::B({0x00, 0x01})}))
                                   : unit::Payload(unit::PayloadMPEG4Audio({stream::testing::B({0x21, 0x10})}));
    // Two are needed because the fMP4 track holds back its newest sample: the first unit releases
    // the last real one, and the second releases the first, whose two-hour time then meets the
    // drift check.
    f.Write(1, lastAudio_ + 1024, last, std::chrono::hours(2));
    f.Write(1, lastAudio_ + 2048, last, std::chrono::hours(2));
  }

  // The span of decode times fed, in seconds.
  [[nodiscard]] double Span() const { return static_cast<double>(lastDTS_ - firstDTS_) / 90000; }

  std::string error;

 private:
  void Span(int64_t dts) {
    firstDTS_ = std::min(firstDTS_, dts);
    lastDTS_ = std::max(lastDTS_, dts);
  }
  void Write(size_t media, int64_t pts, int64_t pts90k, unit::Payload p) {
    // One 90 kHz tick is 100000/9 ns; multiplying first keeps the precision, so 90000 gives
    // exactly 1000000000 ns.
    f_->Write(media, pts, std::move(p), std::chrono::nanoseconds(pts90k * 100000 / 9));
  }

  std::string path_;
  std::string data_;
  std::unique_ptr<common::BytesReader> br_;
  pelkora::mpegts::Reader r_;
  std::shared_ptr<rivelka::format::Format> video_;
  std::shared_ptr<rivelka::format::Format> audio_;
  int64_t audioRate_ = 48000;
  int64_t lastAudio_ = 0;
  // Start values that the first decode time replaces on both sides; Span() has a meaning only
  // after a unit was fed.
  int64_t firstDTS_ = INT64_MAX;
  int64_t lastDTS_ = INT64_MIN;
  Fixture* f_ = nullptr;
};

}  // namespace velm::recorder::testing
