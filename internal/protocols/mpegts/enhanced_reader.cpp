/*
 * Reads an MPEG-TS input twice through one rewindable reader: a first pass collects the
 * configuration of each LATM track by PID, then the input is rewound and the final reader starts
 * from the beginning.
 */
#include "internal/protocols/mpegts/enhanced_reader.hpp"

#include <vector>

#include "medialib/codecs/mpeg4audio/audio_mux_element.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"

namespace velm::protocols::mpegts {

namespace ts = pelkora::mpegts;

common::Status EnhancedReader::Initialize() {
  rr_ = std::make_unique<pelkora::rewindablereader::Reader>();
  rr_->R = R;

  ts::Reader first;
  first.R = rr_.get();
  COMMON_RETURN_IF_ERROR(first.Initialize());

  latmConfigs_.clear();
  // Counts the LATM tracks still without a configuration; at zero the pre-reading ends, or never
  // starts. The callbacks hold this local by reference, which works because `first`, which stores
  // them, also ends with this call.
  int remaining = 0;
  for (const auto& track : first.Tracks()) {
    if (track->Codec->Kind() != ts::codecs::Kind::MPEG4AudioLATM) continue;
    ++remaining;
    const uint16_t pid = track->PID;
    first.OnDataMPEG4AudioLATM(
        *track, [this, pid, &remaining, done = false](int64_t, std::span<const common::SharedBytes> els) mutable {
          // Once a track has its configuration, `done` keeps its later elements from lowering the
          // count again.
          if (done || els.empty()) return common::Ok();
          pelkora::mpeg4audio::AudioMuxElement el;
          el.MuxConfigPresent = true;
          // Without a known configuration, only an element that carries one
          // decodes.
          if (auto st = el.Unmarshal(els[0].View()); !st || el.StreamMuxConfig == nullptr) return common::Ok();
          latmConfigs_[pid] = el.StreamMuxConfig;
          done = true;
          --remaining;
          return common::Ok();
        });
  }

  while (remaining > 0) COMMON_RETURN_IF_ERROR(first.Read());

  rr_->Rewind();
  Reader = std::make_unique<ts::Reader>();
  // The final reader keeps reading through `rr_`, so `rr_` has to live as long as it does.
  Reader->R = rr_.get();
  return Reader->Initialize();
}

std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> EnhancedReader::LATMConfig(uint16_t pid) const {
  auto it = latmConfigs_.find(pid);
  return it == latmConfigs_.end() ? nullptr : it->second;
}

}  // namespace velm::protocols::mpegts
