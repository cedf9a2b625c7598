// Storage watch: every 2 minutes the dashboard reads the free space of the
// disk that holds the recordings, keeps a history of it and of the
// recordings' total size for the storage page, and, when "recordCleanup" is
// on and free space fell below "recordCleanupMinFreeGB", deletes the oldest
// finished recording files that no kept range or kept session protects.
//
// The listing (`allRecordings`) and the history (`storageState`) are here;
// the loop, the check, the cleanup and GET /api/storage are members of
// `Dashboard` (storage.cpp).
//
//   auto [files, bytes] = allRecordings(*snapshot, now);   // oldest first; bytes per path
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/local_time.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// The period of the storage checks, the spacing and number of the samples,
// and the most files one cleanup deletes.
inline constexpr std::chrono::seconds kStoragePeriod{120};
inline constexpr std::chrono::seconds kStorageSampleEvery{299};
inline constexpr size_t kStorageSamples = 2016;
inline constexpr int kCleanupMaxFiles = 200;

// One finished recording file.
struct recFile {
  std::string path;   // the path's name
  std::string fpath;  // the file
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;  // the next file's start, or now for the last
  int64_t size = 0;
};

// Every recording file of the configured paths, and the bytes per path.
struct recordingsList {
  std::vector<recFile> files;            // finished files, oldest first
  std::map<std::string, int64_t> bytes;  // per path, the file being written included
};

// Lists the segments of every configured path (a path whose folder cannot
// be listed is left out, a file that cannot be stat'ed too). The last file
// of a path that records is being written: it counts in the bytes but is
// not in the list.
[[nodiscard]] recordingsList allRecordings(const conf::Conf& c, std::chrono::system_clock::time_point now);

struct storageSample {
  common::LocalTime Time;
  uint64_t Free = 0;       // free bytes of the recordings' disk
  int64_t Recordings = 0;  // bytes of all recordings

  // {"time","free","recordings"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The history of the storage page: in memory only, oldest first.
class storageState {
 public:
  // Whether a sample is due at `now`: none yet, or the newest is at least
  // kStorageSampleEvery old.
  [[nodiscard]] bool due(std::chrono::system_clock::time_point now);
  // Adds a sample, dropping the oldest beyond kStorageSamples.
  void add(storageSample s);
  [[nodiscard]] std::vector<storageSample> samples();

 private:
  std::mutex mutex_;
  std::vector<storageSample> samples_;
};

}  // namespace velm::dashboard
