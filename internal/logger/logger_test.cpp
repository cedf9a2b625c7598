/*
 * Checks the logger from the line formats up to concurrent use. The format tests call the append
 * functions directly with fixed times, so whole lines can be compared byte for byte. The Captured
 * fixture sends a logger's output to memory, while the file tests use real files in the temporary
 * folder and remove them afterwards. The last group covers failed opens, serialised writes from
 * several threads and the names of levels.
 */
#include "internal/logger/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/test_util.hpp"
#include "tests/support/file_text.hpp"

namespace velm::logger {
namespace {

using namespace std::chrono;

// 2024-03-05 14:07:09.5 UTC, shown one hour east of UTC.
const common::LocalTime kTime{sys_days{2024y / March / 5} + 14h + 7min + 9s + 500ms, 3600};

constexpr auto kDebug = Level::Debug;
constexpr auto kInfo = Level::Info;
constexpr auto kWarn = Level::Warn;
constexpr auto kError = Level::Error;

// Starts from an empty string each time, because the append functions add to whatever their target
// already holds.
std::string Plain(const common::LocalTime& t, Level level, std::string_view msg, bool color) {
  std::string out;
  AppendPlainLine(out, t, level, msg, color);
  return out;
}

std::string Structured(const common::LocalTime& t, Level level, std::string_view msg) {
  std::string out;
  AppendStructuredLine(out, t, level, msg);
  return out;
}

TEST(Lines, PlainAndColoured) {
  struct Case {
    std::string got;
    std::string want;
  };
  // kTime is 14:07:09.5 UTC with an offset of 3600 seconds, so plain lines show 15:07:09 and drop
  // the half second. In the last case the unknown level has no word, and with colours on no empty
  // pair of escape codes may appear in its place.
  const Case cases[] = {
      {Plain(kTime, kDebug, "a", false), "2024/03/05 15:07:09 DEB a\n"},
      {Plain(kTime, kInfo, "listener opened on :8554", false), "2024/03/05 15:07:09 INF listener opened on :8554\n"},
      {Plain(kTime, kWarn, "a", false), "2024/03/05 15:07:09 WAR a\n"},
      {Plain(kTime, kError, "a", false), "2024/03/05 15:07:09 ERR a\n"},
      // An unknown level: an empty word between the two blanks.
      {Plain(kTime, Level{7}, "a", false), "2024/03/05 15:07:09  a\n"},
      // A line feed inside the message is written as it is.
      {Plain(kTime, kInfo, "one\ntwo", false), "2024/03/05 15:07:09 INF one\ntwo\n"},
      // Colours: the time and its blank in grey, the word in its colour.
      {Plain(kTime, kDebug, "a", true), "\x1b[90m2024/03/05 15:07:09 \x1b[0m\x1b[0;36mDEB\x1b[0m a\n"},
      {Plain(kTime, kInfo, "a", true), "\x1b[90m2024/03/05 15:07:09 \x1b[0m\x1b[32mINF\x1b[0m a\n"},
      {Plain(kTime, kWarn, "a", true), "\x1b[90m2024/03/05 15:07:09 \x1b[0m\x1b[1;33mWAR\x1b[0m a\n"},
      {Plain(kTime, kError, "a", true), "\x1b[90m2024/03/05 15:07:09 \x1b[0m\x1b[97;41mERR\x1b[0m a\n"},
      {Plain(kTime, Level{0}, "a", true), "\x1b[90m2024/03/05 15:07:09 \x1b[0m a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Lines, Structured) {
  // An offset of zero must be written as "Z", not as "+00:00", and a whole second must have no
  // fraction.
  const common::LocalTime whole{sys_days{2024y / March / 5} + 14h + 7min + 9s, 0};
  // The offset is -19800 seconds, or -05:30, so 14:07:09 UTC becomes 08:37:09. The 123456780
  // nanoseconds print as .12345678, without the trailing zero.
  const common::LocalTime nanos{sys_days{2024y / March / 5} + 14h + 7min + 9s + 123456780ns, -(5 * 3600 + 30 * 60)};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Structured(kTime, kInfo, "hello"),
       R"({"timestamp":"2024-03-05T15:07:09.5+01:00","level":"INF","message":"hello"})"
       "\n"},
      {Structured(whole, kDebug, "a"), R"({"timestamp":"2024-03-05T14:07:09Z","level":"DEB","message":"a"})"
                                       "\n"},
      {Structured(nanos, kWarn, "a"),
       R"({"timestamp":"2024-03-05T08:37:09.12345678-05:30","level":"WAR","message":"a"})"
       "\n"},
      {Structured(whole, kError, "a"), R"({"timestamp":"2024-03-05T14:07:09Z","level":"ERR","message":"a"})"
                                       "\n"},
      {Structured(whole, Level{9}, "a"), R"({"timestamp":"2024-03-05T14:07:09Z","level":"","message":"a"})"
                                         "\n"},
      // A line feed stays inside the line.
      {Structured(whole, kInfo, "one\ntwo"),
       R"({"timestamp":"2024-03-05T14:07:09Z","level":"INF","message":"one\ntwo"})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Lines, Quoting) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable characters of any script stay as they are.
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an overlong
      // form, an encoded surrogate.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Characters that are not printable: a C1 control, a no-break space,
      // a zero-width space, a byte order mark, a private-use character of
      // plane 15.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// An argument that counts how often it is formatted.
struct Counted {
  // A pointer, so that copies made on the way to the formatter still count in the test's own
  // counter, and the const String can increment it.
  std::atomic<int>* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

// Provides a logger whose standard-output destination writes into memory. The buffer is declared
// before the logger, so it is destroyed after it and the logger's borrowed pointer stays valid
// throughout.
class Captured : public ::testing::Test {
 protected:
  void Open(Level level, bool structured = false) {
    l_.Level = level;
    l_.Destinations = {Destination::Stdout};
    l_.Structured = structured;
    // Initialize keeps a clock that is already set, so every captured line carries the same known
    // time.
    l_.TimeNow = [] { return kTime; };
    // A supplied writer also turns colours off, so the expected text does not depend on the
    // terminal the tests run in.
    l_.Stdout = &out_;
    // A fatal assertion returns only from Open; the calling test would carry on.
    ASSERT_TRUE(l_.Initialize());
  }
  std::string Output() const { return std::string(common::AsString(out_.Buffer)); }

  common::BytesWriter out_;
  Logger l_;
};

TEST_F(Captured, BelowTheLevelNothingIsFormatted) {
  Open(kWarn);
  std::atomic<int> calls{0};
  l_.Log(kDebug, "d %v", Counted{&calls});
  l_.Log(kInfo, "i %v", Counted{&calls});
  // A prefixing writer must ask its parent for the level as well, or it would format the argument
  // before the message is dropped.
  InlineWriter child(&l_, "[path cam1]");
  child.Log(kInfo, "i %v", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Output(), "");

  l_.Log(kWarn, "w %v", Counted{&calls});
  l_.Log(kError, "e %d", 42);
  // Only the warning takes a Counted argument; the error line formats 42, so the count stays at
  // one.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Output(), "2024/03/05 15:07:09 WAR w counted\n2024/03/05 15:07:09 ERR e 42\n");
}

TEST_F(Captured, StructuredLines) {
  Open(kDebug, true);
  // The text is quoted twice. First %q turns the line feed into a backslash and "n" and adds
  // quotes around the name; then the JSON quoting escapes those quotes and doubles that backslash.
  l_.Log(kInfo, "path %q ready", "cam\n1");
  EXPECT_EQ(Output(),
            R"({"timestamp":"2024-03-05T15:07:09.5+01:00","level":"INF","message":"path \"cam\\n1\" ready"})"
            "\n");
}

// Both prefixes contain a percent sign. If a prefix were joined to the format string, "%e" or "%d"
// in it would be taken as a verb and could use up the message's arguments. The nested writer also
// shows the order: the outer prefix comes first.
TEST_F(Captured, PrefixesAreTextNeverFormat) {
  Open(kDebug);
  // The prefix of a connection from an IPv6 link-local address with its zone.
  InlineWriter conn(&l_, common::Sprintf("[conn %v]", "[fe80::1%eth0]:5000"));
  InlineWriter session(&conn, "[session 100%d]");
  conn.Log(kInfo, "opened, %d bytes", 12);
  session.Log(kWarn, "closed: %v", common::Error("timed out"));
  EXPECT_EQ(Output(),
            "2024/03/05 15:07:09 INF [conn [fe80::1%eth0]:5000] opened, 12 bytes\n"
            "2024/03/05 15:07:09 WAR [conn [fe80::1%eth0]:5000] [session 100%d] closed: timed out\n");
}

TEST(Logger, NoDestinationsWritesNowhere) {
  Logger l;
  l.Level = kDebug;
  ASSERT_TRUE(l.Initialize());
  // With no destination open, LogText returns before it reads the clock.
  l.Log(kError, "nowhere");
  l.Close();
  l.Close();  // idempotent
}

// The process id keeps test processes that run at the same time from sharing a file.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "/velm_logger_" + std::to_string(::getpid()) + "_" + name;
}

using testsupport::FileText;

TEST(Logger, FileAppendsWithMode0644) {
  const std::string path = TempPath("append.log");
  // A file left over from an earlier run would be appended to and spoil the comparison of the
  // whole content.
  std::remove(path.c_str());
  // The mask belongs to the whole process and affects the mode of new files. Fixing it at 022
  // makes the result independent of the environment; the old mask is put back after the loop.
  const mode_t old_mask = ::umask(022);
  // The first logger creates the file, the second appends to it.
  for (int round = 0; round < 2; ++round) {
    Logger l;
    l.Level = kInfo;
    l.Destinations = {Destination::File};
    l.File = path;
    // Round 0 writes a plain line and round 1 a JSON line, so the expected text shows both which
    // logger wrote each line and that the second did not truncate the file.
    l.Structured = round == 1;
    l.TimeNow = [] { return kTime; };
    ASSERT_TRUE(l.Initialize());
    l.Log(kInfo, "round %d", round);
    l.Close();
    l.Log(kInfo, "after close");  // written nowhere
  }
  ::umask(old_mask);
  EXPECT_EQ(FileText(path),
            "2024/03/05 15:07:09 INF round 0\n"
            R"({"timestamp":"2024-03-05T15:07:09.5+01:00","level":"INF","message":"round 1"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0777 strips the file-type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::remove(path.c_str());
}

TEST(Logger, OpeningFailures) {
  using common::testing::ErrorOf;
  // The parent folders do not exist, and opening the log is expected to fail rather than create
  // them.
  const std::string missing = TempPath("no/such/folder/x.log");
  {
    Logger l;
    // The stdout destination opens first, so the failure of the file happens with one destination
    // already in the list.
    l.Destinations = {Destination::Stdout, Destination::File};
    l.File = missing;
    EXPECT_EQ(ErrorOf(l.Initialize()), "open " + missing + ": no such file or directory");
  }
  // File then syslog: the file is opened, then closed again.
  const std::string path = TempPath("syslog.log");
  std::remove(path.c_str());
  Logger l;
  l.Destinations = {Destination::File, Destination::Syslog};
  l.File = path;
  const auto st = l.Initialize();
  EXPECT_EQ(ErrorOf(st), "syslog is not available on macOS and Windows");
  // Checks the kind of the error as well as its text, since callers can tell errors apart with Is.
  EXPECT_TRUE(!st && st.error().Is(ErrSyslogUnavailable));
  // The failed Initialize has emptied the list of destinations, so this line must not reach the
  // file that was opened first.
  l.Log(kError, "lost");
  EXPECT_EQ(FileText(path), "");
  std::remove(path.c_str());

  // Unknown destinations are skipped.
  Logger skip;
  skip.Destinations = {Destination{7}};
  // Skipping is not a failure: Initialize succeeds even though no destination was opened.
  EXPECT_TRUE(skip.Initialize());
}

// A sink that checks that writes never overlap.
class SerialSink : public common::Writer {
 public:
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;  // guarded by the logger's lock

  [[nodiscard]] common::Status Write(common::ByteView data) override {
    // fetch_add returns the count before the increment, so a value other than 0 means another
    // thread is inside Write at that moment.
    if (active.fetch_add(1) != 0) overlapped = true;
    lines.emplace_back(common::AsString(data));
    active.fetch_sub(1);
    return common::Ok();
  }
};

TEST(Logger, ConcurrentLinesNeverInterleave) {
  // Declared before the logger, which keeps a plain pointer to it, so the sink is destroyed last.
  SerialSink sink;
  Logger l;
  l.Level = kDebug;
  l.Destinations = {Destination::Stdout};
  l.Stdout = &sink;
  l.TimeNow = [] { return kTime; };
  ASSERT_TRUE(l.Initialize());
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The logger is
    // shared by reference, as its locking is what is being tested.
    threads.emplace_back([&l, t] {
      InlineWriter w(&l, common::Sprintf("[writer %d]", t));
      for (int i = 0; i < kLines; ++i) w.Log(kInfo, "line %d", i);
    });
  }
  // All threads must have ended before the sink's lines are read below without a lock.
  for (auto& th : threads) th.join();
  l.Close();
  EXPECT_FALSE(sink.overlapped);
  // 4 threads with 200 lines each must give 800 writes, which also proves that each line arrives
  // in a single write.
  ASSERT_EQ(sink.lines.size(), size_t{kThreads * kLines});
  for (const auto& line : sink.lines) {
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix. The
    // writer's number is left out because the order of the threads is not fixed.
    EXPECT_EQ(line.rfind("2024/03/05 15:07:09 INF [writer ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST(Logger, LevelWords) {
  EXPECT_EQ(String(kDebug), "debug");
  EXPECT_EQ(String(kInfo), "info");
  EXPECT_EQ(String(kWarn), "warn");
  EXPECT_EQ(String(kError), "error");
  // An undefined level falls into the default branch and reads "error", although its word in a log
  // line is empty.
  EXPECT_EQ(String(Level{0}), "error");
  EXPECT_EQ(common::Sprintf("%v", kWarn), "warn");
}

}  // namespace
}  // namespace velm::logger
