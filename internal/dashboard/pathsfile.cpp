#include "internal/dashboard/pathsfile.hpp"

#include <filesystem>
#include <thread>

#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/unicode.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

// The largest configuration file the editors read (the loader's own cap).
constexpr size_t kMaxConfFile = 64 << 20;
// Where new settings lines and entry lines stand.
constexpr size_t kEntryIndent = 2;
constexpr size_t kSettingIndent = 4;

// White space off both ends; the ASCII blanks of YAML lines without the
// cost of decoding, other white space as the configuration's checks read it.
std::string trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t\r\n\v\f");
  s = s.substr(first, last - first + 1);
  if (static_cast<unsigned char>(s.front()) < 0x80 && static_cast<unsigned char>(s.back()) < 0x80) {
    return std::string(s);
  }
  return std::string(conf::unicode::TrimSpace(s));
}

size_t indentOf(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool isBlank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

// A line that holds only a comment, at any indentation.
bool isComment(std::string_view line) {
  const size_t i = line.find_first_not_of(" \t");
  return i != std::string_view::npos && line[i] == '#';
}

// The value written after a key: compact JSON, the keys of mappings sorted.
std::string jsonText(const nlohmann::json& v) { return conf::jsonwrapper::Dump(v); }

// Reads a key at the start of `text` (bare, single- or double-quoted),
// optional blanks and a colon; the key and the rest after the colon, both
// trimmed. A double-quoted key that is no JSON string reads as empty.
std::optional<entryText> readKey(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string name;
  size_t after = 0;
  if (text[0] == '"') {
    size_t i = 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return std::nullopt;
    after = i + 1;
    auto decoded = conf::jsonwrapper::Parse(text.substr(0, after));
    if (decoded && decoded->is_string()) name = decoded->get<std::string>();
  } else if (text[0] == '\'') {
    const size_t close = text.find('\'', 1);
    if (close == std::string_view::npos) return std::nullopt;
    name = std::string(text.substr(1, close - 1));
    after = close + 1;
  } else {
    if (text[0] == ' ' || text[0] == '\t' || text[0] == '#') return std::nullopt;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view bare = text.substr(0, colon);
    if (bare.find('#') != std::string_view::npos) return std::nullopt;
    return entryText{trim(bare), trim(text.substr(colon + 1))};
  }
  while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
  if (after >= text.size() || text[after] != ':') return std::nullopt;
  return entryText{trim(name), trim(text.substr(after + 1))};
}

// The value on a key's line without its comment: cut at the first blank
// followed by "#", trimmed.
std::string inlineValue(std::string_view rest) {
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if ((rest[i] == ' ' || rest[i] == '\t') && rest[i + 1] == '#') return trim(rest.substr(0, i));
  }
  return trim(rest);
}

// Whether the value of the key on lines[at], indented by `indent`, goes on
// below it: a block scalar, or a next line that is not blank and either
// indented deeper or a list item at the key's own indentation. `end` bounds
// the search.
template <typename Lines>
bool spansLines(const Lines& lines, size_t at, size_t indent, std::string_view value, size_t end) {
  if (!value.empty() && (value[0] == '|' || value[0] == '>')) return true;
  for (size_t i = at + 1; i < end; ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isBlank(line)) continue;
    const size_t n = indentOf(line);
    if (n > indent || line[n] == '\t') return true;
    if (n == indent && line.size() > n && line[n] == '-' && (line.size() == n + 1 || line[n + 1] == ' ')) {
      return true;
    }
    return false;
  }
  return false;
}

common::Error notEditable(std::string_view name) {
  return common::Error(common::Sprintf("the entry of path '%s' can't be edited automatically", name));
}

common::Error notInFile(std::string_view name) {
  return common::Error(common::Sprintf("path '%s' is not in the configuration file", name));
}

}  // namespace

std::mutex& confFileMutex() {
  static std::mutex m;
  return m;
}

common::Status Rename(const std::string& from, const std::string& to, int tries, std::chrono::milliseconds interval) {
  common::Status st = common::Ok();
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(interval);
    st = platform::Rename(from, to);
    if (st) break;
  }
  return st;
}

common::Status writeConfFile(const std::string& path, std::string_view text) {
  const std::filesystem::path p(path);
  const std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp")).string();
  // The file's own permission bits: a file that holds secrets may be kept
  // from other users.
  if (auto st = platform::WriteFileMode(tmp, text, platform::Mode(path).value_or(0644)); !st) return st;
  return Rename(tmp, path);
}

common::Result<pathsFile> readPathsFile(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxConfFile);
  if (!text) return common::Fail(text.error());
  return pathsFileOf(path, *text);
}

pathsFile pathsFileOf(std::string path, std::string_view text) {
  pathsFile f;
  f.path = std::move(path);
  while (true) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f.lines.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return f;
}

common::Result<std::pair<size_t, size_t>> pathsFile::section() {
  std::optional<size_t> start;
  for (size_t i = 0; i < lines.size() && !start; ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("paths:")) continue;
    line.remove_prefix(6);
    const size_t text = line.find_first_not_of(" \t");
    if (text == std::string_view::npos || (text > 0 && line[text] == '#')) {
      start = i + 1;
      continue;
    }
    // "paths: {...}" or "paths: ~": a second section line would make the
    // key appear twice.
    return common::Fail("the 'paths' section can't be edited automatically");
  }
  if (!start) {
    if (lines.empty() || !lines.back().empty()) {
      lines.emplace_back("paths:");
    } else {
      lines.back() = "paths:";
      lines.emplace_back();
    }
    start = lines.size() - (lines.back().empty() ? 1 : 0);
  }
  size_t end = *start;
  while (end < lines.size()) {
    const std::string& line = lines[end];
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#') break;
    ++end;
  }
  return std::pair{*start, end};
}

std::optional<entryText> pathsFile::entryName(std::string_view line) {
  if (line.size() <= kEntryIndent || indentOf(line) != kEntryIndent || line[kEntryIndent] == '\t') {
    return std::nullopt;
  }
  return readKey(line.substr(kEntryIndent));
}

common::Result<std::optional<std::pair<size_t, size_t>>> pathsFile::find(std::string_view name) {
  auto sec = section();
  if (!sec) return common::Fail(sec.error());
  const auto [start, end] = *sec;
  for (size_t i = start; i < end; ++i) {
    const auto e = entryName(lines[i]);
    if (!e || e->name != name) continue;
    size_t last = i + 1;  // one past the last line of the block that is not blank
    for (size_t j = i + 1; j < end; ++j) {
      if (isBlank(lines[j])) continue;
      if (indentOf(lines[j]) < 3) break;
      last = j + 1;
    }
    return std::optional{std::pair{i, last}};
  }
  return std::optional<std::pair<size_t, size_t>>{};
}

std::string pathsFile::entryLine(std::string_view name, const valuesMap& values) {
  return std::string(kEntryIndent, ' ') + conf::jsonwrapper::Quote(name) + ": " + jsonText(values);
}

common::Status pathsFile::add(std::string_view name, const valuesMap& values) {
  auto found = find(name);
  if (!found) return common::Fail(found.error());
  if (*found) return common::Fail(common::Sprintf("path '%s' is already in the configuration file", name));
  const auto [start, end] = *section();
  // Entries indented otherwise would not sit beside the new one.
  for (size_t i = start; i < end; ++i) {
    if (isBlank(lines[i]) || isComment(lines[i])) continue;
    if (indentOf(lines[i]) != kEntryIndent || lines[i][kEntryIndent] == '\t') return common::Fail(notEditable(name));
    break;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start), entryLine(name, values));
  return common::Ok();
}

common::Status pathsFile::remove(std::string_view name) {
  auto found = find(name);
  if (!found) return common::Fail(found.error());
  if (!*found) return common::Fail(notInFile(name));
  const auto [first, end] = **found;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(end));
  return common::Ok();
}

common::Status pathsFile::setField(std::string_view name, std::string_view key, const nlohmann::json& value) {
  auto found = find(name);
  if (!found) return common::Fail(found.error());
  if (!*found) return common::Fail(notInFile(name));
  const auto [first, end] = **found;
  const std::string value_now = inlineValue(entryName(lines[first])->rest);

  // The settings as one mapping on the entry line.
  if (value_now.starts_with("{")) {
    auto parsed = conf::jsonwrapper::Parse(value_now);
    if (!parsed || !parsed->is_object()) return common::Fail(notEditable(name));
    nlohmann::json settings(*parsed);
    if (value.is_null()) {
      settings.erase(std::string(key));
    } else {
      settings[std::string(key)] = value;
    }
    lines[first] = entryLine(name, settings);
    return common::Ok();
  }
  if (!value_now.empty() && value_now != "null" && value_now != "~") return common::Fail(notEditable(name));

  // The settings in the block, each at four blanks: the editor's lines would
  // not fit beside others.
  for (size_t i = first + 1; i < end; ++i) {
    if (isBlank(lines[i]) || isComment(lines[i])) continue;
    if (indentOf(lines[i]) != kSettingIndent || lines[i][kSettingIndent] == '\t') {
      return common::Fail(notEditable(name));
    }
    break;
  }
  const std::string setting = std::string(kSettingIndent, ' ') + std::string(key) + ": " + jsonText(value);
  // Only the entry's own settings: a key of the same name further in (in a
  // forward destination, say) belongs to another mapping.
  for (size_t i = first + 1; i < end; ++i) {
    const std::string& line = lines[i];
    if (indentOf(line) != kSettingIndent || isComment(line)) continue;
    const auto k = readKey(std::string_view(line).substr(kSettingIndent));
    if (!k || k->name != key) continue;
    if (spansLines(lines, i, kSettingIndent, inlineValue(k->rest), end)) return common::Fail(notEditable(name));
    if (value.is_null()) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      lines[i] = setting;
    }
    return common::Ok();
  }
  if (value.is_null()) return common::Ok();
  if (!value_now.empty()) {
    // "cam: ~" becomes "cam:"; with a comment behind the marker there is no
    // form that both keeps it and reads back.
    std::string line = lines[first];
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!line.ends_with(value_now)) return common::Fail(notEditable(name));
    line.resize(line.size() - value_now.size());
    line.erase(line.find_last_not_of(" \t") + 1);
    lines[first] = std::move(line);
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first) + 1, setting);
  return common::Ok();
}

common::Status pathsFile::write() const {
  std::string text;
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  text.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return writeConfFile(path, text);
}

common::Status saveToFile(const std::string& path, const std::map<std::string, std::string>& values) {
  auto read = platform::ReadFile(path, kMaxConfFile);
  if (!read) return common::Fail(read.error());
  std::string text = std::move(*read);
  for (const auto& [key, raw] : values) {
    auto parsed = conf::jsonwrapper::Parse(raw);
    if (!parsed) return common::Fail(parsed.error());
    const std::string line_text = key + ": " + jsonText(nlohmann::json(*parsed));

    // The lines of the text, as views (their carriage returns included).
    std::vector<std::string_view> lines;
    std::vector<size_t> starts;
    for (size_t pos = 0; pos <= text.size();) {
      const size_t lf = text.find('\n', pos);
      const size_t stop = lf == std::string::npos ? text.size() : lf;
      starts.push_back(pos);
      lines.emplace_back(text.data() + pos, stop - pos);
      if (lf == std::string::npos) break;
      pos = lf + 1;
    }
    std::vector<size_t> matches;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
      std::string_view rest = line.substr(key.size() + 1);
      if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
      // A value on the lines below would be left behind by the new line.
      if (spansLines(lines, i, 0, inlineValue(rest), lines.size())) {
        return common::Fail(common::Sprintf("setting '%s' can't be edited automatically", key));
      }
      matches.push_back(i);
    }
    if (matches.empty()) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += line_text;
      text += '\n';
      continue;
    }
    // From the last match back, so that the earlier offsets hold. A
    // replaced line ends with a line feed alone.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      text.replace(starts[*it], lines[*it].size(), line_text);
    }
  }
  return writeConfFile(path, text);
}

}  // namespace velm::dashboard
