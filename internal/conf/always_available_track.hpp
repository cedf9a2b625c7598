// One track of the offline content that an always-available path generates
// while nobody publishes.
//
// Read from JSON, the four keys are decoded strictly and then tested by
// codec: video codecs and Opus take neither a sample rate nor a channel
// count; G711 and LPCM need a sample rate of at least 8000 and a channel
// count; MPEG4Audio needs a sample rate of at least 22050 and a channel count.
// From the environment the fields are read one by one and not tested here.
#pragma once

#include <cstdint>

#include "internal/conf/fields.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"
#include "internal/conf/words.hpp"

namespace velm::conf {

#define VELM_ALWAYS_AVAILABLE_TRACK_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(Codec, "codec", conf::AlwaysAvailableTrackCodec, {})         \
  SETTING(SampleRate, "sampleRate", int64_t, {})                       \
  SETTING(ChannelCount, "channelCount", int64_t, {})                   \
  SETTING(MULaw, "muLaw", bool, {})

struct AlwaysAvailableTrack {
  VELM_CONF_RECORD(AlwaysAvailableTrack, VELM_ALWAYS_AVAILABLE_TRACK_FIELDS)

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
};

}  // namespace velm::conf
