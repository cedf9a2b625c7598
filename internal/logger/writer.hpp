// The interface through which every component logs.
//
// A component holds the `Writer` of its parent and logs with a printf-style
// format (the verbs of common::Sprintf, %v included):
//
//   l->Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets");
//
// A message whose level is below what the root of the chain writes is
// dropped before anything is formatted: `Log` asks `Enabled` first and
// formats only when the level passes, then hands the finished text to
// `LogText`. An `InlineWriter` puts a component's prefix ("[path cam1]",
// "[conn 1.2.3.4:5000]") in front of the text. The prefix is plain text,
// never part of the format, so a "%" in it (an IPv6 zone as in
// "[fe80::1%eth0]:5000") is written as it is.
//
// Writers are called from any thread; an implementation serialises its own
// output.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/format.hpp"

namespace velm::logger {

// Message levels; a writer's level is the lowest one it writes. Other values
// may reach a writer: they pass any level test they are above.
enum class Level : int {
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
};

// "debug", "info", "warn", "error"; any other value is "error".
[[nodiscard]] std::string_view String(Level level);

class Writer {
 public:
  virtual ~Writer() = default;

  // Formats the message and logs it, when the level passes.
  template <typename... Args>
  void Log(Level level, std::string_view format, const Args&... args) {
    if (!Enabled(level)) return;
    LogText(level, common::Sprintf(format, args...));
  }

  // Whether a message at this level would be written. Cheap: a comparison
  // at the root of the chain.
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;

  // Logs a finished message (no format is applied). Callers normally use
  // `Log`; this is what writers in a chain pass to each other.
  virtual void LogText(Level level, std::string_view text) = 0;
};

// Adds a prefix, and one blank, in front of every message of a component,
// then passes it to the parent.
class InlineWriter final : public Writer {
 public:
  // Not owned: the parent outlives this writer.
  Writer* Parent = nullptr;
  std::string Prefix;

  InlineWriter() = default;
  InlineWriter(Writer* parent, std::string prefix) : Parent(parent), Prefix(std::move(prefix)) {}

  [[nodiscard]] bool Enabled(Level level) const override { return Parent->Enabled(level); }

  void LogText(Level level, std::string_view text) override {
    std::string line;
    line.reserve(Prefix.size() + 1 + text.size());
    line += Prefix;
    line += ' ';
    line += text;
    Parent->LogText(level, line);
  }
};

}  // namespace velm::logger
