/*
 * Numbers close requests, wakes the tasks waiting for one, and hands answers to a replaceable
 * handler; mu_ guards the state and the waiter list does the waking.
 */
#include "internal/appui/appui.hpp"

namespace velm::appui {

void Bridge::SetTray(bool tray) {
  std::lock_guard lock(mu_);
  tray_ = tray;
}

std::pair<int64_t, bool> Bridge::Current() {
  std::lock_guard lock(mu_);
  return {seq_, tray_};
}

void Bridge::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

int64_t Bridge::RequestClose() {
  int64_t seq = 0;
  changed_.Update([&] {
    std::lock_guard lock(mu_);
    seq = ++seq_;
  });
  return seq;
}

common::Task<int64_t> Bridge::WaitRequest(int64_t after) {
  int64_t seen = after;
  // The condition runs under the list's lock, where seq_ cannot change.
  if (!co_await changed_.TryWaitUntil([&] {
        seen = seq_;
        return seen > after;
      })) {
    co_return after;
  }
  co_return seen;
}

void Bridge::Choose(int64_t seq, std::string answer) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Copied so that the call below keeps its target if SetHandler replaces the handler meanwhile.
    handler = handler_;
  }
  if (handler) handler(seq, std::move(answer));
}

size_t Bridge::Waiting() { return changed_.Size(); }

Bridge& Process() {
  // Built at the first call; threads that arrive during the construction wait for it.
  static Bridge bridge;
  return bridge;
}

}  // namespace velm::appui
