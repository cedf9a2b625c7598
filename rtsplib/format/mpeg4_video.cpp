/*
 * Reads and writes the fmtp parameters of MPEG-4 video and guards the decoder configuration with
 * `mutex_`. Copying, `SafeParams` and `FMTP` lock it shared and may overlap, while `SafeSetParams`
 * locks it exclusively. `unmarshal` sets `config_` without the lock, so it belongs before the
 * format is shared between threads.
 */
#include "rtsplib/format/mpeg4_video.hpp"

#include <mutex>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "medialib/codecs/mpeg4video/config.hpp"
#include "rtsplib/format/text.hpp"

namespace rivelka::format {

// Written by hand because a shared_mutex can't be copied: the copy gets a fresh one. A field added
// to the class must be added here too.
MPEG4Video::MPEG4Video(const MPEG4Video& other)
    : FormatOf<MPEG4Video>(other), PayloadTyp(other.PayloadTyp), ProfileLevelID(other.ProfileLevelID) {
  std::shared_lock lock(other.mutex_);
  config_ = other.config_;
}

MPEG4Video::Configuration MPEG4Video::SafeParams() const {
  std::shared_lock lock(mutex_);
  return config_;
}

void MPEG4Video::SafeSetParams(Configuration config) {
  std::unique_lock lock(mutex_);
  config_ = std::move(config);
}

common::Status MPEG4Video::unmarshal(const UnmarshalContext& ctx) {
  PayloadTyp = ctx.PayloadType;
  ProfileLevelID = 1;  // Simple Profile, level 1 (RFC 6416 section 7.1)
  for (const auto& [key, val] : ctx.FMTP) {
    if (key == "profile-level-id") {
      auto v = detail::ParseInt31(val);
      if (!v) return common::Fail(common::Sprintf("invalid profile-level-id: %v", val));
      ProfileLevelID = *v;
    } else if (key == "config") {
      auto config = common::HexDecode(val);
      if (!config) return common::Fail(common::Sprintf("invalid config: %v", val));
      // Checked before it is stored, so a refused value leaves `config_` untouched.
      if (auto ok = pelkora::mpeg4video::IsValidConfig(*config); !ok) {
        return common::Fail(common::Errorf("invalid config: %w", ok.error()));
      }
      config_ = common::SharedBytes(std::move(*config));
    }
  }
  return common::Ok();
}

FMTPMap MPEG4Video::FMTP() const {
  FMTPMap fmtp;
  fmtp["profile-level-id"] = std::to_string(ProfileLevelID);
  std::shared_lock lock(mutex_);
  // Tests presence, not length: an empty configuration still gets its key.
  if (config_) fmtp["config"] = detail::HexUpper(*config_);
  return fmtp;
}

}  // namespace rivelka::format
