/*
 * Decodes one track from JSON and accepts it only if its codec allows the given sample rate and
 * channel count.
 */
#include "internal/conf/always_available_track.hpp"

#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::conf {

common::Status AlwaysAvailableTrack::UnmarshalJSON(const jsonwrapper::JSON& value) {
  // Decoding fills a local copy that replaces *this only after the last test, so a refused value
  // leaves the object as it was.
  AlwaysAvailableTrack t;
  if (auto st = jsonwrapper::DecodeFields(value, t); !st) return st;
  const std::string& codec = t.Codec.Value;
  if (codec == "AV1" || codec == "VP9" || codec == "H264" || codec == "H265" || codec == "Opus") {
    // Zero stands for "not given", so an explicit "sampleRate": 0 passes here and counts as
    // missing for the codecs below.
    if (t.SampleRate != 0) return common::Fail(common::Sprintf("sampleRate must not be specified for codec '%s'", codec));
    if (t.ChannelCount != 0) {
      return common::Fail(common::Sprintf("channelCount must not be specified for codec '%s'", codec));
    }
  } else if (codec == "G711" || codec == "LPCM" || codec == "MPEG4Audio") {
    const int64_t min_rate = codec == "MPEG4Audio" ? 22050 : 8000;
    if (t.SampleRate == 0) return common::Fail(common::Sprintf("sampleRate is mandatory for codec '%s'", codec));
    if (t.SampleRate < min_rate) {
      return common::Fail(
          common::Sprintf("sampleRate must be greater than or equal to %d for codec '%s'", min_rate, codec));
    }
    if (t.ChannelCount == 0) return common::Fail(common::Sprintf("channelCount is mandatory for codec '%s'", codec));
  } else {
    return common::Fail(common::Sprintf("unsupported codec '%s'", codec));
  }
  *this = std::move(t);
  return common::Ok();
}

}  // namespace velm::conf
