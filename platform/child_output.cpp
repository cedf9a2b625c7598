#include "platform/child_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/process_group.hpp"

namespace velm::platform {

struct ChildOutput::state {
  explicit state(const common::asio::any_io_executor& ex) : pipe(ex) {}

  std::shared_ptr<ProcessGroup> group;
  common::asio::posix::stream_descriptor pipe;
  // Bytes read but not yet returned as lines.
  std::string buffered;
  size_t scanned = 0;     // bytes of `buffered` known to hold no line end
  bool skipping = false;  // inside a line longer than kMaxLine
  bool ended = false;
  std::atomic<bool> timedOut{false};
  // Set once the object is gone, so that the watcher lets go.
  std::shared_ptr<common::Signal> released = std::make_shared<common::Signal>();
  mutable std::mutex lastMutex;
  std::string last;
};

namespace {

// Kills the program at the stop signal or the time limit; ends with the
// program or with the object.
common::Task<void> watch(std::shared_ptr<ProcessGroup> group, std::shared_ptr<common::Signal> stop,
                         std::shared_ptr<common::Signal> released, std::chrono::nanoseconds limit,
                         common::Clock* clock, std::atomic<bool>* timedOut) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer timer(co_await common::asio::this_coro::executor, clock != nullptr ? *clock : common::SteadyClock());
  if (limit.count() > 0) timer.Reset(limit);
  const auto which = co_await (group->Wait() || stop->Wait() || timer.Wait() || released->Wait());
  if (which.index() == 2) timedOut->store(true);
  if (which.index() != 0) group->Kill();
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

ChildOutput::ChildOutput(std::shared_ptr<state> s) : s_(std::move(s)) {}

common::Result<std::unique_ptr<ChildOutput>> ChildOutput::Start(const common::asio::any_io_executor& ex,
                                                                Options opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Fail(common::Sprintf("pipe: %s", ErrnoText(errno)));
  ProcessGroup::StartOptions start;
  start.Stdout = fds[1];
  start.Stderr = opts.MergeStderr ? ProcessGroup::StartOptions::StderrToStdout
                                  : ProcessGroup::StartOptions::StderrDiscard;
  start.AboveNormal = opts.AboveNormal;
  auto group = ProcessGroup::Start(opts.Argv, opts.Env, start);
  ::close(fds[1]);
  if (!group) {
    ::close(fds[0]);
    return common::Fail(group.error());
  }
  auto s = std::make_shared<state>(ex);
  s->group = std::shared_ptr<ProcessGroup>(std::move(*group));
  boost::system::error_code ec;
  s->pipe.assign(fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    return common::Fail(common::Sprintf("pipe: %s", ec.message()));
  }
  std::shared_ptr<common::Signal> stop = opts.Stop ? opts.Stop : std::make_shared<common::Signal>();
  // The watcher holds the group and the flags it needs, never the object.
  common::asio::co_spawn(common::asio::make_strand(ex),
                         watch(s->group, std::move(stop), s->released, opts.TimeLimit, opts.Clock, &s->timedOut),
                         [keep = s](std::exception_ptr) {});
  return std::unique_ptr<ChildOutput>(new ChildOutput(std::move(s)));
}

ChildOutput::~ChildOutput() {
  s_->group->Kill();
  s_->released->Set();
  boost::system::error_code ec;
  s_->pipe.close(ec);
}

common::Task<std::optional<std::string>> ChildOutput::ReadLine() {
  state& s = *s_;
  std::array<char, 16 * 1024> chunk{};
  while (true) {
    // A whole line in the buffer?
    const size_t nl = s.buffered.find('\n', s.scanned);
    if (nl != std::string::npos) {
      std::string line = s.buffered.substr(0, nl);
      s.buffered.erase(0, nl + 1);
      s.scanned = 0;
      if (s.skipping) {
        s.skipping = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!blank(line)) {
        std::lock_guard lock(s.lastMutex);
        s.last = line;
      }
      co_return line;
    }
    s.scanned = s.buffered.size();
    if (s.buffered.size() > kMaxLine) {
      // Too long: the rest of it is thrown away as it comes.
      s.skipping = true;
      s.buffered.clear();
      s.scanned = 0;
    }
    if (s.ended) {
      if (s.buffered.empty() || s.skipping) co_return std::nullopt;
      // The last line without a line end.
      std::string line = std::move(s.buffered);
      s.buffered.clear();
      s.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!blank(line)) {
        std::lock_guard lock(s.lastMutex);
        s.last = line;
      }
      co_return line;
    }
    boost::system::error_code ec;
    const size_t n = co_await s.pipe.async_read_some(common::asio::buffer(chunk),
                                                     common::asio::redirect_error(common::asio::use_awaitable, ec));
    if (ec == common::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) s.ended = true;
    s.buffered.append(chunk.data(), n);
  }
}

std::string ChildOutput::LastLine() const {
  std::lock_guard lock(s_->lastMutex);
  return s_->last;
}

common::Task<int> ChildOutput::Wait() { co_return co_await s_->group->Wait(); }

void ChildOutput::Kill() { s_->group->Kill(); }

bool ChildOutput::TimedOut() const { return s_->timedOut.load(); }

int ChildOutput::Pid() const { return s_->group->Pid(); }

}  // namespace velm::platform
