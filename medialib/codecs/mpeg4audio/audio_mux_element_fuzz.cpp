// Fuzz target: AudioMuxElement reading with and without an in-band
// configuration and a known one, and writing back what was read.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"

namespace {

// Builds the out-of-band configuration. NumSubFrames of 1 makes elements read with it hold two
// subframes, so the subframe loop runs more than once.
std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> Known() {
  auto conf = std::make_shared<pelkora::mpeg4audio::StreamMuxConfig>();
  pelkora::mpeg4audio::StreamMuxConfigLayer layer;
  layer.AudioSpecificConfig.emplace();
  layer.AudioSpecificConfig->Type = pelkora::mpeg4audio::ObjectType::AACLC;
  layer.AudioSpecificConfig->SampleRate = 48000;
  layer.AudioSpecificConfig->ChannelConfig = 2;
  layer.AudioSpecificConfig->ChannelCount = 2;
  layer.LatmBufferFullness = 255;
  conf->Programs.push_back({{layer, {}}});
  conf->NumSubFrames = 1;
  return conf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto known = Known();
  pelkora::mpeg4audio::AudioMuxElement el;
  // The first input byte only selects the mode: bit 0 allows an in-band configuration, bit 1
  // presets the known one. With neither, reading fails for want of a configuration.
  el.MuxConfigPresent = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) el.StreamMuxConfig = known;
  if (!el.Unmarshal(common::ByteView(data + 1, size - 1))) return 0;

  auto out = el.Marshal();
  if (!out) __builtin_trap();
  pelkora::mpeg4audio::AudioMuxElement back;
  back.MuxConfigPresent = el.MuxConfigPresent;
  // Preset because the written element carries no configuration when UseSameStreamMux is set or
  // MuxConfigPresent is not.
  back.StreamMuxConfig = el.StreamMuxConfig;
  if (!back.Unmarshal(*out) || back.Payloads != el.Payloads || !(*back.StreamMuxConfig == *el.StreamMuxConfig)) {
    __builtin_trap();
  }
  return 0;
}
