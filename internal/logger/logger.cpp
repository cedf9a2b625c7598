/*
 * Formats log messages as plain or JSON lines and writes them to the opened destinations.
 * Initialize turns the settings into Output objects, LogText hands each accepted message to all of
 * them, and Close shuts and drops them. LogText and Close share one mutex, which also protects the
 * line buffer inside each output. Initialize fills the list without that mutex, so it has to
 * finish before other threads log.
 */
#include "internal/logger/logger.hpp"

#include <cstdlib>
#include <utility>

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace velm::logger {

// Any value outside the first three gives "error", even an undefined one such as Level{0}.
// LineWord differs: it gives an empty word for those.
std::string_view String(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    default: return "error";
  }
}

namespace {

// The three-letter word of a line, empty for an unknown level.
std::string_view LineWord(Level level) {
  switch (level) {
    case Level::Debug: return "DEB";
    case Level::Info: return "INF";
    case Level::Warn: return "WAR";
    case Level::Error: return "ERR";
  }
  return {};
}

// The select-graphic-rendition codes of the level words.
std::string_view WordColor(Level level) {
  switch (level) {
    case Level::Debug: return "0;36";  // reset, cyan
    case Level::Info: return "32";     // green
    case Level::Warn: return "1;33";   // bold, yellow
    case Level::Error: return "97;41";  // bright white on red
  }
  return {};
}

// "2006/01/02 15:04:05 ": the local date and time and a blank.
void AppendLineTime(std::string& out, const common::LocalTime& t) {
  t.AppendDateTime(out, '/', ' ');
  out += ' ';
}

// The process's standard output as a writer.
class StdoutWriter final : public common::Writer {
 public:
  [[nodiscard]] common::Status Write(common::ByteView data) override {
    return out_.WriteAll(common::AsString(data));
  }

 private:
  platform::File out_ = platform::File::Stdout();
};

}  // namespace

// The common:: qualifier is essential: an unqualified call would find this function itself and
// recurse without end.
void AppendQuoted(std::string& out, std::string_view s) { common::AppendQuoted(out, s); }

void AppendPlainLine(std::string& out, const common::LocalTime& t, Level level, std::string_view message,
                     bool color) {
  if (color) {
    out += "\x1b[90m";
    AppendLineTime(out, t);
    out += "\x1b[0m";
    const auto word = LineWord(level);
    // An unknown level has no word, so its escape codes are left out too; the blank before the
    // message is still written.
    if (!word.empty()) {
      out += "\x1b[";
      out += WordColor(level);
      out += 'm';
      out += word;
      out += "\x1b[0m";
    }
  } else {
    AppendLineTime(out, t);
    out += LineWord(level);
  }
  out += ' ';
  out += message;
  out += '\n';
}

void AppendStructuredLine(std::string& out, const common::LocalTime& t, Level level, std::string_view message) {
  out += R"({"timestamp":")";
  t.AppendRFC3339Nano(out);
  out += R"(","level":")";
  out += LineWord(level);
  // No opening quote here, unlike the fields above: AppendQuoted writes both quotes around the
  // message.
  out += R"(","message":)";
  AppendQuoted(out, message);
  out += "}\n";
}

bool StdoutWantsColor() {
  if (!platform::File::Stdout().IsTerminal()) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && no_color[0] != '\0') return false;
  const char* term = std::getenv("TERM");
  // An unset TERM counts as able to show colours; only the exact value "dumb" turns them off.
  return term == nullptr || std::string_view(term) != "dumb";
}

// One opened destination.
class Logger::Output {
 public:
  virtual ~Output() = default;
  virtual void Close() = 0;
  // Writes one complete line.
  virtual void Log(const common::LocalTime& t, logger::Level level, std::string_view message) = 0;
};

namespace {

// Writes to a borrowed writer, which must outlive this object; that is why Close leaves it alone.
class StdoutOutput final : public Logger::Output {
 public:
  StdoutOutput(bool structured, common::Writer* out, bool use_color)
      : structured_(structured), stdout_(out), use_color_(use_color) {}

  void Close() override {}

  void Log(const common::LocalTime& t, Level level, std::string_view message) override {
    buf_.clear();
    if (structured_) {
      AppendStructuredLine(buf_, t, level, message);
    } else {
      AppendPlainLine(buf_, t, level, message, use_color_);
    }
    (void)stdout_->Write(common::AsBytes(buf_));
  }

 private:
  bool structured_;
  common::Writer* stdout_;
  bool use_color_;
  std::string buf_;
};

class FileOutput final : public Logger::Output {
 public:
  FileOutput(bool structured, platform::File file) : structured_(structured), file_(std::move(file)) {}
  // Lets a file output that was never closed explicitly release its file. Running Close again
  // after an earlier one leaves open_ false.
  ~FileOutput() override { Close(); }

  void Close() override {
    file_.Close();
    open_ = false;
  }

  void Log(const common::LocalTime& t, Level level, std::string_view message) override {
    if (!open_) return;
    buf_.clear();
    if (structured_) {
      AppendStructuredLine(buf_, t, level, message);
    } else {
      // Files get no escape codes, whatever the terminal supports.
      AppendPlainLine(buf_, t, level, message, false);
    }
    (void)file_.WriteAll(buf_);
  }

 private:
  bool structured_;
  platform::File file_;
  bool open_ = true;
  std::string buf_;
};

}  // namespace

Logger::Logger() = default;

Logger::~Logger() { Close(); }

common::Status Logger::Initialize() {
  if (!TimeNow) TimeNow = &common::LocalTime::Now;
  // Remembers whether the writer was created here. A writer supplied by the owner never gets
  // colours, even if it leads to a terminal.
  bool own_stdout = false;
  if (Stdout == nullptr) {
    own_stdout_ = std::make_unique<StdoutWriter>();
    Stdout = own_stdout_.get();
    own_stdout = true;
  }

  for (const Destination d : Destinations) {
    switch (d) {
      case Destination::Stdout:
        destinations_.push_back(
            std::make_unique<StdoutOutput>(Structured, Stdout, own_stdout && !Structured && StdoutWantsColor()));
        break;
      case Destination::File: {
        auto file = platform::File::OpenAppend(File);
        if (!file) {
          // Close takes mutex_, which is not recursive, so Initialize must not hold it at this
          // point.
          Close();
          return common::Fail(file.error());
        }
        destinations_.push_back(std::make_unique<FileOutput>(Structured, std::move(*file)));
        break;
      }
      case Destination::Syslog:
        // This build writes no syslog: the destination refuses to open, so that
        // a configuration asking for it fails loudly instead of losing lines.
        Close();
        return common::Fail(ErrSyslogUnavailable);
      default:
        break;
    }
  }
  return common::Ok();
}

void Logger::LogText(logger::Level level, std::string_view text) {
  // Checked before the lock, so a message that is filtered out never waits for another thread's
  // write.
  if (level < Level) return;
  std::lock_guard lock(mutex_);
  if (destinations_.empty()) return;
  // Read once and under the lock: all destinations show the same time for a message, and lines are
  // written in the order in which their times were read.
  const common::LocalTime t = TimeNow();
  for (auto& d : destinations_) d->Log(t, level, text);
}

void Logger::Close() {
  std::lock_guard lock(mutex_);
  for (auto& d : destinations_) d->Close();
  // The empty list makes a second Close do nothing and lets LogText return early once the logger
  // is closed.
  destinations_.clear();
}

}  // namespace velm::logger
