#include "internal/confwatcher/conf_watcher.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "platform/file.hpp"

namespace velm::confwatcher {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

common::Status ConfWatcher::Initialize() {
  if (auto st = platform::Stat(FilePath); !st) return st;
  auto inner = platform::NewFolderWatcher();
  if (!inner) return common::Fail(inner.error());

  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(FilePath, ec).lexically_normal();
  if (ec) return common::Fail(common::Sprintf("abs %s: %s", FilePath, ec.message()));
  absolute_path_ = absolute.string();

  // The folder, not the file: a save that renames a new file over the old
  // one would end a watch on the file itself.
  if (auto added = (*inner)->Add(absolute.parent_path().string()); !added) return added;
  inner_ = std::move(*inner);
  actor_.Spawn([this]() -> common::Task<> { co_await Window(); });
  thread_ = std::thread([this] { Run(); });
  return common::Ok();
}

void ConfWatcher::Close() {
  if (thread_.joinable()) {
    inner_->Interrupt();
    thread_.join();
    inner_.reset();
  }
  actor_.Close();
  signal_.Close();
}

bool ConfWatcher::Settle() {
  // The writer's pace, in real time.
  const Clock::time_point deadline = Clock::now() + kSettleDelay;
  while (true) {
    const auto left = Until(deadline);
    // Events of the writer's last steps are taken (and so covered by the
    // signal); the final pass only takes what is already queued.
    auto r = inner_->Wait(left);
    if (!r) {
      ReportError(r.error());
      return false;
    }
    if (r->Interrupted) return false;
    if (left.count() == 0) return true;
  }
}

void ConfWatcher::ReportError(const common::Error& err) {
  if (OnError) OnError(err.Message());
}

void ConfWatcher::Run() {
  // The file the watched path led to at the last change ("" while it is
  // missing).
  std::string remembered = platform::RealPath(absolute_path_).value_or("");

  while (true) {
    auto r = inner_->Wait(std::nullopt);
    if (!r) {
      ReportError(r.error());
      break;
    }
    if (r->Interrupted) break;

    bool changed = false;
    for (const platform::FolderEvent& ev : r->Events) {
      const auto target = platform::RealPath(absolute_path_);
      if (!target) {
        remembered.clear();
        continue;
      }
      // The file re-appeared or a link now leads elsewhere; or the file
      // itself was written or created. Other files of the folder, and
      // removals, renames and attribute changes of the file, do not count.
      changed = *target != remembered;
      if (!changed && (ev.Ops & (platform::OpWrite | platform::OpCreate)) != 0) {
        changed = platform::RealPath(ev.Path) == target;
      }
      if (changed) break;  // the rest of the batch is covered by the settling
    }
    if (!changed) continue;
    if (!Settle()) break;
    const auto target = platform::RealPath(absolute_path_);
    if (!target) {
      remembered.clear();  // gone meanwhile: its re-creation will count
      continue;
    }
    remembered = *target;
    // A change still queued stands for this one too.
    (void)changes_.TrySend(Changed{});
  }
  changes_.Close();
}

common::Task<void> ConfWatcher::Window() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer trailing(co_await common::asio::this_coro::executor, clock_);
  std::optional<common::SteadyTime> last_signal;
  // A change came within the shortest interval after the last signal: one
  // trailing signal is owed once the interval has passed.
  bool pending = false;

  auto signal = [&] {
    last_signal = clock_.Now();
    pending = false;
    // A signal still queued stands for this change too: the owner reads the
    // file after taking it.
    (void)signal_.TrySend(Changed{});
  };

  while (true) {
    auto r = co_await (changes_.Receive() || trailing.Wait());
    if (r.index() == 1) {
      // The trailing signal, unless the file is gone (its re-creation will
      // signal).
      if (platform::Exists(absolute_path_)) {
        signal();
      } else {
        pending = false;
      }
      continue;
    }
    if (!std::get<0>(r)) break;  // the thread ended
    if (last_signal && clock_.Now() - *last_signal < kMinSignalInterval) {
      if (!pending) {
        pending = true;
        trailing.ResetAt(*last_signal + kMinSignalInterval);
      }
      continue;
    }
    signal();
  }
  signal_.Close();
}

}  // namespace velm::confwatcher
