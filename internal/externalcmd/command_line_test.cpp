/*
 * Table tests for splitting command lines and for replacing variables in lines meant for a shell.
 * Every case resolves names through Lookup over one fixed map, so expected results depend on that
 * map and not on the process environment. Split results are flattened by Joined into one string,
 * errors included, which lets successes and failures share a table.
 */
#include "internal/externalcmd/command_line.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/test_util.hpp"
#include "internal/conf/inputs.hpp"

namespace velm::externalcmd {
namespace {

using common::testing::ErrorOf;

// G1 and G12 show that the longest name wins, and QUOTE holds characters that would matter if a
// value were read again. "10" is present but "1" is not, so "$10" gives "0" and "${10}" gives
// "ten".
const std::map<std::string, std::string, std::less<>> kVars = {
    {"RTSP_PORT", "8554"},   {"RLX_PATH", "cam1"}, {"EMPTY", ""},  {"SPACE", "a b"},
    {"QUOTE", "it's \"q\" $RTSP_PORT \\"}, {"G1", "7"}, {"G12", "twelve"}, {"10", "ten"},
};

std::optional<std::string> Lookup(std::string_view name) {
  if (auto it = kVars.find(name); it != kVars.end()) return it->second;
  return std::nullopt;
}

// Words joined by "|" for the tables, each in brackets.
std::string Joined(const common::Result<std::vector<std::string>>& words) {
  if (!words) return "error: " + ErrorOf(words);
  std::string out;
  // The brackets make an empty word visible: one empty word prints as "[]", no words at all as an
  // empty string.
  for (const auto& w : *words) out += "[" + w + "]";
  return out;
}

TEST(SplitWords, QuotingAndVariables) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"prog a  b\tc\nd", "[prog][a][b][c][d]"},
      {"  \t ", ""},
      {"'a b' \"c d\" e\\ f", "[a b][c d][e f]"},
      {"$RTSP_PORT ${RTSP_PORT} \"$RTSP_PORT\" \"${RTSP_PORT}\" '$RTSP_PORT' '${RTSP_PORT}'",
       "[8554][8554][8554][8554][$RTSP_PORT][${RTSP_PORT}]"},
      {"prog --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH", "[prog][--url][rtsp://127.0.0.1:8554/cam1]"},
      // A value is one piece of its word: never split, never read again.
      {"x $SPACE y", "[x][a b][y]"},
      {"$QUOTE", "[it's \"q\" $RTSP_PORT \\]"},
      {"$G12 $G1 ${G1}2 $G1$G1", "[twelve][7][72][77]"},
      {"$UNSET-x \"$UNSET\" $EMPTY", "[-x][][]"},
      // A "$" that begins no name stays.
      {"a$ $ $( ${ ${a-b} $. \"$\"", "[a$][$][$(][${][${a-b}][$.][$]"},
      {"$1 $10 ${10} $$ $?", "[][0][ten][][]"},
      {"\\$RTSP_PORT \"\\$RTSP_PORT\" \"\\a\\\\\" \\\\", "[$RTSP_PORT][$RTSP_PORT][\\a\\][\\]"},
      {"'' \"\" a''b", "[][][ab]"},
      {"a\\\nb \"c\\\nd\"", "[ab][cd]"},
      {"'it'\\''s'", "[it's]"},
      {"\"say 'hi' $RLX_PATH\"", "[say 'hi' cam1]"},
      {"a;b|c>d `x` ~ *", "[a;b|c>d][`x`][~][*]"},
      {"'abc", "error: unterminated single-quoted string"},
      {"\"abc", "error: unterminated double-quoted string"},
      {"\"abc\\\"", "error: unterminated double-quoted string"},
      {"abc\\", "error: unterminated backslash-escape"},
  };
  for (const auto& c : cases) EXPECT_EQ(Joined(SplitWords(c.line, Lookup)), c.want) << c.line;
}

// The worker command lines that validation writes reach the worker word
// for word, whatever the values hold.
TEST(SplitWords, WorkerCommandLines) {
  const std::vector<std::string> values = {
      "/opt/My App/velm's\\bin",
      "Cam \"1\" $HOME ${RLX_PATH} \\x",
      "'",
      "",
      "a'b'c",
      " lead and trail ",
  };
  // Every value serves as both program and device, 36 lines in all, so quoting is tried at the
  // start and in the middle of a line. The empty value must survive as a word of its own.
  for (const auto& exe : values) {
    for (const auto& device : values) {
      // The quoted parts must come back unchanged, "$HOME" included, while the URL stands outside
      // the quotes so that its two variables are replaced.
      const std::string line = conf::ShellQuote(exe) + " ndi-worker --capture --video " + conf::ShellQuote(device) +
                               " --url rtsp://127.0.0.1:$RTSP_PORT/$RLX_PATH";
      auto words = SplitWords(line, Lookup);
      const std::vector<std::string> want = {exe, "ndi-worker", "--capture", "--video",
                                             device, "--url", "rtsp://127.0.0.1:8554/cam1"};
      // Stops here on an error, because the next check dereferences the result.
      ASSERT_TRUE(words) << line << ": " << ErrorOf(words);
      EXPECT_EQ(*words, want) << line;
    }
  }
}

// Quotes and backslashes must come out as they went in. An unclosed single quote protects the rest
// of its line, "$(date)" stays because "(" begins no name, and the value "a b" is inserted without
// quotes around it.
TEST(ExpandVariables, KeepsWhatTheShellReads) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"echo $RLX_PATH '$RLX_PATH' \"$RLX_PATH\" \\$RLX_PATH \"\\$RLX_PATH\"",
       "echo cam1 '$RLX_PATH' \"cam1\" \\$RLX_PATH \"\\$RLX_PATH\""},
      {"echo \"it's ${RLX_PATH}\" > f; x=$UNSET", "echo \"it's cam1\" > f; x="},
      {"echo 'open $RLX_PATH", "echo 'open $RLX_PATH"},
      {"a$ $(date) $SPACE", "a$ $(date) a b"},
      {"trailing \\", "trailing \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandVariables(c.line, Lookup), c.want) << c.line;
}

}  // namespace
}  // namespace velm::externalcmd
