// The meeting point of the app window's close guard and the dashboard, which
// live in different tasks of the server: the close guard posts numbered close
// requests and says whether the app has a tray icon; the web app in the
// window learns of a request through the dashboard's long poll and sends the
// operator's answer back, which reaches the close guard's handler.
//
//   appui::Process().SetTray(true);                       // the close guard, once
//   appui::Process().SetHandler([](int64_t seq, std::string answer) { ... });
//   const int64_t seq = appui::Process().RequestClose();  // the close box was clicked
//
//   int64_t seq = co_await bridge.WaitRequest(after);     // the dashboard's poll
//   bridge.Choose(seq, "quit");                           // the operator's answer
//
// The bridge knows nothing of windows or HTTP. Answers are plain texts ("ack",
// "quit", "background", "cancel"), passed through unchanged; whether a number
// is the current request is for the handler to decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "common/sync.hpp"

namespace velm::appui {

class Bridge {
 public:
  // Takes the close request number and the answer.
  using Handler = std::function<void(int64_t seq, std::string answer)>;

  Bridge() = default;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Whether the app runs with a tray icon ("background" is then an answer).
  void SetTray(bool tray);
  // The number of the latest close request (0 before the first) and the
  // tray flag, read together.
  [[nodiscard]] std::pair<int64_t, bool> Current();
  // Replaces the handler of answers.
  void SetHandler(Handler handler);
  // Posts a close request and returns its number (1, 2, ...); wakes every
  // pending WaitRequest at once.
  int64_t RequestClose();
  // A request numbered above `after` as soon as one exists. When the calling
  // task is cancelled first (the poll ended), returns `after`. A request
  // posted between the check and the wait is never missed. From a task on a
  // strand, like every wait of common/sync.hpp.
  common::Task<int64_t> WaitRequest(int64_t after);
  // Hands the answer to the handler, outside the lock (the handler may call
  // back into the bridge); nothing without a handler.
  void Choose(int64_t seq, std::string answer);

  // WaitRequest calls waiting now.
  [[nodiscard]] size_t Waiting();

 private:
  std::mutex mu_;  // guards what follows; never held while waiting or calling the handler
  int64_t seq_ = 0;
  bool tray_ = false;
  Handler handler_;
  // Woken on every request. seq_ is written under both locks (mu_ inside
  // the list's), so a waiter's condition may read it under the list's alone.
  common::WaiterList changed_;
};

// The bridge of this process, for its whole life.
[[nodiscard]] Bridge& Process();

}  // namespace velm::appui
