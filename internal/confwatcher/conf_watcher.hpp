// Tells the owner that one file has changed on disk, so that it can read the
// file again (the core with its configuration file, the certificate loader
// with its certificate and key).
//
// Editors and the dashboard save by writing a new file and renaming it over
// the old one, or by truncating and writing in several steps; so the watcher
// follows the file's folder rather than the file, resolves symbolic links
// (a link retargeted to another file is a change), waits a little before it
// signals so that a writer can finish, and turns a burst of events into one
// signal:
//
//   confwatcher::ConfWatcher w(runtime);
//   w.FilePath = "velmlive.yml";
//   if (auto st = w.Initialize(); !st) ...   // the file must exist
//   while (co_await w.Watch().Receive()) reload();   // nothing: it stopped
//   w.Close();
//
// Signals are at least 1 s apart. A change within that second after a signal
// is not lost: it gives one trailing signal when the second has passed. A
// signal that the owner has not yet taken stands for every change up to the
// moment it takes it, so the channel holds at most one.
//
// A thread of the watcher reads the folder's events and waits for the writer
// to finish (a short wait in real time: the writer's own pace); a task on the
// runtime keeps the one-second window on the watcher's clock (a ManualClock
// in tests).
//
// The watch ends on Close, or when the folder watcher fails (events lost,
// folder removed): then `OnError` gets the reason, the channel is closed and
// nothing more is reported; a closed channel is not a change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "platform/folder_watcher.hpp"

namespace velm::confwatcher {

// A change of the watched file.
struct Changed {};

// The shortest time between two signals, and the wait before each signal.
inline constexpr std::chrono::milliseconds kMinSignalInterval{1000};
inline constexpr std::chrono::milliseconds kSettleDelay{10};

class ConfWatcher {
 public:
  // The clock must outlive the watcher.
  explicit ConfWatcher(common::Runtime& runtime, common::Clock& clock = common::SteadyClock())
      : clock_(clock), actor_(runtime) {}
  ~ConfWatcher() { Close(); }
  ConfWatcher(const ConfWatcher&) = delete;
  ConfWatcher& operator=(const ConfWatcher&) = delete;

  // The file to watch; set before Initialize.
  std::string FilePath;
  // Receives the error that ended the watch (optional; any thread).
  std::function<void(std::string_view)> OnError;

  // Starts watching. Fails with the file system's error when the file's
  // status cannot be read ("stat <path>: no such file or directory"), or
  // when the folder cannot be watched; nothing then stays open.
  [[nodiscard]] common::Status Initialize();

  // The signals; closed once the watch has ended.
  common::Channel<Changed>& Watch() { return signal_; }

  // Ends the watch and waits for its thread and task. Idempotent; not on a
  // pool thread.
  void Close();

 private:
  // The thread: folder events to settled changes of the file.
  void Run();
  // Waits for a writer to finish and takes what it caused; false: stop.
  bool Settle();
  void ReportError(const common::Error& err);
  // The task: settled changes to signals at least a second apart.
  common::Task<void> Window();

  common::Clock& clock_;
  std::unique_ptr<platform::FolderWatcher> inner_;
  std::string absolute_path_;
  common::Channel<Changed> changes_{1};  // from the thread; closed when it ends
  common::Channel<Changed> signal_{1};
  std::thread thread_;
  common::Actor actor_;
};

}  // namespace velm::confwatcher
