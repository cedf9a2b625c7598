#include "internal/confwatcher/conf_watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "common/format.hpp"

namespace velm::confwatcher {
namespace {

using Clock = std::chrono::steady_clock;

// The path with every symbolic link resolved; nothing when it does not
// exist (between a delete and a rename, for example).
std::optional<std::string> Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::chrono::milliseconds Until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

common::Status ConfWatcher::Initialize() {
  struct stat st {};
  if (::stat(FilePath.c_str(), &st) != 0) {
    return common::Fail(common::Sprintf("stat %s: %s", FilePath, common::ErrnoText(errno)));
  }
  auto inner = NewFolderWatcher();
  if (!inner) return common::Fail(inner.error());

  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(FilePath, ec).lexically_normal();
  if (ec) return common::Fail(common::Sprintf("abs %s: %s", FilePath, ec.message()));
  absolute_path_ = absolute.string();

  // The folder, not the file: a save that renames a new file over the old
  // one would end a watch on the file itself.
  if (auto added = (*inner)->Add(absolute.parent_path().string()); !added) return added;
  inner_ = std::move(*inner);
  thread_ = std::thread([this] { Run(); });
  return common::Ok();
}

void ConfWatcher::Close() {
  if (!thread_.joinable()) return;
  inner_->Interrupt();
  thread_.join();
  inner_.reset();
}

bool ConfWatcher::Settle() {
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
  // The file the watched path led to at the last signal ("" while it is
  // missing), and when that signal was given.
  std::string remembered = Resolve(absolute_path_).value_or("");
  std::optional<Clock::time_point> last_signal;
  // A change came within the shortest interval after the last signal: one
  // trailing signal is owed once the interval has passed.
  bool pending = false;

  auto signal = [&]() -> bool {
    if (!Settle()) return false;
    last_signal = Clock::now();
    pending = false;
    const auto target = Resolve(absolute_path_);
    if (!target) {
      remembered.clear();  // gone meanwhile: its re-creation will signal
      return true;
    }
    remembered = *target;
    // A signal still queued stands for this change too: the owner reads the
    // file after taking it.
    (void)signal_.TrySend(Changed{});
    return true;
  };

  while (true) {
    std::optional<std::chrono::milliseconds> timeout;
    if (pending) timeout = Until(*last_signal + kMinSignalInterval);
    auto r = inner_->Wait(timeout);
    if (!r) {
      ReportError(r.error());
      break;
    }
    if (r->Interrupted) break;

    bool now_signal = false;
    for (const FolderEvent& ev : r->Events) {
      const auto target = Resolve(absolute_path_);
      if (!target) {
        remembered.clear();
        continue;
      }
      // The file re-appeared or a link now leads elsewhere; or the file
      // itself was written or created. Other files of the folder, and
      // removals, renames and attribute changes of the file, do not count.
      bool changed = *target != remembered;
      if (!changed && (ev.Ops & (OpWrite | OpCreate)) != 0) changed = Resolve(ev.Path) == target;
      if (!changed) continue;
      if (last_signal && Clock::now() - *last_signal < kMinSignalInterval) {
        pending = true;
        continue;
      }
      now_signal = true;
      break;  // the rest of the batch happened before the signal: covered
    }
    if (!now_signal && pending && Clock::now() >= *last_signal + kMinSignalInterval) {
      if (Resolve(absolute_path_)) {
        now_signal = true;
      } else {
        pending = false;
        remembered.clear();
      }
    }
    if (now_signal && !signal()) break;
  }

  signal_.Close();
}

}  // namespace velm::confwatcher
