// Small helpers the recordings library's pages share: identifiers, its
// folders, where a recorded file ends, download names and headers, byte
// counts as people read them. None keeps state or takes a dashboard lock.
//
//   randomHex(6);                                  // "3f9a0c11d2e4"
//   recordingsDir(*snapshot);                      // "/srv/velm/recordings"
//   contentDisposition(zipName(title) + ".zip");   // a download's header value
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm::conf {
struct Conf;
struct Path;
}  // namespace velm::conf

namespace velm::recordstore {
struct Segment;
}  // namespace velm::recordstore

namespace velm::dashboard {

// `n` bytes of the secure random source as 2n lower-case hexadecimal
// characters.
[[nodiscard]] std::string randomHex(size_t n);

// The recordings folder: the folder of the first configured path (by name)
// whose "recordPath" has a non-empty part before its first "%", made
// absolute; "." when none has.
[[nodiscard]] std::string recordingsDir(const conf::Conf& c);

// Where file `i` of a path's files (in start order) ends: the next file's
// start, or `now` for the last file of a recording path, else the file's
// own start; a modification time between the start and the next file's
// start is better (except for the last file while recording); never beyond
// the start plus the path's "recordSegmentDuration".
[[nodiscard]] std::chrono::system_clock::time_point estimatedSegmentEnd(const conf::Path& pc,
                                                                        const std::vector<recordstore::Segment>& files,
                                                                        size_t i, bool recording,
                                                                        std::chrono::system_clock::time_point now);

// A text made safe as a file name: outer white space, characters below
// U+0020 and < > : " / \ | ? * become "_", then outer dots and blanks go.
[[nodiscard]] std::string zipName(std::string_view text);

// The Content-Disposition value of a download named `name`: a plain ASCII
// fallback and the UTF-8 name percent-encoded (RFC 6266, RFC 5987).
[[nodiscard]] std::string contentDisposition(std::string_view name);

// "1.5 GB", "12 MB", "3 KB" in units of 1024; "" for 0 or less.
[[nodiscard]] std::string humanBytes(int64_t n);

}  // namespace velm::dashboard
