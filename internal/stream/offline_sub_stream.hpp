// The offline content of an always-available stream: what it writes while
// no publisher is present.
#pragma once

#include <memory>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::stream {

class Stream;

// The offline description: from the file when `file` is not empty, else
// from the configured tracks. It has no title.
[[nodiscard]] common::Result<std::shared_ptr<rivelka::description::Session>> BuildOfflineDesc(const Stream& s);

// Whether a writer offering `offered` may write into an always-available
// stream of `expected` medias: the same number of medias, of formats per
// media, the same kind of format at each place, and for G.711, LPCM and
// MPEG-4 audio the same configuration.
[[nodiscard]] common::Status MediasAreCompatible(const rivelka::description::Session& expected,
                                                 const rivelka::description::Session& offered);

class OfflineSubStream {
 public:
  // Makes the offline content the stream's current writer and starts one
  // task per track.
  [[nodiscard]] static common::Result<std::unique_ptr<OfflineSubStream>> Start(Stream& s);

  virtual ~OfflineSubStream() = default;

  // Ends every track task and waits for them; with `wait_last_sample`, each
  // track first waits until its next sample would have been due. Called
  // once; the object is then destroyed.
  virtual common::Task<void> Close(bool wait_last_sample) = 0;

 protected:
  [[nodiscard]] static const std::shared_ptr<rivelka::description::Session>& OfflineDesc(const Stream& s);
};

}  // namespace velm::stream
