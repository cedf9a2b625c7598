// The platform's notification of changes inside a folder.
//
// A `FolderWatcher` reports what happens to the entries of the folders added
// to it: an entry created (or renamed into the folder), written, removed,
// renamed away, or changed in its attributes. Its owner waits for events on
// one thread with `Wait`; another thread ends that wait with `Interrupt`.
//
//   auto w = NewFolderWatcher();           // inotify on Linux
//   if (auto st = (*w)->Add("/etc/velm"); !st) return st;
//   while (true) {
//     auto r = (*w)->Wait(std::nullopt);   // an error is final
//     if (!r || r->Interrupted) break;
//     for (const FolderEvent& e : r->Events) ...
//   }
//
// An implementation for Windows (the change notifications of a directory
// handle) goes behind the same interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velm::platform {

// What happened to an entry; an event may carry several.
enum FolderOp : uint32_t {
  OpCreate = 1 << 0,  // created, or renamed into the folder
  OpWrite = 1 << 1,
  OpRemove = 1 << 2,
  OpRename = 1 << 3,  // renamed away
  OpChmod = 1 << 4,   // attributes changed
};

struct FolderEvent {
  std::string Path;  // the added folder, "/" and the entry's name
  uint32_t Ops = 0;  // FolderOp bits
};

struct FolderWait {
  std::vector<FolderEvent> Events;  // every event that was queued, in order
  bool Interrupted = false;         // Interrupt was called
};

class FolderWatcher {
 public:
  virtual ~FolderWatcher() = default;

  // Starts watching the entries of a folder; fails with the system's error.
  [[nodiscard]] virtual common::Status Add(const std::string& folder) = 0;

  // Waits until events are queued, the timeout passes (no timeout: as long
  // as it takes; zero: only what is already queued) or Interrupt is called,
  // and returns the queued events. An error (events lost because the queue
  // overflowed, a watched folder gone, a failed read) is final: the watcher
  // reports nothing more.
  [[nodiscard]] virtual common::Result<FolderWait> Wait(std::optional<std::chrono::milliseconds> timeout) = 0;

  // Any thread: the current and every later Wait return Interrupted.
  virtual void Interrupt() = 0;
};

// The platform's folder watcher; fails with the system's error.
[[nodiscard]] common::Result<std::unique_ptr<FolderWatcher>> NewFolderWatcher();

}  // namespace velm::platform
