// What validation checks outside the configuration: files that a setting
// names and that only the media libraries can read.
//
// The configuration links no media library; the program gives validation
// the reader of such files (alwaysavailablecheck::Checks), and validation given none
// leaves the files unopened:
//
//   alwaysavailablecheck::Checks checks;
//   auto loaded = conf::Load(path, conf::DefaultConfNames(), warn, &checks);
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace velm::conf {

class FileChecks {
 public:
  virtual ~FileChecks() = default;

  // The offline file of an always-available path: it must open, carry
  // "ftyp" at bytes 4 to 7 ("file is not MP4, magic bytes are %v"), read as
  // a progressive MP4 presentation, hold at least one track ("file does not
  // contain any track"), and every track must be H.264, H.265, AV1, VP9,
  // Opus, MPEG-4 audio or LPCM ("unsupported codec %T"). Open, read and
  // reader errors are returned as they come. Opening never waits for a
  // writer (a named pipe gives a read error instead).
  [[nodiscard]] virtual common::Status CheckAlwaysAvailableFile(std::string_view path) const = 0;
};

}  // namespace velm::conf
