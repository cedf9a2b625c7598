/*
 * Turns a YAML text into one JSON value. ToJSON checks the raw text first, then lets the yaml-cpp
 * parser feed its events to a Builder, which keeps the open sequences and mappings on a stack and
 * hands each finished value to its parent, or to the document when none is open. Scalars are
 * resolved to null, booleans, numbers or texts on the way, and a running count limits how far
 * aliases can expand. The helpers report failure by throwing Abort, which ToJSON catches and turns
 * into a failed Result, so code that may throw it has to run inside that try block.
 */
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/format.hpp"

namespace velm::conf::yamlwrapper {
namespace {

using jsonwrapper::JSON;

// Thrown from the event handler to end parsing with an error of ours.
struct Abort {
  common::Error error;
};

constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// The YAML 1.1 words that a plain scalar may use for booleans.
std::optional<bool> LegacyBool(std::string_view s) {
  if (s == "yes" || s == "Yes" || s == "YES" || s == "on" || s == "On" || s == "ON") return true;
  if (s == "no" || s == "No" || s == "NO" || s == "off" || s == "Off" || s == "OFF") return false;
  return std::nullopt;
}

std::optional<bool> CoreBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A floating-point number as written (its JSON form); NaN and infinities
// have no JSON form.
JSON FloatJSON(double v) {
  if (std::isnan(v)) throw Abort{common::Error("json: unsupported value: NaN")};
  if (std::isinf(v)) throw Abort{common::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf")};
  // A whole number is written without a fraction, and so reads back as an
  // integer.
  if (v == std::trunc(v) && std::fabs(v) < 1e21) {
    // The bounds are -2^63 and 2^63, both exact as doubles; the upper one is excluded because
    // casting it to int64_t would overflow. 3.0 gives 3, 1e19 goes to the unsigned branch below,
    // and 1e20 fits neither and stays a double.
    if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return JSON(static_cast<int64_t>(v));
    if (v >= 0 && v < 18446744073709551616.0) return JSON(static_cast<uint64_t>(v));
  }
  return JSON(v);
}

// The YAML 1.2 core schema forms of numbers.
std::optional<JSON> ResolveNumber(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto integer = [&](std::string_view digits, int base) -> std::optional<JSON> {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative) {
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return JSON(static_cast<int64_t>(v));
        return JSON(v);
      }
      // With a minus sign the magnitude may reach 2^63. The subtraction wraps in unsigned
      // arithmetic, so -9223372036854775808 is formed without negating a signed value.
      if (v <= uint64_t{1} << 63) return JSON(static_cast<int64_t>(0 - v));
    }
    return std::nullopt;
  };
  if (AllOf(body, IsDigit)) {
    // Decimal digits that overflow 64 bits fall through to the floating-point path:
    // 18446744073709551616 becomes a double. Leading zeros do not mean octal, so 010 is 10.
    if (auto v = integer(body, 10)) return v;
  } else if (s.size() > 2 && s.substr(0, 2) == "0o" && AllOf(s.substr(2), IsOctal)) {
    // The prefix is looked for in s, not in body, so a signed form such as -0x10 does not match
    // and ends up as text. An overflow here gives no number and skips the floating-point path.
    return integer(s.substr(2), 8);
  } else if (s.size() > 2 && s.substr(0, 2) == "0x" && AllOf(s.substr(2), IsHexDigit)) {
    return integer(s.substr(2), 16);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    // FloatJSON throws for infinities, so a plain .inf ends the whole parse with an error instead
    // of becoming a text.
    return FloatJSON(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return FloatJSON(std::numeric_limits<double>::quiet_NaN());
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0;
  while (i < body.size() && IsDigit(body[i])) ++i;
  const size_t int_digits = i;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++frac_digits;
  }
  // One digit before or after the point is enough: "5." and ".5" are numbers, while "." and "-"
  // stay texts.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < body.size() && IsDigit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The sign was removed above, since from_chars does not accept a leading plus; a minus is
  // applied on return.
  std::string text(body);
  if (text[0] == '.') text.insert(text.begin(), '0');
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
  else if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return FloatJSON(negative ? -v : v);
}

class Builder : public YAML::EventHandler {
 public:
  std::vector<JSON> documents;

  void OnDocumentStart(const YAML::Mark&) override {
    // A second document makes the text invalid whatever follows; stopping
    // here also bounds the work on texts of many empty documents.
    if (!documents.empty()) throw Abort{common::Error("invalid YAML")};
    documents.emplace_back(nullptr);
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Scalar(mark, JSON(nullptr), anchor); }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    // A collection is stored under its anchor only when it closes, so an alias to a node that
    // encloses it is not found and is refused here.
    if (it == anchors_.end()) throw Abort{Error(mark, "unknown anchor")};
    Count(it->second.count);
    Add(mark, JSON(it->second.value));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Only plain scalars outside anchored nodes take the legacy words.
    const bool convert = anchor == YAML::NullAnchor && !Frozen();
    Scalar(mark, Resolve(mark, tag, value, convert), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, JSON::array(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, JSON::object(), anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    JSON value;
    YAML::Mark mark;
    YAML::anchor_t anchor;
    bool frozen;  // anchored, or inside an anchored node: no legacy words
    size_t count_at_start;
    std::optional<std::string> key;  // of a mapping: the key waiting for its value
    std::unordered_set<std::string> keys;  // of a mapping: the keys given so far
  };
  struct Anchored {
    JSON value;
    size_t count;
  };

  static common::Error Error(const YAML::Mark& mark, std::string_view what) {
    return common::Error(common::Sprintf("yaml: line %d: %s", mark.line + 1, what));
  }

  [[nodiscard]] bool Frozen() const { return !stack_.empty() && stack_.back().frozen; }

  void Count(size_t n) {
    // The earlier total and n are both at most MaxValues here, so the sum cannot wrap.
    count_ += n;
    if (count_ > MaxValues) {
      throw Abort{common::Error(common::Sprintf("yaml: document has more than %d values", MaxValues))};
    }
  }

  // The tag "?" marks a plain scalar without a tag, tried as boolean, then number, then text. The
  // convert flag affects only the legacy words: inside an anchored node "on" stays a text while
  // "true" is still a boolean.
  JSON Resolve(const YAML::Mark& mark, std::string_view tag, const std::string& value, bool convert) {
    if (tag == "?") {
      if (convert) {
        if (auto b = LegacyBool(value)) return JSON(*b);
      }
      if (auto b = CoreBool(value)) return JSON(*b);
      if (auto n = ResolveNumber(value)) return *n;
      return JSON(value);
    }
    if (tag == kTagInt || tag == kTagFloat) {
      auto n = ResolveNumber(value);
      // A whole number in float spelling passes as !!int, because ResolveNumber turns 3.0 into the
      // integer 3; 3.5 is refused.
      if (!n || (tag == kTagInt && !n->is_number_integer())) {
        throw Abort{Error(mark, common::Sprintf("cannot decode %q as %s", value, tag.substr(tag.rfind(':') + 1)))};
      }
      return *n;
    }
    if (tag == kTagBool) {
      auto b = CoreBool(value);
      if (!b) throw Abort{Error(mark, common::Sprintf("cannot decode %q as bool", value))};
      return JSON(*b);
    }
    if (tag == kTagNull) return JSON(nullptr);
    // Quoted and block texts ("!"), !!str and every other tag keep their text.
    return JSON(value);
  }

  void Scalar(const YAML::Mark& mark, JSON value, YAML::anchor_t anchor) {
    Count(1);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{value, 1};
    Add(mark, std::move(value));
  }

  void Open(const YAML::Mark& mark, JSON value, YAML::anchor_t anchor) {
    Count(1);
    stack_.push_back(Frame{std::move(value), mark, anchor, anchor != YAML::NullAnchor || Frozen(), count_, {}, {}});
  }

  void Close() {
    Frame f = std::move(stack_.back());
    // The frame must leave the stack before Add runs, so that the value goes into the parent.
    stack_.pop_back();
    // An alias to this node costs its whole size. If &a [1, 2] is the root, the count is 1 after
    // opening and 3 at the end, so 3 - 1 + 1 = 3 values: the sequence and its two items.
    if (f.anchor != YAML::NullAnchor) anchors_[f.anchor] = Anchored{f.value, count_ - f.count_at_start + 1};
    Add(f.mark, std::move(f.value));
  }

  // The text of a mapping key: keys are texts in the JSON form.
  static std::string KeyText(const YAML::Mark& mark, const JSON& key) {
    // Keys are compared after this conversion, so a plain 1 and a quoted "1" name the same member.
    // Sequences and mappings are refused as keys, also when they come through an alias.
    switch (key.type()) {
      case JSON::value_t::string: return key.get<std::string>();
      case JSON::value_t::boolean: return key.get<bool>() ? "true" : "false";
      case JSON::value_t::null: return "null";
      case JSON::value_t::number_integer:
      case JSON::value_t::number_unsigned:
      case JSON::value_t::number_float: return jsonwrapper::Dump(key);
      default: throw Abort{Error(mark, "mapping keys must be scalars")};
    }
  }

  // Receives finished values in text order. In a mapping they alternate between key and value, and
  // the pending key in the frame tells which of the two this one is.
  void Add(const YAML::Mark& mark, JSON value) {
    if (stack_.empty()) {
      if (documents.empty()) documents.emplace_back(nullptr);
      documents.back() = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    if (!top.key) {
      top.key = KeyText(mark, value);
      return;
    }
    // A duplicate is noticed when its value arrives, so the error carries the line of that second
    // value.
    if (!top.keys.insert(*top.key).second) {
      throw Abort{Error(mark, common::Sprintf("mapping key %q already defined", *top.key))};
    }
    jsonwrapper::AppendMember(top.value, std::move(*top.key), std::move(value));
    // Moving the string out leaves the optional set, so without the reset the next key would be
    // taken for a value.
    top.key.reset();
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  size_t count_ = 0;
};

// The number of document-start markers: "---" at the start of a line,
// followed by a blank or the end of the line.
size_t CountDocumentMarkers(std::string_view text) {
  size_t count = 0;
  size_t line = 0;
  while (line < text.size()) {
    const size_t end = text.find('\n', line);
    const std::string_view l = text.substr(line, end == std::string_view::npos ? std::string_view::npos : end - line);
    // The character after the dashes decides: "--- a" counts, "----" and "---a" do not. The
    // carriage return allows for CRLF line ends.
    if (l.starts_with("---") && (l.size() == 3 || l[3] == ' ' || l[3] == '\t' || l[3] == '\r')) ++count;
    if (end == std::string_view::npos) break;
    line = end + 1;
  }
  return count;
}

}  // namespace

common::Result<JSON> ToJSON(std::string_view text) {
  // YAML texts hold no control characters but tab and line ends (YAML 1.2
  // section 5.1); the reader would take a NUL byte for an endless run of
  // empty documents.
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
      return common::Fail("yaml: control characters are not allowed");
    }
  }
  // Done before parsing, so two markers give this message even when the text also has a syntax
  // error.
  if (CountDocumentMarkers(text) > 1) return common::Fail("invalid YAML");
  Builder builder;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Each call feeds at most one document to the builder and returns false at the end of the
    // text; a second document leaves the loop through Abort.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Abort& a) {
    return common::Fail(a.error);
  } catch (const YAML::Exception& e) {
    // YAML::Exception derives from std::exception, so its handler must come first to keep the line
    // number, which yaml-cpp counts from zero.
    return common::Fail(common::Sprintf("yaml: line %d: %s", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return common::Fail(common::Sprintf("yaml: %s", e.what()));
  }
  // A second document has already thrown by now, so this refuses a text that holds none, such as
  // an empty one.
  if (builder.documents.size() != 1) return common::Fail("invalid YAML");
  return std::move(builder.documents.front());
}

}  // namespace velm::conf::yamlwrapper
