/*
 * Works out values for the recordings pages (folders, end times, download names, sizes) and holds
 * three Dashboard members that run a periodic pass, locate the clips folder and list online paths.
 * The free functions work from their arguments, except that randomHex draws random bytes and
 * estimatedSegmentEnd also reads a file's modification time from disk. Failures come back as plain
 * fallbacks such as ".", an empty string or an empty set, so callers get no error to handle.
 */
#include "internal/dashboard/rec_helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::optional<TimePoint> modified(const std::string& path) {
  auto st = platform::Stamp(path);
  if (!st) return std::nullopt;
  return st->Modified;
}

// The folder part of a file path: "." without a separator.
std::string dirOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

// Matching on decoded characters rather than bytes keeps multi-byte UTF-8 text whole.
bool unsafeInName(char32_t r) {
  return r < 0x20 || r == '<' || r == '>' || r == ':' || r == '"' || r == '/' || r == '\\' || r == '|' || r == '?' ||
         r == '*';
}

// The result is a view into `s`, so the caller must copy it before the text behind it goes away,
// as zipName does.
std::string_view trimDotsBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == '.' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string randomHex(size_t n) { return common::RandomHex(n); }

std::string recordingsDir(const conf::Conf& c) {
  for (const auto& p : configuredPaths(c)) {
    const auto it = c.Paths.find(p.Name);
    if (it == c.Paths.end()) continue;
    const std::string& rp = it->second.RecordPath;
    // Without a "%" the whole recordPath counts as the prefix, because substr then runs to the
    // end.
    const std::string prefix = rp.substr(0, rp.find('%'));
    if (prefix.empty()) continue;
    // "x" turns a prefix ending in a separator into that folder, and one
    // ending in a partial file name into that file's folder.
    return recordstore::detail::Absolute(dirOf(prefix + "x"));
  }
  return ".";
}

// Needs i < files.size() and files in start order. Example with a 10 minute limit: a last file
// starting 10:25 and modified 11:30 gives 11:30 first, then the cap cuts it to 10:35.
TimePoint estimatedSegmentEnd(const conf::Path& pc, const std::vector<recordstore::Segment>& files, size_t i,
                              bool recording, TimePoint now) {
  const TimePoint start = files[i].Start.Time;
  const bool hasNext = i + 1 < files.size();
  TimePoint end = hasNext ? files[i + 1].Start.Time : (recording ? now : start);
  // The last file of a recording path runs until now: its modification
  // time says nothing yet.
  if (hasNext || !recording) {
    // A modification time at or after the next start is ignored, so the estimates of neighbouring
    // files do not overlap.
    if (auto m = modified(files[i].Fpath); m && *m > start && (!hasNext || *m < files[i + 1].Start.Time)) end = *m;
  }
  const auto segment = pc.RecordSegmentDuration.Nanoseconds();
  // A segment duration of zero switches the cap off.
  if (segment > std::chrono::nanoseconds(0) && end - start > segment) {
    return start + std::chrono::duration_cast<TimePoint::duration>(segment);
  }
  return end;
}

std::string zipName(std::string_view text) {
  // White space goes before characters are replaced: otherwise the tabs in "\t name \t" would turn
  // into "_" and stay in the name.
  const std::string_view trimmed = conf::unicode::TrimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const auto [r, n] = common::DecodeRune(trimmed.substr(i));
    if (unsafeInName(r)) {
      out += '_';
    } else {
      out.append(trimmed.substr(i, n));
    }
    i += n;
  }
  // Text made of dots and blanks alone, such as "...", ends up empty here.
  return std::string(trimDotsBlanks(out));
}

std::string contentDisposition(std::string_view name) {
  std::string plain;
  std::string encoded;
  for (size_t i = 0; i < name.size();) {
    const auto [r, n] = common::DecodeRune(name.substr(i));
    // One "_" stands for one decoded character, while the loop below encodes each byte: "é" gives
    // "_" here and "%C3%A9" there. Quotes and backslashes would break the quoted string.
    plain += (r < 0x20 || r > 0x7e || r == '"' || r == '\\') ? '_' : static_cast<char>(r);
    i += n;
  }
  // Bytes are taken unsigned so that those above 0x7F format as two hex digits.
  for (const unsigned char c : name) {
    const bool plainByte = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~';
    if (plainByte) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return common::Sprintf("attachment; filename=\"%s\"; filename*=UTF-8''%s", plain, encoded);
}

std::string humanBytes(int64_t n) {
  constexpr double kKiB = 1024;
  constexpr double kMiB = kKiB * 1024;
  constexpr double kGiB = kMiB * 1024;
  const auto v = static_cast<double>(n);
  // The unit is chosen before rounding, so one byte less than 1 GiB reads "1024 MB", and 1 byte
  // reads "0 KB".
  if (v >= kGiB) return common::Sprintf("%.1f GB", v / kGiB);
  if (v >= kMiB) return common::Sprintf("%.0f MB", v / kMiB);
  if (n > 0) return common::Sprintf("%.0f KB", v / kKiB);
  return {};
}

// The pass is awaited before the next tick is worked out, so passes of one call do not overlap.
// Closing is noticed between passes, not during one. `clock` is held by reference and must outlive
// the task.
common::Task<void> Dashboard::everyPeriod(common::Clock& clock, common::SteadyTime::duration period,
                                          std::function<common::Task<void>()> pass) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, clock);
  common::SteadyTime next = clock.Now();
  while (!closing_->IsSet()) {
    next = common::NextTick(next, period, clock.Now());
    ticker.ResetAt(next);
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    // Index 0 is the timer; the other result means the dashboard is closing.
    if (which.index() != 0) break;
    co_await pass();
  }
}

std::string Dashboard::clipsDir() const {
  if (ConfPath.empty()) return "clips";
  return (std::filesystem::path(ConfPath).parent_path() / "clips").string();
}

common::Task<std::set<std::string>> Dashboard::onlinePaths() {
  std::set<std::string> out;
  auto list = co_await pathsList();
  // A failed listing looks the same to the caller as no path being online.
  if (!list) co_return out;
  for (const auto& p : list->Items) {
    if (p.Online) out.insert(p.Name);
  }
  co_return out;
}

}  // namespace velm::dashboard
