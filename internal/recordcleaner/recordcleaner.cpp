#include "internal/recordcleaner/recordcleaner.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/clock.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::recordcleaner {

namespace {

constexpr std::chrono::nanoseconds maxPeriod = std::chrono::minutes(30);

class systemClock final : public Clock {
 public:
  TimePoint Now() override { return common::SystemClock().WallNow(); }
  common::Task<void> Sleep(std::chrono::nanoseconds d) override {
    common::asio::steady_timer timer(co_await common::asio::this_coro::executor);
    timer.expires_after(d);
    co_await timer.async_wait(common::asio::use_awaitable);
  }
};

// now - after, held within what a time point can hold.
TimePoint minus(TimePoint now, std::chrono::nanoseconds after) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t out = 0;
  if (__builtin_sub_overflow(since, after.count(), &out)) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(out)));
}

// The last time a file was written, or nothing when it cannot be read.
std::optional<TimePoint> modified(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(ns));
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Walks the folders under dir (a folder before its contents, entries in
// byte order), trying to delete each: only an empty one goes. The walk ends
// at the first folder it cannot list, which includes one just deleted, so
// one walk removes at most one folder. True when the walk has ended.
bool removeFirstEmptyDir(const std::string& dir) {
  (void)::rmdir(dir.c_str());
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return true;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = dir + "/" + std::string(name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) subdirs.push_back(child);
  }
  ::closedir(d);
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& child : subdirs) {
    if (removeFirstEmptyDir(child)) return true;
  }
  return false;
}

}  // namespace

Clock& SystemClock() {
  static systemClock clock;
  return clock;
}

std::chrono::nanoseconds Period(const conf::PathMap& path_confs) {
  std::chrono::nanoseconds period = maxPeriod;
  for (const auto& [name, pc] : path_confs) {
    const std::chrono::nanoseconds after = pc.RecordDeleteAfter.Nanoseconds();
    if (after > std::chrono::nanoseconds(0)) period = std::min(period, after / 2);
  }
  return period;
}

void Cleaner::Initialize() {
  path_confs_ = PathConfs;
  actor_.Spawn([this]() -> common::Task<void> { co_await Run(); });
}

void Cleaner::Close() { actor_.Close(); }

common::Task<void> Cleaner::AsyncClose() { co_await actor_.AsyncClose(); }

void Cleaner::TakePathConfs(conf::PathMap path_confs) {
  path_confs_ = std::move(path_confs);
  reloaded_.Update([this] { ++reloads_; });
}

void Cleaner::ReloadPathConfs(conf::PathMap path_confs) {
  auto take = [this, confs = std::move(path_confs)]() mutable { TakePathConfs(std::move(confs)); };
  (void)actor_.CallBlocking(std::move(take));
}

common::Task<void> Cleaner::AsyncReloadPathConfs(conf::PathMap path_confs) {
  auto take = [this, confs = std::move(path_confs)]() mutable { TakePathConfs(std::move(confs)); };
  (void)co_await actor_.Call(std::move(take));
}

common::Task<void> Cleaner::Run() {
  using namespace boost::asio::experimental::awaitable_operators;
  DoRun();
  while (true) {
    const uint64_t seen = reloads_;
    auto reload = reloaded_.WaitUntil([this, seen] { return reloads_ != seen; });
    auto timer = clock().Sleep(Period(path_confs_));
    bool expired = false;
    try {
      expired = (co_await (std::move(reload) || std::move(timer))).index() == 1;
    } catch (const boost::asio::multiple_exceptions& e) {
      // Both waits ended by the cancellation of the task: end as it.
      std::rethrow_exception(e.first_exception());
    }
    if (expired) DoRun();
  }
}

void Cleaner::DoRun() {
  const TimePoint now = clock().Now();
  for (const std::string& name : recordstore::FindAllPathsWithSegments(path_confs_)) ProcessPath(now, name);
}

void Cleaner::ProcessPath(TimePoint now, const std::string& path_name) {
  auto found = conf::FindPathConf(path_confs_, path_name);
  if (!found) return;
  const conf::Path& pc = *found->PathConf;
  // 0 is never; so is a negative value, which would put the threshold in
  // the future and delete everything.
  if (pc.RecordDeleteAfter.Nanoseconds() <= std::chrono::nanoseconds(0)) return;
  if (!DeleteExpiredSegments(now, path_name, pc)) return;
  DeleteEmptyDirs(path_name, pc);
}

bool Cleaner::DeleteExpiredSegments(TimePoint now, const std::string& path_name, const conf::Path& pc) {
  const TimePoint threshold = minus(now, pc.RecordDeleteAfter.Nanoseconds());
  // Every segment, for the ends: a segment ends where the next one starts.
  auto all = recordstore::FindSegments(pc, path_name, std::nullopt, std::nullopt);
  if (!all) return false;

  bool expired = false;
  for (size_t i = 0; i < all->size(); ++i) {
    const recordstore::Segment& seg = (*all)[i];
    if (seg.Start.Time > threshold) break;  // sorted: none of the rest started early enough
    std::optional<TimePoint> end;
    if (i + 1 < all->size()) {
      end = (*all)[i + 1].Start.Time;
    } else {
      end = modified(seg.Fpath);  // the newest: still being written until it stops changing
    }
    if (!end || *end > threshold) continue;
    expired = true;
    if (Keep && Keep(path_name, seg.Start.Time, *end)) continue;
    Log(logger::Level::Debug, "removing %s", seg.Fpath);
    (void)std::remove(seg.Fpath.c_str());
  }
  return expired;
}

void Cleaner::DeleteEmptyDirs(const std::string& path_name, const conf::Path& pc) {
  const std::string root = recordstore::CommonPath(replaceAll(recordstore::RecordPattern(pc), "%path", path_name));
  if (root.empty()) return;
  (void)removeFirstEmptyDir(root);
}

}  // namespace velm::recordcleaner
