#include "internal/dashboard/rec_services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/rec_helpers.hpp"

namespace velm::dashboard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string newServiceName(recTimePoint t) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = common::LocalTime::In(t);
  const auto f = local.Fields();
  // Days since 1970-01-01 (a Thursday) on the local calendar.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(local.Time.time_since_epoch()).count() + local.Offset;
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const auto weekday = kDays[size_t(((days % 7) + 7) % 7)];
  return fmt::format("Recording \u00b7 {} {} {} {:02}:{:02}", weekday, f.Day, kMonths[f.Month - 1], f.Hour, f.Minute);
}

std::chrono::nanoseconds recordedBetween(const std::vector<recRange>& spans, recTimePoint from, recTimePoint to) {
  std::chrono::nanoseconds sum{0};
  for (const auto& s : spans) {
    const auto a = std::max(s.Start.Time, from);
    const auto b = std::min(s.End.Time, to);
    if (b > a) {
      sum += b - a;
    }
  }
  return sum;
}

std::string fmtChapter(std::chrono::nanoseconds d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 3600) {
    return fmt::format("{}:{:02}", s / 60, s % 60);
  }
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string chapters(const std::vector<recRange>& spans, recTimePoint from, std::string_view title,
                     const std::vector<recMarker>& markers) {
  constexpr auto kMinGap = std::chrono::nanoseconds(10s);
  std::string out;
  std::optional<std::chrono::nanoseconds> last;
  auto line = [&out](std::string_view pos, std::string_view name) {
    if (!out.empty()) {
      out += '\n';
    }
    out += pos;
    out += ' ';
    out += name;
  };
  for (const auto& m : markers) {
    const auto d = recordedBetween(spans, from, m.At.Time);
    if (!last) {
      last = std::chrono::nanoseconds{0};
      if (d < kMinGap) {
        line("0:00", m.Label);
        continue;
      }
      line("0:00", title);
    }
    if (d - *last < kMinGap) {
      continue;
    }
    line(fmtChapter(d), m.Label);
    last = d;
  }
  return out;
}

namespace {

std::string crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string markersText(const serviceInfo& s) {
  std::string out = s.Service.Name + "\r\n\r\nMarkers:\r\n";
  for (const auto& m : s.Markers) {
    const auto f = common::LocalTime::In(m.At.Time).Fields();
    out += fmt::format("{:02}:{:02}:{:02}  {}\r\n", f.Hour, f.Minute, f.Second, m.Label);
  }
  if (!s.LiveChapters.empty()) {
    out += "\r\nYouTube chapters (the video of the live, from the start of the session):\r\n" + crlf(s.LiveChapters) +
           "\r\n";
  }
  for (const auto& src : s.Sources) {
    if (!src.Chapters.empty()) {
      out += "\r\nYouTube chapters (" + zipName(src.Label) + ".mp4):\r\n" + crlf(src.Chapters) + "\r\n";
    }
  }
  return out;
}

void removeZipTemps(const std::string& folder, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    return;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".zip-") || !name.ends_with(".mp4") || !entry.is_regular_file(ec)) {
      continue;
    }
    const auto mtime = entry.last_write_time(ec);
    if (!ec && now - mtime > 1h) {
      fs::remove(entry.path(), ec);
    }
  }
}

// ---- the recorder hook and the idle check ----

namespace {

recService* openService(std::vector<recService>& list) {
  for (auto& s : list) {
    if (isZeroTime(s.End)) return &s;
  }
  return nullptr;
}

void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

void removeAll(std::vector<std::string>& list, const std::string& name) { std::erase(list, name); }

}  // namespace

void Dashboard::serviceOnRecord(const std::string& name, std::string_view action, bool by_schedule) {
  if (by_schedule || action == "pause") return;
  closeIdleService();
  const recTime now = utc(wall().WallNow());
  auto st = updateRecMeta([&](recMeta& m) {
    recService* open = openService(m.Services);
    if (action == "stop") {
      if (open != nullptr && !open->Key.empty()) {
        addOnce(open->Stopped, name);
        removeAll(open->Scheduled, name);
      }
    } else if (action == "start" || action == "resume") {
      if (open != nullptr) {
        addOnce(open->Started, name);
        removeAll(open->Stopped, name);
      } else {
        recService s;
        s.ID = randomHex(6);
        s.Name = newServiceName(now.Time);
        s.Start = now;
        s.Started = {name};
        m.Services.push_back(std::move(s));
      }
    }
    return common::Ok();
  });
  if (!st) Log(logger::Level::Warn, "recording.json: %v", st.error().Message());
  if (action == "stop") closeIdleService();
}

void Dashboard::closeIdleService() {
  const auto snapshot = Parent->APIConfigSnapshot();
  auto view = recMetaViewOK().first;
  const recService* open = openService(view.Services);
  if (open == nullptr || !open->Key.empty()) return;
  const recTimePoint now = wall().WallNow();
  if (now - open->Start.Time < 12h) {
    if (open->Started.empty()) return;
    for (const auto& p : open->Started) {
      if (recBusy(*snapshot, p)) return;
    }
  }
  const std::string id = open->ID;
  (void)updateRecMeta([&](recMeta& m) {
    for (auto& s : m.Services) {
      if (s.ID == id) {
        if (isZeroTime(s.End)) s.End = utc(now);
        break;
      }
    }
    return common::Ok();
  });
}

}  // namespace velm::dashboard
