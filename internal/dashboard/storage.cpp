#include "internal/dashboard/storage.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/thumbs.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/disk.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;
namespace fs = std::filesystem;

namespace {

// "Mar 5 14:07" in local time.
std::string shortTime(std::chrono::system_clock::time_point t) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto f = common::LocalTime::In(t).Fields();
  return common::Sprintf("%s %d %02d:%02d", kMonths[(f.Month + 11) % 12], f.Day, f.Hour, f.Minute);
}

// The bytes of every regular file under a folder; what cannot be read is
// passed over.
int64_t folderBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    const auto size = it->file_size(e);
    if (!e) n += static_cast<int64_t>(size);
  }
  return n;
}

}  // namespace

recordingsList allRecordings(const conf::Conf& c, std::chrono::system_clock::time_point now) {
  recordingsList out;
  for (const auto& sp : configuredPaths(c)) {
    const auto pc = c.Paths.find(sp.Name);
    if (pc == c.Paths.end()) continue;
    auto segs = recordstore::FindSegments(pc->second, sp.Name, std::nullopt, std::nullopt);
    if (!segs) continue;
    // The files that exist, with their sizes.
    std::vector<std::pair<const recordstore::Segment*, int64_t>> found;
    found.reserve(segs->size());
    int64_t& total = out.bytes[sp.Name];
    for (const auto& s : *segs) {
      std::error_code ec;
      const auto size = fs::file_size(s.Fpath, ec);
      if (ec) continue;
      total += static_cast<int64_t>(size);
      found.emplace_back(&s, static_cast<int64_t>(size));
    }
    // The newest file of a path that records is being written.
    const size_t finished = pc->second.Record && !found.empty() ? found.size() - 1 : found.size();
    for (size_t i = 0; i < finished; ++i) {
      const auto* s = found[i].first;
      const auto end = i + 1 < found.size() ? found[i + 1].first->Start.Time : now;
      out.files.push_back({sp.Name, s->Fpath, s->Start.Time, end, found[i].second});
    }
  }
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const recFile& a, const recFile& b) { return a.start < b.start; });
  return out;
}

defs::JSON storageSample::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["time"] = Time.RFC3339Nano();
  j["free"] = Free;
  j["recordings"] = Recordings;
  return j;
}

bool storageState::due(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  return samples_.empty() || now - samples_.back().Time.Time >= kStorageSampleEvery;
}

void storageState::add(storageSample s) {
  std::lock_guard lock(mutex_);
  samples_.push_back(std::move(s));
  if (samples_.size() > kStorageSamples) {
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(samples_.size() - kStorageSamples));
  }
}

std::vector<storageSample> storageState::samples() {
  std::lock_guard lock(mutex_);
  return samples_;
}

// ---- the dashboard's side ----

common::Result<diskUsage> Dashboard::diskSpace(const std::string& folder) {
  if (DiskSpace) return DiskSpace(folder);
  auto d = platform::DiskSpace(folder);
  if (!d) return tl::unexpected(d.error());
  return diskUsage{d->Free, d->Total};
}

common::Task<void> Dashboard::runStorage() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, recClock());
  common::SteadyTime next = recClock().Now();
  while (!closing_->IsSet()) {
    co_await common::OffPool([this] { storageCheck(); });
    next = common::NextTick(next, kStoragePeriod, recClock().Now());
    ticker.ResetAt(next);
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    if (which.index() != 0) break;
  }
}

void Dashboard::storageCheck() {
  const auto c = Parent->APIConfigSnapshot();
  if (!c) return;
  const std::string dir = recordingsDir(*c);
  const auto disk = diskSpace(dir);
  if (!disk) return;
  uint64_t free = disk->free;
  if (c->RecordCleanup) {
    const auto limit = static_cast<uint64_t>(c->RecordCleanupMinFreeGB * static_cast<double>(uint64_t{1} << 30));
    if (free < limit) free = cleanup(*c, dir, limit, free);
  }
  pruneRecMetaNow(*c);
  // The listing for a sample runs without the storage lock, which the page
  // takes: only this loop adds samples.
  const auto now = wall().WallNow();
  if (!storage_.due(now)) return;
  int64_t total = 0;
  for (const auto& [name, bytes] : allRecordings(*c, now).bytes) total += bytes;
  storage_.add({common::LocalTime::In(now), free, total});
}

uint64_t Dashboard::cleanup(const conf::Conf& c, const std::string& dir, uint64_t limit, uint64_t free) {
  const auto now = wall().WallNow();
  const auto list = allRecordings(c, now);
  auto [meta, ok] = recMetaViewOK();
  if (!ok) return free;

  int count = 0;
  int64_t freed = 0;
  std::chrono::system_clock::time_point first{}, last{};
  for (const auto& f : list.files) {
    if (free >= limit || count >= kCleanupMaxFiles) break;
    if (!meta.recKeptBy(f.path, f.start, f.end, now).empty()) continue;
    std::error_code ec;
    if (!fs::remove(f.fpath, ec) || ec) continue;
    freed += f.size;
    if (count == 0) first = f.start;
    last = f.start;
    ++count;
    if (const auto d = diskSpace(dir)) free = d->free;
  }
  if (count > 0) {
    thumbs.clear();
    const std::string msg =
        common::Sprintf("disk almost full: %d old recording files deleted (%s, from %s to %s), %s free now", count,
                        humanBytes(freed), shortTime(first), shortTime(last), humanBytes(static_cast<int64_t>(free)));
    Log(logger::Level::Warn, "%s", msg);
    events_.Add(logger::Level::Warn, msg);
  } else if (free < limit) {
    events_.Add(logger::Level::Error,
                common::Sprintf("disk almost full (%s free) and no old recording can be deleted (the others are "
                                "kept or being recorded)",
                                humanBytes(static_cast<int64_t>(free))));
  }
  return free;
}

void Dashboard::routesStorage(httpp::RouterGroup& g) { route(g, "GET", "/storage", &Dashboard::onStorage); }

common::Task<void> Dashboard::onStorage(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  defs::JSON out = co_await common::OffPool([&] {
    defs::JSON j = defs::JSON::object();
    const std::string dir = c ? recordingsDir(*c) : std::string(".");
    const auto disk = diskSpace(dir);
    defs::JSON paths = defs::JSON::object();
    if (c) {
      for (const auto& [name, bytes] : allRecordings(*c, wall().WallNow()).bytes) paths[name] = bytes;
    }
    defs::JSON samples = defs::JSON::array();
    for (const auto& s : storage_.samples()) samples.push_back(s.MarshalJSON());
    j["dir"] = dir;
    j["free"] = disk ? disk->free : 0;
    j["total"] = disk ? disk->total : 0;
    j["paths"] = std::move(paths);
    j["clips"] = folderBytes(clipsDir());
    j["samples"] = std::move(samples);
    j["cleanup"] = c ? c->RecordCleanup : false;
    j["cleanupMinFreeGB"] = c ? c->RecordCleanupMinFreeGB : 0.0;
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
