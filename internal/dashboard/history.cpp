// The daily history: the line form, the day-file reader, the minute loop,
// the 03:00 cleanup and GET /api/history.
#include "internal/dashboard/history.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/overview.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

using namespace std::chrono_literals;

constexpr auto kHistoryInterval = 60s;
constexpr auto kHistoryKeep = std::chrono::hours(24 * 120);
constexpr size_t kMaxHistoryLine = 64 * 1024;
constexpr std::string_view kMeterUserAgent = "VELM Live-meter";
constexpr std::string_view kDayFileSuffix = ".jsonl";

void appendQuoted(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads a number member: false when the value is neither a number nor null
// (null leaves the field as it is), or not whole where a whole one is due.
bool readNumber(const nlohmann::json& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool readWhole(const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace

std::optional<historySample> decodeHistoryLine(std::string_view line) {
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  historySample s;
  s.L = 0;
  s.R = 0;
  if (j.is_null()) return s;
  if (!j.is_object()) return std::nullopt;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "t") {
      ok = readWhole(v, s.T);
    } else if (key == "p") {
      if (v.is_string()) {
        s.P = v.get<std::string>();
      } else {
        ok = v.is_null();
      }
    } else if (key == "k") {
      ok = readNumber(v, s.K);
    } else if (key == "m") {
      ok = readNumber(v, s.M);
    } else if (key == "l") {
      ok = readNumber(v, s.L);
    } else if (key == "r") {
      ok = readNumber(v, s.R);
    } else if (key == "v") {
      ok = readWhole(v, s.V);
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

namespace {

// The instant of a local date's midnight, for the names of day files.
std::optional<std::chrono::system_clock::time_point> localMidnight(std::string_view date) {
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
  return utc - offset;
}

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
    if (std::filesystem::create_directory(at, ec)) {
      std::filesystem::permissions(at, std::filesystem::perms(0755), ec);
    }
  }
  return std::filesystem::is_directory(dir, ec);
}

}  // namespace

void appendHistoryNumber(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void historySample::AppendJSON(std::string& out) const {
  out += "{\"t\":";
  fmt::format_to(std::back_inserter(out), "{}", T);
  out += ",\"p\":";
  appendQuoted(out, P);
  out += ",\"k\":";
  appendHistoryNumber(out, K);
  out += ",\"m\":";
  appendHistoryNumber(out, M);
  out += ",\"l\":";
  appendHistoryNumber(out, L);
  out += ",\"r\":";
  appendHistoryNumber(out, R);
  out += ",\"v\":";
  fmt::format_to(std::back_inserter(out), "{}", V);
  out += '}';
}

bool isHistoryDate(std::string_view s) {
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

std::string historyDate(const common::LocalTime& t) {
  const auto c = t.Fields();
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

std::string historyPathsJSON(const std::string& file, std::vector<std::string>* names) {
  std::map<std::string, std::string, std::less<>> rows;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f != nullptr) {
    std::string buf;
    std::vector<char> chunk(1 << 20);
    bool done = false;
    auto take = [&](std::string_view line) {
      const auto s = decodeHistoryLine(line);
      if (!s || s->P.empty()) return;
      std::string& out = rows[s->P];
      out += out.empty() ? '[' : ',';
      out += '[';
      appendHistoryNumber(out, static_cast<double>(s->T));
      for (double v : {s->K, s->M, s->L, s->R}) {
        out += ',';
        appendHistoryNumber(out, v);
      }
      out += ',';
      appendHistoryNumber(out, static_cast<double>(s->V));
      out += ']';
    };
    while (!done) {
      const size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
      if (n == 0) break;
      buf.append(chunk.data(), n);
      size_t start = 0;
      while (true) {
        const size_t end = buf.find('\n', start);
        if (end == std::string::npos) break;
        if (end - start > kMaxHistoryLine) {
          done = true;
          break;
        }
        take(std::string_view(buf).substr(start, end - start));
        start = end + 1;
      }
      buf.erase(0, start);
      if (buf.size() > kMaxHistoryLine) done = true;
    }
    if (!done && !buf.empty() && std::ferror(f) == 0) take(buf);
    std::fclose(f);
  }
  std::string out = "{";
  for (auto& [name, list] : rows) {
    if (out.size() > 1) out += ',';
    appendQuoted(out, name);
    out += ':';
    out += list;
    out += ']';
    if (names != nullptr) names->push_back(name);
  }
  out += '}';
  return out;
}

std::string Dashboard::historyDir() const {
  return (std::filesystem::path(ConfPath).parent_path() / "history").string();
}

common::Task<void> Dashboard::runHistory() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, loopClock());
  std::map<std::string, uint64_t, std::less<>> prevBytes;
  common::SteadyTime last = loopClock().Now();
  common::SteadyTime next = last;
  while (!closing_->IsSet()) {
    next = common::NextTick(next, kHistoryInterval, loopClock().Now());
    ticker.ResetAt(next);
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    if (which.index() != 0) break;
    const common::SteadyTime now = loopClock().Now();
    co_await historySample(common::LocalTime::In(wall().WallNow()), now - last, prevBytes);
    last = now;
  }
}

common::Task<void> Dashboard::historySample(common::LocalTime now, std::chrono::nanoseconds elapsed,
                                            std::map<std::string, uint64_t, std::less<>>& prevBytes) {
  auto list = co_await PathManager->APIPathsList();
  if (!list) co_return;
  auto viewers = co_await Parent->DashboardViewers();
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
    prevBytes[p.Name] = p.InboundBytes;
    if (!(p.Online && p.Available) || !before || p.InboundBytes < *before || seconds <= 0) continue;

    dashboard::historySample s;
    s.T = std::chrono::duration_cast<std::chrono::seconds>(now.Time.time_since_epoch()).count();
    s.P = p.Name;
    s.K = std::round(8.0 * static_cast<double>(p.InboundBytes - *before) / seconds / 1000);
    s.M = s.K;
    if (const auto v = viewerCounts.find(p.Name); v != viewerCounts.end()) s.V = v->second;
    {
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
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

common::Task<void> Dashboard::onHistory(Context& ctx) {
  std::string day;
  std::optional<std::string> asked;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) asked = common::QueryValue(*q, "date");
  day = asked ? *asked : historyDate(common::LocalTime::In(wall().WallNow()));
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
  std::sort(days.rbegin(), days.rend());

  std::vector<std::string> names;
  const std::string paths = historyPathsJSON((dir / (day + std::string(kDayFileSuffix))).string(), &names);

  const auto c = Parent->APIConfigSnapshot();
  std::string out = "{\"date\":";
  appendQuoted(out, day);
  out += ",\"days\":[";
  for (size_t i = 0; i < days.size(); ++i) {
    if (i > 0) out += ',';
    appendQuoted(out, days[i]);
  }
  out += "],\"labels\":{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    appendQuoted(out, names[i]);
    out += ':';
    std::string_view label = names[i];
    if (c) {
      if (const auto p = c->Paths.find(names[i]); p != c->Paths.end() && !p->second.Label.empty()) {
        label = p->second.Label;
      }
    }
    appendQuoted(out, label);
  }
  out += "},\"paths\":";
  out += paths;
  out += '}';
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", out);
}

}  // namespace velm::dashboard
