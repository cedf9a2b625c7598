/*
 * Turns session metadata and the recorded stretches of the paths into the session listing, with
 * its chapter lists, text and JSON, and opens or ends sessions as recording is switched. Stretches
 * come from pathSpans; listServicesOf clips them to each session through recordedBetween and
 * derives chapters from them, and markersText and MarshalJSON render the resulting serviceInfo. A
 * session counts as open while its End is the zero time, a test shared by the listing, the record
 * hook and the idle check. The hook and the idle check write through updateRecMeta callbacks.
 */
#include "internal/dashboard/rec_services.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/playback/clip.hpp"
#include "internal/recordstore/segment.hpp"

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
  // Rounds toward minus infinity, because plain division would put times before 1970 on the wrong
  // day: -1 s gives (-1 - 86399) / 86400 = -1, and the weekday index below becomes (-1 + 7) % 7 =
  // 6, "Wed".
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const auto weekday = kDays[size_t(((days % 7) + 7) % 7)];
  return fmt::format("Recording \u00b7 {} {} {} {:02}:{:02}", weekday, f.Day, kMonths[f.Month - 1], f.Hour, f.Minute);
}

std::chrono::nanoseconds recordedBetween(const std::vector<recRange>& spans, recTimePoint from, recTimePoint to) {
  std::chrono::nanoseconds sum{0};
  for (const auto& s : spans) {
    // Clips the span to the window: 10:00 to 10:10 seen from 10:05 to 10:08 adds 3 minutes. A span
    // outside the window ends up with b <= a and adds nothing, so the sum cannot go negative.
    const auto a = std::max(s.Start.Time, from);
    const auto b = std::min(s.End.Time, to);
    if (b > a) {
      sum += b - a;
    }
  }
  return sum;
}

std::string fmtChapter(std::chrono::nanoseconds d) {
  // Fractions of a second are cut, not rounded: 95.9 s prints as "1:35", and 3725 s as "1:02:05".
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
    // The position counts recorded time, so pauses between spans take no room. A marker set during
    // a pause lands where the next span begins in the video.
    const auto d = recordedBetween(spans, from, m.At.Time);
    // Runs for the first marker alone. With markers at 4 s, 12 s and 15 s, the first is pulled to
    // 0:00, the second is 12 s after that and becomes 0:12, and the third is dropped for being 3 s
    // after the second. With a first marker at 30 s, `title` takes 0:00 and the marker goes on to
    // get its own line.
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
    // Moves on for written lines only, so a dropped marker does not push later ones away.
    last = d;
  }
  return out;
}

namespace {

// Expects bare LF line ends, as chapters() joins its lines; text that already had CR LF would get
// a second CR.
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

// ---- the listing ----

namespace {

double svcSeconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A path that was recording this long before a session began, and was not
// started in it, does not belong to it.
constexpr auto kSourceLead = std::chrono::minutes(15);
// Less recorded time than this in a session does not make a source.
constexpr auto kMinRecorded = std::chrono::seconds(1);

}  // namespace

defs::JSON serviceInfo::MarshalJSON() const {
  // The session's own keys form the top level and the rest is added beside them. The three lists
  // start as explicit arrays, so an empty one is written as [] and not null.
  defs::JSON j = Service.MarshalJSON();
  j["live"] = Live;
  defs::JSON sources = defs::JSON::array();
  for (const auto& src : Sources) {
    defs::JSON o = defs::JSON::object();
    o["path"] = src.Path;
    o["label"] = src.Label;
    o["format"] = src.Format;
    o["start"] = recTimeText(src.Start);
    o["end"] = recTimeText(src.End);
    o["recorded"] = src.Recorded;
    o["chapters"] = src.Chapters;
    sources.push_back(std::move(o));
  }
  j["sources"] = std::move(sources);
  defs::JSON markers = defs::JSON::array();
  for (const auto& m : Markers) markers.push_back(m.MarshalJSON());
  j["markers"] = std::move(markers);
  defs::JSON clips = defs::JSON::array();
  for (const auto& c : Clips) {
    defs::JSON o = defs::JSON::object();
    o["id"] = c.ID;
    o["name"] = c.Name;
    o["path"] = c.Path;
    o["label"] = c.Label;
    o["start"] = recTimeText(c.Start);
    o["duration"] = c.Duration;
    clips.push_back(std::move(o));
  }
  j["clips"] = std::move(clips);
  j["chapters"] = Chapters;
  j["liveChapters"] = LiveChapters;
  return j;
}

std::vector<recRange> pathSpans(const conf::Path& pc, const std::string& name, bool recording, recTimePoint now) {
  std::vector<recRange> out;
  if (pc.RecordFormat == "fmp4") {
    // An index that answers with no spans still decides the result; the recorded files are
    // consulted only when the lookup itself fails or the format is another one.
    if (auto spans = playback::RecordedSpans(pc, name)) {
      out.reserve(spans->size());
      for (const auto& s : *spans) {
        const auto end = s.Start.Time + std::chrono::duration_cast<recTimePoint::duration>(s.Duration);
        out.push_back(recRange{s.Start, recTime{end, s.Start.Offset}});
      }
      return out;
    }
  }
  auto files = recordstore::FindSegments(pc, name, std::nullopt, std::nullopt);
  if (!files) return out;
  out.reserve(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    const auto& f = (*files)[i];
    out.push_back(recRange{f.Start, recTime{estimatedSegmentEnd(pc, *files, i, recording, now), f.Start.Offset}});
  }
  return out;
}

std::vector<serviceInfo> listServicesOf(const std::vector<servicePath>& paths, const std::vector<clipMeta>& clips,
                                        const recMeta& m, recTimePoint now) {
  std::vector<serviceInfo> out;
  out.reserve(m.Services.size());
  for (const auto& s : m.Services) {
    const bool open = isZeroTime(s.End);
    // An open session is measured up to `now`, while its markers below are taken without an upper
    // limit.
    const recTime end = open ? recTime{now, s.Start.Offset} : s.End;
    serviceInfo info;
    info.Service = s;
    info.Live = open;
    info.Markers = m.markersIn(s.Start.Time, open ? std::nullopt : std::optional(s.End.Time));
    const serviceSource* longest = nullptr;
    for (const auto& p : paths) {
      const auto rec = recordedBetween(p.Spans, s.Start.Time, end.Time);
      if (rec < kMinRecorded) continue;
      serviceSource src{p.Name, p.Label, p.Format, {}, {}, svcSeconds(rec), {}};
      std::optional<recTimePoint> first;
      for (const auto& span : p.Spans) {
        if (!(span.Start.Time < end.Time && span.End.Time > s.Start.Time)) continue;
        if (!first) {
          first = span.Start.Time;
          // Start is clipped to the session, but `first` keeps the unclipped start for the lead
          // check further down.
          src.Start = span.Start.Time > s.Start.Time ? span.Start : s.Start;
        }
        // Overwritten by each overlapping span, so the last one wins; this relies on spans being
        // ordered earliest first.
        src.End = span.End.Time < end.Time ? span.End : end;
      }
      const bool started = std::find(s.Started.begin(), s.Started.end(), p.Name) != s.Started.end();
      // For a session from 18:00, a path recording without a break since 17:30 is left out unless
      // it is in Started; one recording since 17:50 stays, with its Start shown as 18:00.
      if (first && *first < s.Start.Time - kSourceLead && !started) continue;
      src.Chapters = chapters(p.Spans, src.Start.Time, s.Name, info.Markers);
      info.Sources.push_back(std::move(src));
    }
    // Picked after the list is complete, since a push_back could move the elements and leave the
    // pointer dangling. On a tie the earlier source wins.
    for (const auto& src : info.Sources) {
      if (longest == nullptr || src.Recorded > longest->Recorded) longest = &src;
    }
    if (longest != nullptr) info.Chapters = longest->Chapters;
    // One span over the whole session makes positions plain elapsed time, pauses included, unlike
    // the chapters of the sources.
    const std::vector<recRange> whole{recRange{s.Start, end}};
    info.LiveChapters = chapters(whole, s.Start.Time, s.Name, info.Markers);
    for (const auto& c : clips) {
      if (c.Start.Time < end.Time && c.End.Time > s.Start.Time) {
        info.Clips.push_back(serviceClip{c.ID, c.Name, c.Path, c.Label, c.Start, c.Duration});
      }
    }
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(), [](const serviceInfo& a, const serviceInfo& b) {
    return a.Service.Start.Time > b.Service.Start.Time;
  });
  return out;
}

common::Result<std::string> cleanServiceName(std::string_view text) {
  // Collapsing comes before counting, so surplus white space does not use up the limit. Empty text
  // passes as an empty name.
  std::string out = conf::unicode::CollapseSpaces(text);
  if (conf::unicode::RuneCount(out) > kMaxRecTitle) return common::Fail("the name is too long");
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
    // The error test must come first: a failed query yields the smallest file time, which is no
    // real age. A file dated in the future has a negative age and stays.
    if (!ec && now - mtime > 1h) {
      fs::remove(entry.path(), ec);
    }
  }
}

// ---- the recorder hook and the idle check ----

namespace {

// Returns the first open session, or null. The pointer goes into `list` and is invalid once that
// vector grows or is destroyed.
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
  // Ends an idle session first, so that a start opens a new one instead of joining it.
  closeIdleService();
  const recTime now = utc(wall().WallNow());
  auto st = updateRecMeta([&](recMeta& m) {
    recService* open = openService(m.Services);
    if (action == "stop") {
      // Stops are noted only in a session with a Key; a later start takes the path off Stopped
      // again.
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
  // This stop may have left no path busy, so the check runs again. It does its own updateRecMeta
  // and therefore stays outside the callback above.
  if (action == "stop") closeIdleService();
}

void Dashboard::closeIdleService() {
  const auto snapshot = Parent->APIConfigSnapshot();
  // `open` points into this local, which has to outlive it.
  auto view = recMetaViewOK().first;
  const recService* open = openService(view.Services);
  if (open == nullptr || !open->Key.empty()) return;
  const recTimePoint now = wall().WallNow();
  // Under 12 hours a session ends only if it has started paths and none is busy; from 12 hours on
  // it ends even while they record.
  if (now - open->Start.Time < 12h) {
    if (open->Started.empty()) return;
    for (const auto& p : open->Started) {
      if (recBusy(*snapshot, p)) return;
    }
  }
  const std::string id = open->ID;
  (void)updateRecMeta([&](recMeta& m) {
    // The session is looked up again by ID and its End tested again, because the metadata may have
    // changed since the view was taken. If it is gone or already ended, nothing changes.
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
