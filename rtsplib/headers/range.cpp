/*
 * Converts between Range header text and typed values. On reading, Range::Unmarshal picks a time
 * format by key, and ReadRange splits the two ends and runs that format's parser on each; the NPT
 * and SMPTE parsers meet in Compose, which turns hours, minutes and seconds into nanoseconds.
 * Marshal goes the other way by the variant's active type. Times are 64-bit nanosecond counts, so
 * the parsers refuse what would not fit.
 */
#include "rtsplib/headers/range.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "common/format.hpp"
#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers {
namespace {

using std::chrono::seconds;

// Returns at least one piece, empty ones included, so callers may use back() or [0] unchecked:
// "0-" cut at '-' gives "0" and "".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s = s.substr(at + 1);
  }
}

common::Error OutOfRange(std::string_view text) { return common::Error(common::Sprintf("parsing %q: value out of range", text)); }

// h*3600 + m*60 + s seconds as nanoseconds, refusing what does not fit.
common::Result<Duration> Compose(uint64_t h, uint64_t m, double s, std::string_view text) {
  constexpr long double kMax = 9.2e18L;
  // Worked out in floating point because h * 3600 could wrap in 64-bit integers, and checked
  // before the casts because converting an out-of-range value to int64_t is undefined. The sum has
  // its own test, since two halves that fit can exceed the limit together. 1, 2 and 3.5 give
  // 3723500000000.
  const long double whole = (static_cast<long double>(h) * 3600 + static_cast<long double>(m) * 60) * 1e9L;
  const long double frac = static_cast<long double>(s) * 1e9L;
  if (!std::isfinite(frac) || whole >= kMax || std::fabs(frac) >= kMax || std::fabs(whole + frac) >= kMax) {
    return common::Fail(OutOfRange(text));
  }
  // The seconds' fraction below a nanosecond is cut off.
  return Duration(static_cast<int64_t>(whole) + static_cast<int64_t>(frac));
}

common::Result<Duration> ParseNPTTime(std::string_view text) {
  const auto parts = Split(text, ':');
  if (parts.size() > 3) return common::Fail(common::Sprintf("invalid NPT time (%v)", text));
  uint64_t h = 0;
  uint64_t m = 0;
  if (parts.size() == 3) {
    auto v = ParseUint(parts[0], 64);
    if (!v) return common::Fail(v.error());
    h = *v;
  }
  if (parts.size() >= 2) {
    // Minutes stand second from the end in both longer forms. They are not held to 59: "90:00" is
    // 5400 seconds.
    auto v = ParseUint(parts[parts.size() - 2], 64);
    if (!v) return common::Fail(v.error());
    m = *v;
  }
  const std::string_view sec = parts.back();
  double s = 0;
  const auto [end, ec] = std::from_chars(sec.data(), sec.data() + sec.size(), s);
  if (ec == std::errc::result_out_of_range) return common::Fail(OutOfRange(sec));
  // The whole text must be used up. from_chars also accepts "inf" and "nan", which the finite test
  // refuses.
  if (ec != std::errc() || end != sec.data() + sec.size() || !std::isfinite(s)) {
    return common::Fail(common::Sprintf("parsing %q: invalid syntax", sec));
  }
  return Compose(h, m, s, text);
}

std::string FormatNPTTime(Duration d) {
  const double s = static_cast<double>(d.count()) / 1e9;
  char buf[64];
  // Fixed notation matters: an exponent such as 1e-09 would bring in a "-" that SplitRange takes
  // for the range's dash.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), s, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

common::Result<RangeSMPTETime> ParseSMPTETime(std::string_view text) {
  const auto parts = Split(text, ':');
  if (parts.size() != 3 && parts.size() != 4) return common::Fail(common::Sprintf("invalid SMPTE time (%v)", text));
  uint64_t hms[3];
  for (int i = 0; i < 3; ++i) {
    auto v = ParseUint(parts[i], 64);
    if (!v) return common::Fail(v.error());
    hms[i] = *v;
  }
  RangeSMPTETime t;
  auto d = Compose(hms[0], hms[1], static_cast<double>(hms[2]), text);
  if (!d) return common::Fail(d.error());
  t.Time = *d;
  if (parts.size() == 4) {
    const auto pieces = Split(parts[3], '.');
    auto frame = ParseUint(pieces[0], 32);
    if (!frame) return common::Fail(frame.error());
    t.Frame = static_cast<uint32_t>(*frame);
    if (pieces.size() == 2) {
      auto sub = ParseUint(pieces[1], 32);
      if (!sub) return common::Fail(sub.error());
      t.Subframe = static_cast<uint32_t>(*sub);
    }
  }
  return t;
}

std::string FormatSMPTETime(const RangeSMPTETime& t) {
  const int64_t secs = std::chrono::duration_cast<seconds>(t.Time).count();
  std::string out = common::Sprintf("%d:%02d:%02d", secs / 3600, (secs % 3600) / 60, secs % 60);
  // A subframe has no place without a frame, so frame 0 with subframe 1 is written as ":00.01";
  // when both are 0 the whole part is left out.
  if (t.Frame != 0 || t.Subframe != 0) {
    out += common::Sprintf(":%02d", t.Frame);
    if (t.Subframe != 0) out += common::Sprintf(".%02d", t.Subframe);
  }
  return out;
}

// Splits "start-end" (end may be empty).
common::Result<std::pair<std::string_view, std::string_view>> SplitRange(std::string_view v) {
  const auto parts = Split(v, '-');
  if (parts.size() != 2) return common::Fail(common::Sprintf("invalid value (%v)", v));
  return std::pair{parts[0], parts[1]};
}

template <typename T, typename Parse>
common::Status ReadRange(std::string_view v, Parse parse, T& out) {
  auto se = SplitRange(v);
  if (!se) return common::Fail(se.error());
  // An empty start is passed on and refused by each of the three parsers, while an empty end
  // leaves End unset, which means an open range.
  auto start = parse(se->first);
  if (!start) return common::Fail(start.error());
  out.Start = *start;
  if (!se->second.empty()) {
    auto end = parse(se->second);
    if (!end) return common::Fail(end.error());
    out.End = *end;
  }
  return common::Ok();
}

// The caller must make sure that pos + n lies within s; ParseCompactUTC does so with its length
// check. It asks for four digits at most, so out cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatCompactUTC(TimePoint t) {
  // Rounds down rather than toward zero, so that times before 1970 get the right day: one second
  // before the epoch is 23:59:59 on 31 December 1969, not a negative time of day.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<seconds>(t - day)};
  return common::Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                         hms.minutes().count(), hms.seconds().count());
}

common::Result<TimePoint> ParseCompactUTC(std::string_view text) {
  const auto fail = [&] { return common::Fail(common::Sprintf("invalid UTC time (%v)", text)); };
  // YYYYMMDDThhmmss[.fraction]Z
  if (text.size() < 16 || text[8] != 'T' || text.back() != 'Z') return fail();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Digits(text, 4, 2, month) || !Digits(text, 6, 2, day) ||
      !Digits(text, 9, 2, hour) || !Digits(text, 11, 2, minute) || !Digits(text, 13, 2, second)) {
    return fail();
  }
  int64_t fraction_ns = 0;
  // Empty for the 16-character form. In 19961108T143720.25Z it is ".25", and the loop adds 2 *
  // 100000000 and 5 * 10000000 for 250000000 ns. After nine digits scale is 0, so further digits
  // are checked but add nothing.
  const std::string_view frac = text.substr(15, text.size() - 16);
  if (!frac.empty()) {
    if (frac.size() < 2 || frac[0] != '.') return fail();
    int64_t scale = 100000000;
    for (char c : frac.substr(1)) {
      if (c < '0' || c > '9') return fail();
      fraction_ns += (c - '0') * scale;
      scale /= 10;
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return fail();
  // Times are nanosecond counts from 1970: years 1678 to 2261 fit.
  const int64_t secs = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 + hour * 3600 +
                       minute * 60 + second;
  // Leaves room for the multiplication and the fraction: the largest value let through,
  // 9223372034, with 999999999 ns added stays below the int64_t maximum of 9223372036854775807.
  if (secs <= -9223372036 || secs >= 9223372035) return fail();
  return TimePoint(Duration(secs * 1000000000 + fraction_ns));
}

common::Status Range::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  auto kvs = KeyValParse(*text, ';');
  if (!kvs) return common::Fail(kvs.error());

  bool found = false;
  // The map is walked in key order, not header order: with several range keys, smpte replaces npt
  // and npt replaces clock, yet each one present must parse. Other keys are ignored.
  for (const auto& [k, val] : *kvs) {
    if (k == "npt") {
      RangeNPT r;
      if (auto ok = ReadRange(val, ParseNPTTime, r); !ok) return ok;
      Value = r;
      found = true;
    } else if (k == "smpte") {
      RangeSMPTE r;
      if (auto ok = ReadRange(val, ParseSMPTETime, r); !ok) return ok;
      Value = r;
      found = true;
    } else if (k == "clock") {
      RangeUTC r;
      if (auto ok = ReadRange(val, ParseCompactUTC, r); !ok) return ok;
      Value = r;
      found = true;
    } else if (k == "time") {
      auto t = ParseCompactUTC(val);
      if (!t) return common::Fail(t.error());
      Time = *t;
    }
  }
  if (!found) return common::Fail(common::Sprintf("value not found (%v)", *text));
  return common::Ok();
}

base::HeaderValue Range::Marshal() const {
  std::string out;
  if (const auto* npt = std::get_if<RangeNPT>(&Value)) {
    out = "npt=" + FormatNPTTime(npt->Start) + "-";
    if (npt->End) out += FormatNPTTime(*npt->End);
  } else if (const auto* smpte = std::get_if<RangeSMPTE>(&Value)) {
    out = "smpte=" + FormatSMPTETime(smpte->Start) + "-";
    if (smpte->End) out += FormatSMPTETime(*smpte->End);
  } else if (const auto* utc = std::get_if<RangeUTC>(&Value)) {
    out = "clock=" + FormatCompactUTC(utc->Start) + "-";
    if (utc->End) out += FormatCompactUTC(*utc->End);
  }
  if (Time) out += ";time=" + FormatCompactUTC(*Time);
  return {out};
}

}  // namespace rivelka::headers
