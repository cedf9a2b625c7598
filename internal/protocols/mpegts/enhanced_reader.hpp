// The MPEG-TS reader of the server's publishers, which reads ahead until
// every LATM audio track has shown its configuration.
//
//   mpegts::EnhancedReader er;
//   er.R = &conn;                       // with a read deadline that covers the pre-reading
//   if (auto st = er.Initialize(); !st) return st;
//   er.Reader->OnDecodeError(...);
//   auto medias = mpegts::ToStream(er, cell, log);     // see to_stream.hpp
//   ...
//   while (true) if (auto st = er.Reader->Read(); !st) break;
//
// A track of AAC in LATM framing carries its StreamMuxConfig inside its
// elements, while a path's description must hold it up front. `Initialize`
// opens the input with a first MPEG-TS reader, reads PES until each LATM
// track has had an element that decodes with its configuration in band,
// then starts over with the final reader from the first byte read: nothing
// of the input is lost. At most 1 MiB is kept for the replay; a LATM track
// that shows no configuration within it fails with "max recorded size
// exceeded". Without LATM tracks, only what the program tables took is
// replayed. Not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/codecs/mpeg4audio/stream_mux_config.hpp"
#include "medialib/formats/mpegts/reader.hpp"
#include "medialib/rewindablereader/reader.hpp"

namespace velm::protocols::mpegts {

class EnhancedReader {
 public:
  // The input, set by the caller; not owned.
  common::Reader* R = nullptr;
  // The reader to read from after Initialize.
  std::unique_ptr<pelkora::mpegts::Reader> Reader;

  EnhancedReader() = default;
  EnhancedReader(const EnhancedReader&) = delete;
  EnhancedReader& operator=(const EnhancedReader&) = delete;

  // Fails with the first reader's Initialize error, any read error of the
  // pre-reading (ErrEOF, a missed deadline, "max recorded size exceeded"),
  // or the final reader's Initialize error.
  [[nodiscard]] common::Status Initialize();

  // The StreamMuxConfig found for the LATM track of this PID, or null.
  [[nodiscard]] std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig> LATMConfig(uint16_t pid) const;

 private:
  std::unique_ptr<pelkora::rewindablereader::Reader> rr_;
  std::map<uint16_t, std::shared_ptr<const pelkora::mpeg4audio::StreamMuxConfig>> latmConfigs_;
};

}  // namespace velm::protocols::mpegts
