// The day files of the history: the line form, the decoding of a line
// and the reading of a whole day.
#include "internal/dashboard/history.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

namespace velm::dashboard {

namespace {

// A line longer than this ends the reading of a day file.
constexpr size_t kMaxHistoryLine = 64 * 1024;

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
    // The library holds non-negative integers as unsigned. Without this test 9223372036854775808,
    // one above the largest int64_t, would turn negative in the conversion.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v.get<int64_t>();
    return true;
  }
  return false;
}

// The lines the history writes itself: a flat object of plain texts (no
// escapes, ASCII), numbers and nulls, read without building a document.
// None when the line is anything else or a value does not fit; the general
// decoder then decides.
class flatLine {
 public:
  explicit flatLine(std::string_view s) : s_(s) {}

  // Walks the line once from left to right; each helper moves at_ past what it accepts, so an
  // object serves for a single call. L and R start at 0 rather than the struct's -1, since a key
  // missing from a line reads as zero.
  std::optional<historySample> Decode() {
    historySample out;
    out.L = 0;
    out.R = 0;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (take('}')) return end() ? std::optional(out) : std::nullopt;
    while (true) {
      std::string_view key;
      if (!text(key)) return std::nullopt;
      space();
      if (!take(':')) return std::nullopt;
      space();
      if (!member(key, out)) return std::nullopt;
      space();
      if (take(',')) {
        space();
        // Goes back to reading a key, so a comma before the closing brace, as in {"t":1,}, fails
        // there.
        continue;
      }
      if (take('}')) return end() ? std::optional(out) : std::nullopt;
      return std::nullopt;
    }
  }

 private:
  bool member(std::string_view key, historySample& out) {
    // Handled before the key is looked at, so null is accepted for known and unknown keys alike
    // and leaves the field unchanged.
    if (at_ < s_.size() && s_[at_] == 'n') return s_.substr(at_, 4) == "null" ? (at_ += 4, true) : false;
    if (key == "p") return text(out.P);
    std::string_view n;
    bool whole = false;
    // Apart from "p", a value here must be a number. A text, boolean or nested object under an
    // unknown key therefore sends the line to the general decoder, which ignores it.
    if (!number(n, whole)) return false;
    if (key == "t" || key == "v") {
      if (!whole) return false;
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      // A number too large for int64_t gives an error code here instead of a wrapped value.
      if (ec != std::errc() || end != n.data() + n.size()) return false;
      (key == "t" ? out.T : out.V) = v;
      return true;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec != std::errc() || end != n.data() + n.size()) return false;
    if (key == "k") out.K = v;
    if (key == "m") out.M = v;
    if (key == "l") out.L = v;
    if (key == "r") out.R = v;
    return true;
  }
  // Yields a view into the line without copying. Refusing backslashes, control characters and
  // bytes from 0x80 up means the view needs no unescaping and no UTF-8 check.
  bool text(std::string_view& out) {
    if (!take('"')) return false;
    const size_t from = at_;
    while (at_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        out = s_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++at_;
    }
    return false;
  }
  bool text(std::string& out) {
    std::string_view v;
    if (!text(v)) return false;
    out.assign(v);
    return true;
  }
  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string_view& out, bool& whole) {
    const size_t from = at_;
    take('-');
    // After a leading zero no more digits are taken: for "01" the number ends at 0, and Decode
    // then finds "1" where it needs a comma or a brace.
    if (take('0')) {
    } else if (digits() == 0) {
      return false;
    }
    // Whole is about the spelling, not the value: 1000 qualifies, 1e3 and 1000.0 do not.
    whole = true;
    if (take('.')) {
      whole = false;
      if (digits() == 0) return false;
    }
    if (take('e') || take('E')) {
      whole = false;
      if (!take('+')) take('-');
      if (digits() == 0) return false;
    }
    out = s_.substr(from, at_ - from);
    return true;
  }
  size_t digits() {
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ - from;
  }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r' || s_[at_] == '\n')) ++at_;
  }
  bool end() {
    space();
    return at_ == s_.size();
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<historySample> decodeHistoryLine(std::string_view line) {
  // An empty result from the quick reader is no verdict on the line. A path with an escape or an
  // accented letter ends up in the general parser below, which has the last word.
  if (auto fast = flatLine(line).Decode()) return fast;
  // With exceptions turned off, malformed text or invalid UTF-8 gives a discarded value instead of
  // a throw.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  historySample s;
  s.L = 0;
  s.R = 0;
  if (j.is_null()) return s;
  if (!j.is_object()) return std::nullopt;
  // The parsed object keeps the last value of a repeated key, so {"t":1.5,"t":3} is accepted with
  // t = 3 although the quick reader gave up at 1.5.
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
    // One value that does not fit rejects the whole line; no partly filled sample is returned.
    if (!ok) return std::nullopt;
  }
  return s;
}

void appendHistoryText(std::string& out, std::string_view s) {
  // The replace handler matters: with the library's default one, dump throws on invalid UTF-8.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendHistoryNumber(std::string& out, double v) {
  // JSON has no spelling for NaN or infinity, so they are written as 0.
  if (!std::isfinite(v)) v = 0;
  // Below 1e15 a whole double converts to int64_t exactly. This branch also turns -0.0 into "0";
  // other values, such as 12.5, take the shortest form below.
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
  appendHistoryText(out, P);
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
  // Counts bytes, so full-width digits of three bytes each already fail here. Later indexes rely
  // on exactly ten characters.
  if (s.size() != 10) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

std::string historyDate(const common::LocalTime& t) {
  const auto c = t.Fields();
  // The zero padding is what lets isHistoryDate accept the name and lets day names sort as text in
  // date order.
  return fmt::format("{:04}-{:02}-{:02}", c.Year, c.Month, c.Day);
}

std::string historyPathsJSON(const std::string& file, std::vector<std::string>* names) {
  // Holds each path's rows as finished JSON text. The outer bracket opens with the path's first
  // row and is closed when the object is put together at the end.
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
        // A line of exactly 65,536 bytes is still read. Rows gathered before an overlong line stay
        // in the answer.
        if (end - start > kMaxHistoryLine) {
          done = true;
          break;
        }
        take(std::string_view(buf).substr(start, end - start));
        start = end + 1;
      }
      // Keeps the unfinished last line, so that one split between two chunks is completed by the
      // next read.
      buf.erase(0, start);
      // Stops before the newline has arrived if the rest is already too long, which keeps a file
      // without line ends from being gathered in memory whole.
      if (buf.size() > kMaxHistoryLine) done = true;
    }
    // The last line may lack its newline. One cut off in the middle does not decode and is dropped
    // by take; after a read error or an early stop the rest is not tried.
    if (!done && !buf.empty() && std::ferror(f) == 0) take(buf);
    std::fclose(f);
  }
  std::string out = "{";
  for (auto& [name, list] : rows) {
    if (out.size() > 1) out += ',';
    appendHistoryText(out, name);
    out += ':';
    out += list;
    out += ']';
    // The map's order is also the order of names, so the labels in the answer follow the same
    // order as the paths.
    if (names != nullptr) names->push_back(name);
  }
  out += '}';
  return out;
}

}  // namespace velm::dashboard
