// The self-updater: keeps the program current from an update folder,
// running only files its publisher signed.
//
//   selfupdate::Updater u(runtime);
//   u.URL = "https://updates.example/";   // "latest.json" and the files live here
//   u.Current = "v1.2.3";
//   u.Exe = "/opt/velmlive/velmlive";
//   u.PublicKey = key;                     // the publisher's Ed25519 key
//   u.Log = [&](std::string_view line) { ... };
//   u.Restart = [&] { core.RequestRestartForUpdate(); };
//   u.Interval = 24h;                      // 0: only checks on request
//   u.Initialize();                        // the loop: first check after 10 s
//   ...
//   co_await u.Check();                    // a check now, in the caller's task
//   co_await u.Install();                  // swap and restart, once ready
//   u.Close();
//
// A check fetches "latest.json" and its signature "latest.json.sig",
// verifies them (manifest.hpp), and when the manifest names a newer version
// streams its file into "<exe>.new.part", checks size and SHA-256 and moves
// it to "<exe>.new", where it waits ready for `Install`. `Install` swaps it
// in (swap.hpp) and asks for the restart; the supervisor puts the old
// program back when the new one fails at once.
//
// Failures of a check are values; a repeated failure is logged once. One
// lock guards the state and is never held across network or file work;
// hashing a whole file runs on a thread of its own, never on the runtime's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/selfupdate/manifest.hpp"

namespace velm::httpclient {
class Client;
}  // namespace velm::httpclient

namespace velm::selfupdate {

// The answer of Install when no verified download is ready.
inline constexpr common::ErrorKind ErrNotReady{"no update is ready"};

// What the dashboard shows; JSON() writes the keys in this order.
struct State {
  bool Enabled = false;
  std::string Current;  // the running version without a leading "v"
  std::string Latest;   // the version of the last verified manifest
  std::string Notes;
  std::optional<common::LocalTime> Date;
  bool Checking = false;
  bool Downloading = false;
  bool Ready = false;
  int64_t Size = 0;      // bytes of the running download
  int64_t Received = 0;  // of which received
  std::string Error;     // of the last finished check; empty after a success
  std::optional<common::LocalTime> LastCheck;

  // {"enabled":…,"current":…,"latest":…,"notes":…,"date":…,"checking":…,
  // "downloading":…,"ready":…,"size":…,"received":…,"error":…,
  // "lastCheck":…}; times in RFC 3339, "0001-01-01T00:00:00Z" when unset.
  [[nodiscard]] std::string JSON() const;
};

// The wait before the next automatic check after `failures` failures in a
// row (before counting this one): 1, 2, 4 … 32 minutes, then an hour.
[[nodiscard]] std::chrono::nanoseconds Backoff(int failures);

class Updater {
 public:
  // Set before Initialize and not changed afterwards (Interval through
  // SetInterval).
  std::string URL;      // the update folder, ending with "/"
  std::string Current;  // the running version, "v" allowed
  std::string Exe;      // the running program's full path
  selfupdate::PublicKey PublicKey{};
  std::function<void(std::string_view line)> Log;  // called without the lock
  std::function<void()> Restart;                   // called without the lock
  std::chrono::nanoseconds Interval{0};            // 0 or less: checks on request only
  // The waits of the loop and the time of the state; the system's clocks
  // unless a test gives its own.
  common::Clock* Time = nullptr;
  common::WallClock* Wall = nullptr;

  explicit Updater(common::Runtime& runtime);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Marks the state enabled and starts the loop. Cannot fail.
  void Initialize();
  // Ends the loop, aborts a running check or download (its part file goes)
  // and waits until they have ended. From a thread outside the pool; any
  // number of times.
  void Close();

  // A new interval; the loop starts its wait anew when it changed.
  void SetInterval(std::chrono::nanoseconds interval);

  [[nodiscard]] selfupdate::State State() const;

  // One check now, in the caller's task; fails at once with "a check is
  // already running" while another runs, else with the check's error.
  common::Task<common::Status> Check();

  // Swaps in the ready download and calls Restart. ErrNotReady unless a
  // verified download is ready and no check runs; else Swap's errors.
  common::Task<common::Status> Install();

 private:
  common::Task<void> Loop();
  common::Task<void> WaitWake();
  // A check's outcome, set once: by the check's task, or by the updater's
  // end when that comes first.
  struct CheckJob {
    bool claimed = false;  // the outcome is being set
    bool done = false;
    common::Status result;
  };
  void Complete(CheckJob& job, common::Status result);
  bool Closing();
  common::Task<void> RemoveOldLater();
  common::Task<common::Status> CheckProper();
  common::Task<common::Status> Download(const Manifest& m);
  common::Task<common::Result<std::string>> Fetch(const std::string& name, size_t limit);
  void Finish(const common::Status& result);
  void Say(std::string_view line) const;
  common::Clock& clock() const { return Time != nullptr ? *Time : common::SteadyClock(); }
  common::WallClock& wall() const { return Wall != nullptr ? *Wall : common::SystemClock(); }

  common::Runtime& runtime_;
  std::unique_ptr<httpclient::Client> client_;
  // Checks that end, and the updater's end (after which checks fail with
  // "context canceled"); guarded by the list's lock.
  common::WaiterList events_;
  bool closing_ = false;
  // Hashing threads still running.
  common::WaitGroup threads_;

  mutable std::mutex mutex_;
  selfupdate::State state_;
  std::optional<Manifest> ready_;
  bool busy_ = false;
  std::chrono::nanoseconds interval_{0};
  // The loop's wake-up queue of one entry.
  common::WaiterList wakes_;
  bool wake_pending_ = false;

  common::Actor actor_;  // last: closed before the rest goes
};

}  // namespace velm::selfupdate
