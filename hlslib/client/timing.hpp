// Time-keeping of the HLS client: the two converters of container
// timestamps into the shared timeline (fMP4 base times; 33-bit MPEG-TS
// timestamps with their wrap), absolute times from the playlist's
// program date-times, and the conversion of fMP4 codec records.
//
// The leading stream creates the one converter of the client at its first
// segment; its zero is the first unit of the leading stream's leading
// track. Absolute times follow the latest date-time the leading stream saw:
// absent until the first dated segment, present from then on.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/sync.hpp"
#include "common/timescale.hpp"
#include "hlslib/client/internal.hpp"
#include "hlslib/codecs/codecs.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"
#include "medialib/formats/mpegts/time_decoder.hpp"

namespace sundrel {

using ClientTimePoint = std::chrono::system_clock::time_point;

using common::MultiplyAndDivide;

class ClientTimeConvFMP4 final : public ClientTimeConv {
 public:
  ClientTimeConvFMP4(uint32_t LeadingTimeScale, uint64_t LeadingBaseTime)
      : LeadingTimeScale(LeadingTimeScale), LeadingBaseTime(LeadingBaseTime) {}

  const uint32_t LeadingTimeScale;
  const uint64_t LeadingBaseTime;
  common::Signal ChLeadingNTPReceived;

  // A track's base time in its clock rate, counted from the start.
  [[nodiscard]] int64_t relative(uint64_t baseTime, int64_t clockRate) const {
    return static_cast<int64_t>(baseTime) -
           MultiplyAndDivide(static_cast<int64_t>(LeadingBaseTime), clockRate, LeadingTimeScale);
  }

  void setNTP(ClientTimePoint value, int64_t timestamp, int64_t clockRate);
  // Waits for the leading stream's first segment.
  [[nodiscard]] common::Task<std::optional<ClientTimePoint>> getNTP(int64_t timestamp, int64_t clockRate);

 private:
  std::mutex mutex_;
  bool ntpAvailable_ = false;
  ClientTimePoint ntpValue_;
  int64_t ntpTimestamp_ = 0;
  int64_t ntpClockRate_ = 1;
};

class ClientTimeConvMPEGTS final : public ClientTimeConv {
 public:
  // The decoder counts from startDTS.
  explicit ClientTimeConvMPEGTS(int64_t startDTS);

  common::Signal ChLeadingNTPReceived;

  // A raw 33-bit 90 kHz timestamp as a timestamp counted from the start;
  // one decoder for every track of every stream, in processing order.
  [[nodiscard]] int64_t convert(int64_t raw);

  void setNTP(ClientTimePoint value, int64_t timestamp);
  [[nodiscard]] common::Task<std::optional<ClientTimePoint>> getNTP(int64_t timestamp);

 private:
  std::mutex mutex_;
  pelkora::mpegts::TimeDecoder td_;
  bool ntpAvailable_ = false;
  ClientTimePoint ntpValue_;
  int64_t ntpTimestamp_ = 0;
};

// The library's codec record of an fMP4 codec record, or none for codecs
// the client does not deliver (M-JPEG, LPCM, MPEG-1 and MPEG-4 video,
// MPEG-1 audio, AC-3, E-AC-3).
[[nodiscard]] std::optional<codecs::Codec> fromFMP4(const pelkora::mp4::codecs::Codec& c);

}  // namespace sundrel
