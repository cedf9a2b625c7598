/*
 * Turns a command line either into words or into one string for a shell, with variables replaced
 * in both. Each public function scans the line once by index and hands a "$" that may begin a
 * variable to expandAt, which gets the name and its length from nameAt, appends the value and
 * returns how far to move. Values go straight to the output and are not scanned again, so a quote,
 * blank or "$" inside one cannot change how the rest of the line is read.
 */
#include "internal/externalcmd/command_line.hpp"

namespace velm::externalcmd {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
bool isSpecial(char c) { return std::string_view("@*#?-$!").find(c) != std::string_view::npos; }

// The variable name after a "$" at s[i] and the length of what it takes
// (braces included); nothing when the "$" begins no name.
std::optional<std::pair<std::string_view, size_t>> nameAt(std::string_view s, size_t i) {
  const size_t start = i + 1;
  if (start >= s.size()) return std::nullopt;
  const char c = s[start];
  if (c == '{') {
    const size_t close = s.find('}', start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view name = s.substr(start + 1, close - start - 1);
    bool valid = false;
    if (name.size() == 1 && isSpecial(name[0])) {
      valid = true;
    } else if (!name.empty() && isDigit(name[0])) {
      valid = true;
      for (char d : name) valid = valid && isDigit(d);
    } else if (!name.empty() && isNameStart(name[0])) {
      valid = true;
      for (char d : name) valid = valid && isNameChar(d);
    }
    // A bad name fails the whole form: for "${a-b}" the caller emits "$" alone and then reads
    // "{a-b}" as ordinary text.
    if (!valid) return std::nullopt;
    // The length runs from the "$" through the brace: "${G1}" at i = 0 has close = 4, so 5
    // characters are taken.
    return std::make_pair(name, close + 1 - i);
  }
  // Without braces just one digit is taken: "$10" is the variable "1" followed by a literal "0",
  // while "${10}" names "10".
  if (isSpecial(c) || isDigit(c)) return std::make_pair(s.substr(start, 1), size_t{2});
  if (!isNameStart(c)) return std::nullopt;
  size_t end = start;
  while (end < s.size() && isNameChar(s[end])) ++end;
  return std::make_pair(s.substr(start, end - start), end - i);
}

// Appends the value of the variable that the "$" at s[i] begins, or the
// "$" itself; returns how many characters were read.
size_t expandAt(std::string_view s, size_t i, const VariableLookup& lookup, std::string& out) {
  const auto name = nameAt(s, i);
  if (!name) {
    // Returning 1, not 0, keeps the callers' loops moving past a "$" that begins no name.
    out += '$';
    return 1;
  }
  // A variable without a value adds nothing, but its name is still consumed from the line.
  if (auto value = lookup(name->first)) out += *value;
  return name->second;
}

}  // namespace

common::Result<std::vector<std::string>> SplitWords(std::string_view line, const VariableLookup& lookup) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has begun (it may still be empty: '' or "")
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (isBlank(c)) {
      // Tests the flag, not the text, so that '' and "" give an empty word while a run of blanks
      // gives none.
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word uses
      // it.
      word.clear();
      in_word = false;
      ++i;
      continue;
    }
    switch (c) {
      case '\\':
        if (i + 1 >= line.size()) return common::Fail("unterminated backslash-escape");
        // An escaped newline neither begins nor ends a word: "a", backslash, newline, "b" gives
        // the single word "ab".
        if (line[i + 1] != '\n') {
          word += line[i + 1];
          in_word = true;
        }
        i += 2;
        break;
      case '\'': {
        const size_t close = line.find('\'', i + 1);
        if (close == std::string_view::npos) return common::Fail("unterminated single-quoted string");
        word += line.substr(i + 1, close - i - 1);
        in_word = true;
        i = close + 1;
        break;
      }
      case '"': {
        in_word = true;
        ++i;
        bool closed = false;
        while (i < line.size()) {
          const char d = line[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          // Any other backslash falls through to the last branch and stays. An escaped quote does
          // not close the string, so a line ending in \" is reported as unterminated.
          if (d == '\\' && i + 1 < line.size() &&
              std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
            if (line[i + 1] != '\n') word += line[i + 1];
            i += 2;
          } else if (d == '$') {
            i += expandAt(line, i, lookup, word);
          } else {
            word += d;
            ++i;
          }
        }
        if (!closed) return common::Fail("unterminated double-quoted string");
        break;
      }
      case '$':
        // Set before the value is known, so an unquoted variable with an empty value or none still
        // makes a word, an empty one.
        in_word = true;
        i += expandAt(line, i, lookup, word);
        break;
      default:
        word += c;
        in_word = true;
        ++i;
        break;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string ExpandVariables(std::string_view line, const VariableLookup& lookup) {
  std::string out;
  out.reserve(line.size());
  enum class Quote { None, Single, Double } quote = Quote::None;
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Must come before the backslash and "$" checks, since both are plain characters inside single
    // quotes.
    if (quote == Quote::Single) {
      if (c == '\'') quote = Quote::None;
      out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      // The escaped character goes to the shell as written.
      out += line.substr(i, 2);
      // At a final backslash substr yields just that one character, and i passes the end, which
      // stops the loop.
      i += 2;
      continue;
    }
    if (c == '$') {
      i += expandAt(line, i, lookup, out);
      continue;
    }
    // Inside double quotes an apostrophe is plain text, so in "it's ${RLX_PATH}" the variable is
    // still replaced.
    if (c == '\'' && quote == Quote::None) quote = Quote::Single;
    if (c == '"') quote = quote == Quote::Double ? Quote::None : Quote::Double;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace velm::externalcmd
