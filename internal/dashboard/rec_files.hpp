// Single recorded files, addressed by path name and start time, never by a
// file name: resolving such a reference, serving and deleting the file.
//
//   auto ref = co_await common::OffPool([&] { return d.recordingFile("cam1", start); });
//   if (ref.status != 0) co_await writeError(ctx, ref.status, *ref.err);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/dashboard/rec_meta.hpp"

namespace velm::dashboard {

// A resolved reference: the file, and whether the path still records into
// it. On failure `status` is the HTTP status and `err` says why.
struct recordingFileRef {
  std::string file;
  bool live = false;
  int status = 0;
  std::optional<common::Error> err;
};

// The download name of a recorded file: the last path element of the path
// name, "_", the start as YYYY-MM-DD_HH-MM-SS in its own zone, and the
// file's extension.
[[nodiscard]] std::string recordingDownloadName(std::string_view path, const recTime& start, std::string_view file);

// A text in double quotes with backslash escapes for quotes, backslashes
// and control characters.
[[nodiscard]] std::string quoteText(std::string_view text);

// Whether an error of finding or opening recordings only says that there is
// nothing there: nothing was recorded, or the file went away meanwhile.
[[nodiscard]] bool nothingThere(const common::Error& err);

}  // namespace velm::dashboard
