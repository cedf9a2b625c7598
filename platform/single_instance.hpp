// One running copy of the program per user, and the way a second start asks
// the running one to show itself.
//
//   auto lock = platform::SingleInstance::Acquire("VELMLive");
//   if (!lock) ...                       // the folder or the file failed
//   if (!*lock) {                        // another copy holds it
//     platform::SingleInstance::RequestShow("VELMLive");
//     return 0;
//   }
//
// The lock is an flock on "<name>.lock" in the user's runtime folder
// ($XDG_RUNTIME_DIR, else a private folder of the user in the temporary
// folder), held as long as the object lives and never inherited by a child
// program. Show requests are datagrams on the Unix socket "<name>.show"
// beside it, which the server child listens to (`ShowRequests`).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"

namespace velm::platform {

// $XDG_RUNTIME_DIR when it is set and absolute; otherwise
// "<tmp>/velmlive-<uid>", created with mode 0700 and refused when it belongs
// to another user or others may write to it.
[[nodiscard]] common::Result<std::string> UserRuntimeFolder();

class SingleInstance {
 public:
  // The lock of `name`, or nullptr when another process holds it.
  [[nodiscard]] static common::Result<std::unique_ptr<SingleInstance>> Acquire(std::string_view name);

  // Asks the copy that listens on `name` to show itself; false when no copy
  // listens.
  static bool RequestShow(std::string_view name);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  explicit SingleInstance(int fd) : fd_(fd) {}
  int fd_;
};

// The listening side of show requests: `show` runs on a thread of its own
// for each request; requests that arrive together count once.
class ShowRequests {
 public:
  // nullptr when the socket cannot be made: the copy then ignores show
  // requests.
  [[nodiscard]] static std::unique_ptr<ShowRequests> Listen(std::string_view name, std::function<void()> show);

  ~ShowRequests();
  ShowRequests(const ShowRequests&) = delete;
  ShowRequests& operator=(const ShowRequests&) = delete;

 private:
  ShowRequests(int fd, std::string path, std::function<void()> show);
  void Run();

  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::function<void()> show_;
  std::thread thread_;
};

}  // namespace velm::platform
