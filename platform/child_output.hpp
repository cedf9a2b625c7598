// A child program whose standard output (or its standard output and error
// merged) this process reads as it comes, from a coroutine: the media tool
// children of the dashboard (level meters, probes) use it.
//
//   platform::ChildOutput::Options o;
//   o.Argv = {ffmpeg, "-i", url, ...};
//   o.Env = env;
//   o.Stop = cancel;                 // the caller's context: set it to kill the program
//   o.TimeLimit = 15s;               // 0: none
//   auto child = platform::ChildOutput::Start(executor, std::move(o));
//   if (!child) return child.error();  // LookPath's or the start's error
//   while (auto line = co_await (*child)->ReadLine()) ...;   // none once the output ends
//   int code = co_await (*child)->Wait();
//   (*child)->LastLine();            // what the program said last (its error, with stderr merged)
//
// The program runs in a process group of its own (ProcessGroup): killing it
// kills what it started too, and it dies with this process. Destroying the
// object kills the program, which is reaped as it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"

namespace velm::platform {

class ChildOutput {
 public:
  // Lines longer than this are skipped (read and thrown away).
  static constexpr size_t kMaxLine = 64 * 1024;

  struct Options {
    std::vector<std::string> Argv;  // argv[0] is looked up with LookPath
    std::vector<std::string> Env;   // "NAME=value", nothing else inherited
    // Bytes handed to the program's standard input, which is closed after
    // them (from a thread of its own, so that a program that reads slowly
    // never blocks the caller); none: standard input is /dev/null.
    std::optional<std::string> Stdin;
    // Standard error into the same pipe; otherwise it is discarded, or
    // handed to `StderrSink`.
    bool MergeStderr = false;
    // Receives standard error as it comes (not merged), from a thread of
    // its own that ends once the program's standard error is closed or the
    // object is destroyed; it must not block for long.
    std::function<void(std::string_view)> StderrSink;
    // A higher priority than this process's where the system allows it.
    bool AboveNormal = false;
    // The program is killed once `Stop` is set (the caller's context) or
    // once it has run for `TimeLimit` (zero: no limit) on `Clock` (the
    // steady clock when none; it must outlive the object).
    std::shared_ptr<common::Signal> Stop;
    std::chrono::nanoseconds TimeLimit{0};
    common::Clock* Clock = nullptr;
  };

  // Starts the program with its output on a pipe read on `ex`, the strand
  // from which ReadLine and Wait are called; the context and the time limit
  // are watched while one of them waits. Fails with
  // "pipe: %s" or ProcessGroup's errors.
  [[nodiscard]] static common::Result<std::unique_ptr<ChildOutput>> Start(const common::asio::any_io_executor& ex,
                                                                          Options opts);

  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // The next line of output without its line end ("\n", "\r\n"); none once
  // the output has ended (the program closed it, exited or was killed) or
  // cannot be read. One reader at a time; cancelling the calling task ends
  // the wait with operation_aborted, and reading may go on afterwards.
  common::Task<std::optional<std::string>> ReadLine();

  // The whole output up to its end, bytes as they are (not with ReadLine);
  // none when the program was killed (context, time limit) or wrote more
  // than `max` bytes (it is then killed). One reader at a time.
  common::Task<std::optional<std::string>> ReadAll(size_t max);

  // The last line with something besides white space that ReadLine
  // returned; empty before one. Any thread.
  [[nodiscard]] std::string LastLine() const;

  // Completes once the program has ended, with ProcessGroup::Wait's code
  // (the context's end and the time limit kill it meanwhile).
  common::Task<int> Wait();
  // Completes once everything the program wrote to its standard error has
  // gone to Options::StderrSink (at once without a sink). Cancellable.
  common::Task<void> StderrEnded();
  // Kills the program (and its group); any thread, any number of times.
  void Kill();
  // The same as a function that stays valid after the object is gone, for
  // an owner that ends the program from elsewhere: cheaper than a `Stop`
  // signal, which every wait for output watches.
  [[nodiscard]] std::function<void()> Killer() const;
  // Whether the time limit killed it.
  [[nodiscard]] bool TimedOut() const;
  [[nodiscard]] int Pid() const;

 private:
  struct state;
  // Runs `op` until it completes or the program must be killed (the
  // context ended, the time limit passed): then kills it and gives none.
  template <typename T>
  common::Task<std::optional<T>> guarded(common::Task<T> op);
  explicit ChildOutput(std::shared_ptr<state> s);
  std::shared_ptr<state> s_;
};

}  // namespace velm::platform
