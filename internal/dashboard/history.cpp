// The daily history: the minute loop, the 03:00 cleanup and
// GET /api/history.
#include "internal/dashboard/history.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/overview.hpp"
#include "internal/defs/path.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

using namespace std::chrono_literals;

// Sets both the time between samples and the span that each average covers, as runHistory passes
// the measured time since its last sample.
constexpr auto kHistoryInterval = 60s;
// 120 days, compared with the age of the local midnight in a file's name and not with the file's
// modification time.
constexpr auto kHistoryKeep = std::chrono::hours(24 * 120);
constexpr std::string_view kMeterUserAgent = "VELM Live-meter";
constexpr std::string_view kDayFileSuffix = ".jsonl";

// The instant of a local date's midnight, for the names of day files.
std::optional<std::chrono::system_clock::time_point> localMidnight(std::string_view date) {
  // The form check comes first because num reads fixed positions without a bounds check:
  // "2025-01-05" gives 2025, 1 and 5. A text such as "0000-99-99" passes it and is turned away by
  // ymd.ok() below.
  if (!isHistoryDate(date)) return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (date[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::system_clock::time_point utc = std::chrono::sys_days(ymd);
  // The zone's offset at about that time.
  const auto offset = std::chrono::seconds(common::LocalTime::In(utc).Offset);
  // utc is the date's midnight as if the zone were UTC, so the offset has to come off: with an
  // offset of 7200 s, local midnight is 22:00 UTC of the day before.
  return utc - offset;
}

// The result is a view into the caller's string, which must outlive it. A name without the suffix
// comes back whole, so an entry named just "2025-01-04" counts as a day too.
std::string_view dropSuffix(std::string_view name) {
  if (name.ends_with(kDayFileSuffix)) name.remove_suffix(kDayFileSuffix.size());
  return name;
}

// Creates the folder and its parents, 0755.
bool makeFolders(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    // create_directory returns true just for a folder it made, so folders that were there before
    // keep their permissions. Setting the mode afterwards makes it independent of the process
    // umask. Errors on the way are passed over; the final is_directory decides.
    if (std::filesystem::create_directory(at, ec)) {
      std::filesystem::permissions(at, std::filesystem::perms(0755), ec);
    }
  }
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace

std::string historyDirOf(std::string_view confPath) {
  return (std::filesystem::path(confPath).parent_path() / "history").string();
}

std::string Dashboard::historyDir() const { return historyDirOf(ConfPath); }

// Runs until closing_ is set. The byte counters of the last sample live in this coroutine's frame
// and go to historySample by reference; each sample is awaited before the next begins, so two of
// them cannot work on the map at once.
common::Task<void> Dashboard::runHistory() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, loopClock());
  std::map<std::string, uint64_t, std::less<>> prevBytes;
  common::SteadyTime last = loopClock().Now();
  common::SteadyTime next = last;
  while (!closing_->IsSet()) {
    next = common::NextTick(next, kHistoryInterval, loopClock().Now());
    ticker.ResetAt(next);
    // Finishes with whichever wait ends first. Index 0 is the ticker; the other index means
    // closing, and the loop ends without a last partial sample.
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    if (which.index() != 0) break;
    // Rates use the steady clock, so a change of the wall clock cannot distort them; wall time
    // just stamps the sample. The instant is taken before the await, so time spent sampling counts
    // towards the next interval.
    const common::SteadyTime now = loopClock().Now();
    co_await historySample(common::LocalTime::In(wall().WallNow()), now - last, prevBytes);
    last = now;
  }
}

// Turns the growth of each path's byte counter since the last call into a rate, adds the peak and
// SRT figures from health_ and the viewer count, and appends one line per live path to the day's
// file.
common::Task<void> Dashboard::historySample(common::LocalTime now, std::chrono::nanoseconds elapsed,
                                            std::map<std::string, uint64_t, std::less<>>& prevBytes) {
  if (PathManager == nullptr) co_return;
  auto list = co_await PathManager->APIPathsList();
  if (!list) co_return;
  auto viewers = co_await Parent->DashboardViewers();
  // The meter's own connections go before grouping, so that watching the levels does not count as
  // an audience. After that each group adds one to its path, however many connections it holds.
  std::erase_if(viewers, [](const core::Viewer& v) { return v.UserAgent == kMeterUserAgent; });
  std::map<std::string, int64_t, std::less<>> viewerCounts;
  for (const auto& g : groupViewers(viewers)) viewerCounts[g.Path] += 1;

  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::set<std::string, std::less<>> seen;
  std::vector<dashboard::historySample> samples;
  for (const auto& p : list->Items) {
    if (p.Name.starts_with("call/") || p.Name == "multiview") continue;
    seen.insert(p.Name);
    std::optional<uint64_t> before;
    if (const auto it = prevBytes.find(p.Name); it != prevBytes.end()) before = it->second;
    // The counter is stored before the checks below, so an offline path also has a starting value
    // and can be written at the first sample after it comes online.
    prevBytes[p.Name] = p.InboundBytes;
    // A path seen for the first time has no difference to take. A counter that went backwards has
    // restarted, and the unsigned subtraction below would wrap to a huge rate.
    if (!(p.Online && p.Available) || !before || p.InboundBytes < *before || seconds <= 0) continue;

    dashboard::historySample s;
    s.T = std::chrono::duration_cast<std::chrono::seconds>(now.Time.time_since_epoch()).count();
    s.P = p.Name;
    // Bytes to kbit/s: 7,500,000 bytes in 60 s are 8 * 7,500,000 / 60 / 1000 = 1000.
    s.K = std::round(8.0 * static_cast<double>(p.InboundBytes - *before) / seconds / 1000);
    // The peak starts at the average, so it cannot be lower than K even when health_ has no
    // figures for the path.
    s.M = s.K;
    if (const auto v = viewerCounts.find(p.Name); v != viewerCounts.end()) s.V = v->second;
    {
      // The lock covers just the reading of the feed's figures and is released before the file is
      // written; there is no co_await inside the block.
      std::lock_guard lock(health_.mutex);
      if (const auto f = health_.feeds.find(p.Name); f != health_.feeds.end()) {
        for (const auto& h : f->second.History) {
          if (now.Time - h.Time.Time <= elapsed) s.M = std::max(s.M, h.Kbps);
        }
        if (f->second.SRT) {
          s.L = std::round(f->second.LossPct * 10) / 10;
          s.R = std::round(f->second.RTT);
        }
      }
    }
    samples.push_back(std::move(s));
  }
  // Forgets paths that left the list. One that returns later starts with a new counter instead of
  // being measured against an old one.
  std::erase_if(prevBytes, [&](const auto& kv) { return !seen.contains(kv.first); });

  if (!samples.empty()) {
    // Failures drop the minute silently.
    const std::filesystem::path dir = historyDir();
    if (makeFolders(dir)) {
      const std::string file = (dir / (historyDate(now) + std::string(kDayFileSuffix))).string();
      if (auto f = platform::File::OpenAppend(file)) {
        std::string text;
        for (const auto& s : samples) {
          s.AppendJSON(text);
          text += '\n';
        }
        (void)f->WriteAll(text);
      }
    }
    const auto c = now.Fields();
    if (c.Hour == 3 && c.Minute == 0) historyCleanup(now);
  }
}

void Dashboard::historyCleanup(common::LocalTime now) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(historyDir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto day = localMidnight(dropSuffix(name));
    if (!day) continue;
    if (now.Time - *day > kHistoryKeep) {
      // A separate error code, because ec controls the loop: an entry that cannot be removed must
      // not end the walk over the others.
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

common::Task<void> Dashboard::onHistory(Context& ctx) {
  std::string day;
  // Keeps an absent date apart from an empty one: without the parameter the answer is for today,
  // while "?date=" fails the form check and gets a 400.
  std::optional<std::string> asked;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) asked = common::QueryValue(*q, "date");
  day = asked ? *asked : historyDate(common::LocalTime::In(wall().WallNow()));
  // What passes holds just digits and dashes, so the file name built from it below cannot lead out
  // of the history folder.
  if (!isHistoryDate(day)) {
    co_await writeError(ctx, 400, common::Error("invalid date"));
    co_return;
  }

  const std::filesystem::path dir = historyDir();
  std::vector<std::string> days;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string_view d = dropSuffix(name);
    if (isHistoryDate(d)) days.emplace_back(d);
  }
  // Sorting through reverse iterators puts the newest day first. Text order equals date order
  // because the form is zero-padded and of fixed width.
  std::sort(days.rbegin(), days.rend());

  std::vector<std::string> names;
  const std::string paths = historyPathsJSON((dir / (day + std::string(kDayFileSuffix))).string(), &names);

  const auto c = Parent->APIConfigSnapshot();
  std::string out = "{\"date\":";
  appendHistoryText(out, day);
  out += ",\"days\":[";
  for (size_t i = 0; i < days.size(); ++i) {
    if (i > 0) out += ',';
    appendHistoryText(out, days[i]);
  }
  out += "],\"labels\":{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    appendHistoryText(out, names[i]);
    out += ':';
    std::string_view label = names[i];
    // Without a configuration, an entry for the path or a label in it, the path name itself is the
    // label.
    if (c) {
      if (const auto p = c->Paths.find(names[i]); p != c->Paths.end() && !p->second.Label.empty()) {
        label = p->second.Label;
      }
    }
    appendHistoryText(out, label);
  }
  out += "},\"paths\":";
  out += paths;
  out += '}';
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", out);
}

}  // namespace velm::dashboard
