// Test helper: the AAC LC configurations that the tests of this directory
// start from.
#pragma once

#include <cstdint>

#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"

namespace pelkora::mpeg4audio::testing {

// AAC LC with the given sample rate and channel count; eight channels are
// channel configuration 7.
inline AudioSpecificConfig LC(int rate, int channels) {
  AudioSpecificConfig c;
  c.Type = ObjectType::AACLC;
  c.SampleRate = rate;
  c.ChannelCount = channels;
  c.ChannelConfig = static_cast<uint8_t>(channels == 8 ? 7 : channels);
  return c;
}

}  // namespace pelkora::mpeg4audio::testing
