// Fuzz target: validation of configurations read from arbitrary YAML, and
// the text operations that validation builds on. Checked properties:
// - a quoted word splits back, by the POSIX shell's rules, into itself;
// - an NDI name is valid UTF-8, shorter than 254 bytes, without the
//   forbidden characters and without white space at its start, nor at its
//   end unless the length cut left it there;
// - an NDI machine name holds only A-Z, 0-9 and "-", at most 63 bytes,
//   without "-" at either end;
// - every worker command line that validation writes splits into words
//   (those the file gives are the user's own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/executable.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/path_validate.hpp"
#include "internal/conf/product.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"

namespace {

using namespace velm::conf;

// Splits a line into words by the POSIX shell's quoting rules (blanks,
// single quotes, double quotes, backslash); absent on an open quote or a
// trailing backslash.
std::optional<std::vector<std::string>> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(std::move(cur)), cur.clear(), in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == s.npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '\\') {
      if (++i == s.size()) return std::nullopt;
      if (s[i] != '\n') cur += s[i];
    } else if (ch == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;
        if (s[i] == '"') break;
        if (s[i] == '\\' && i + 1 < s.size() && std::string_view("$`\"\\\n").find(s[i + 1]) != s.npos) ++i;
        cur += s[i];
      }
    } else {
      cur += ch;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto [r, n] = unicode::DecodeRune(s);
    if (r == unicode::RuneError && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const bool exe_set = [] {
    SetExecutableForTesting("/opt/it's a \"dir\"/velm live");
    return true;
  }();
  (void)exe_set;

  auto words = SplitWords(ShellQuote(text));
  if (!words || words->size() != 1 || (*words)[0] != text) std::abort();

  const std::string ndi = SanitizeNDIName(text);
  const std::string_view trimmed = unicode::TrimSpace(ndi);
  if (ndi.size() >= 254 || !ValidUTF8(ndi) || ndi.find_first_of("\\/:*?\"<>|") != std::string::npos ||
      (!ndi.empty() && trimmed.data() != ndi.data()) || (ndi.size() < 250 && trimmed.size() != ndi.size())) {
    std::abort();
  }

  static const Conf kDefaults = Conf::WithDefaults();
  Conf c = kDefaults;
  const std::string machine = NDIMachineName(c, text);
  if (machine.size() > 63 || machine.starts_with('-') || machine.ends_with('-') ||
      machine.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-") != std::string::npos) {
    std::abort();
  }

  (void)ValidateURL(text);
  (void)CheckRedirect(text);
  (void)SameDevice(text, ndi);

  if (yamlwrapper::Unmarshal(text, c)) {
    // Only the command lines that validation writes; those written in the
    // file are the user's own.
    const Conf read = c;
    if (c.Validate(nullptr)) {
      for (const auto& [name, p] : c.Paths) {
        if (!p.RunOnInitRestart || p.RunOnInit.empty()) continue;
        std::string written = read.PathDefaults.RunOnInit;
        if (read.OptionalPaths) {
          const auto it = read.OptionalPaths->find(name);
          if (it != read.OptionalPaths->end() && it->second.Values.RunOnInit) written = *it->second.Values.RunOnInit;
        }
        if (p.RunOnInit == written) continue;
        if (!SplitWords(p.RunOnInit)) std::abort();
      }
    }
  }
  return 0;
}
