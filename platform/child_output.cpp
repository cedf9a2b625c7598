#include "platform/child_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <span>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/process_group.hpp"

namespace velm::platform {

struct ChildOutput::state {
  state(const common::asio::any_io_executor& ex, common::Clock& clock) : pipe(ex), timer(ex, clock) {}

  std::shared_ptr<ProcessGroup> group;
  common::asio::posix::stream_descriptor pipe;
  // Bytes read but not yet returned as lines.
  std::string buffered;
  size_t scanned = 0;     // bytes of `buffered` known to hold no line end
  bool skipping = false;  // inside a line longer than kMaxLine
  bool ended = false;
  // The context and the time limit (none: nothing to watch), watched by
  // every wait until the program has been killed.
  std::shared_ptr<common::Signal> stop;
  common::Timer timer;
  std::optional<common::SteadyTime> deadline;
  bool armed = false;
  bool killed = false;
  std::atomic<bool> timedOut{false};
  mutable std::mutex lastMutex;
  std::string last;
  // Writes Options::Stdin; joined once the program has been killed.
  std::thread feeder;
  // Reads standard error into Options::StderrSink until it ends or
  // `stderrStop` (an eventfd) is written; joined by the destructor.
  std::thread stderrReader;
  int stderrStop = -1;
  // Set once the reader has handed over the last of standard error.
  std::shared_ptr<common::Signal> stderrDone = std::make_shared<common::Signal>();
};

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

common::Task<std::pair<boost::system::error_code, size_t>> readSome(common::asio::posix::stream_descriptor& pipe,
                                                                    std::span<char> into) {
  boost::system::error_code ec;
  const size_t n = co_await pipe.async_read_some(common::asio::buffer(into.data(), into.size()),
                                                 common::asio::redirect_error(common::asio::use_awaitable, ec));
  co_return std::make_pair(ec, n);
}

// Writes `data` to the descriptor and closes it. A reader that has gone
// raises SIGPIPE at the writing thread: it is blocked here and taken back,
// so that it never reaches the process.
void feed(int fd, const std::string& data) {
  sigset_t pipeSignal;
  ::sigemptyset(&pipeSignal);
  ::sigaddset(&pipeSignal, SIGPIPE);
  (void)::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  size_t off = 0;
  bool broken = false;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (broken) {
    const timespec none{0, 0};
    (void)::sigtimedwait(&pipeSignal, nullptr, &none);
  }
}

// Hands what arrives on `fd` to `sink` until the writers have closed it or
// `stop` becomes readable; closes `fd`.
void drainStderr(int fd, int stop, const std::function<void(std::string_view)>& sink) {
  std::array<char, 4096> buf{};
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    sink(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
}

}  // namespace

ChildOutput::ChildOutput(std::shared_ptr<state> s) : s_(std::move(s)) {}

common::Result<std::unique_ptr<ChildOutput>> ChildOutput::Start(const common::asio::any_io_executor& ex, Options opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Fail(common::Sprintf("pipe: %s", ErrnoText(errno)));
  ProcessGroup::StartOptions start;
  start.Stdout = fds[1];
  start.Stderr =
      opts.MergeStderr ? ProcessGroup::StartOptions::StderrToStdout : ProcessGroup::StartOptions::StderrDiscard;
  start.AboveNormal = opts.AboveNormal;
  int err[2] = {-1, -1};
  int errStop = -1;
  if (opts.StderrSink && !opts.MergeStderr) {
    if (::pipe2(err, O_CLOEXEC) != 0 || (errStop = ::eventfd(0, EFD_CLOEXEC)) < 0) {
      const int e = errno;
      for (int fd : {fds[0], fds[1], err[0], err[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return common::Fail(common::Sprintf("pipe: %s", ErrnoText(e)));
    }
    start.StderrFd = err[1];
  }
  auto closeErr = [&] {
    for (int fd : {err[0], errStop}) {
      if (fd >= 0) ::close(fd);
    }
  };
  int in[2] = {-1, -1};
  if (opts.Stdin && ::pipe2(in, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    if (err[1] >= 0) ::close(err[1]);
    closeErr();
    return common::Fail(common::Sprintf("pipe: %s", ErrnoText(e)));
  }
  start.Stdin = in[0];
  auto group = ProcessGroup::Start(opts.Argv, opts.Env, start);
  ::close(fds[1]);
  if (err[1] >= 0) ::close(err[1]);
  if (in[0] >= 0) ::close(in[0]);
  if (!group) {
    ::close(fds[0]);
    if (in[1] >= 0) ::close(in[1]);
    closeErr();
    return common::Fail(group.error());
  }
  common::Clock& clock = opts.Clock != nullptr ? *opts.Clock : common::SteadyClock();
  auto s = std::make_shared<state>(ex, clock);
  s->group = std::shared_ptr<ProcessGroup>(std::move(*group));
  boost::system::error_code ec;
  s->pipe.assign(fds[0], ec);
  if (ec) {
    ::close(fds[0]);
    if (in[1] >= 0) ::close(in[1]);
    closeErr();
    return common::Fail(common::Sprintf("pipe: %s", ec.message()));
  }
  if (err[0] >= 0) {
    s->stderrStop = errStop;
    s->stderrReader = std::thread([fd = err[0], errStop, sink = std::move(opts.StderrSink), done = s->stderrDone] {
      drainStderr(fd, errStop, sink);
      done->Set();
    });
  } else {
    s->stderrDone->Set();
  }
  if (in[1] >= 0) s->feeder = std::thread([fd = in[1], data = std::move(*opts.Stdin)] { feed(fd, data); });
  s->stop = opts.Stop;
  if (opts.TimeLimit.count() > 0) s->deadline = clock.Now() + opts.TimeLimit;
  return std::unique_ptr<ChildOutput>(new ChildOutput(std::move(s)));
}

ChildOutput::~ChildOutput() {
  boost::system::error_code ec;
  s_->pipe.close(ec);
  if (s_->feeder.joinable()) {
    // The feeder ends once nobody reads its pipe any more.
    s_->group->Kill();
    s_->feeder.join();
  }
  if (s_->stderrReader.joinable()) {
    // What the program still writes is of no interest once its owner has
    // gone: the reader stops now rather than at the end of the output.
    const uint64_t one = 1;
    (void)!::write(s_->stderrStop, &one, sizeof one);
    s_->stderrReader.join();
  }
  if (s_->stderrStop >= 0) ::close(s_->stderrStop);
  // ProcessGroup's destructor kills the program and reaps it.
}

template <typename T>
common::Task<std::optional<T>> ChildOutput::guarded(common::Task<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  state& s = *s_;
  // Nothing to watch: the plain wait (a wait per read of output costs a
  // few microseconds then instead of tens).
  if (s.killed || (!s.stop && !s.deadline)) co_return co_await std::move(op);
  if (s.deadline && !s.armed) {
    s.armed = true;
    s.timer.ResetAt(*s.deadline);
  }
  if (!s.stop) s.stop = std::make_shared<common::Signal>();  // never set
  auto which = co_await (std::move(op) || s.stop->Wait() || s.timer.Wait());
  if (which.index() == 0) co_return std::move(std::get<0>(which));
  if (which.index() == 2) s.timedOut.store(true);
  s.killed = true;
  s.timer.Stop();
  s.group->Kill();
  co_return std::nullopt;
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
      if (s.skipping || line.size() > kMaxLine) {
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
    auto got = co_await guarded(readSome(s.pipe, chunk));
    if (!got) continue;  // killed: the output ends next
    const auto [ec, n] = *got;
    if (ec == common::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) s.ended = true;
    s.buffered.append(chunk.data(), n);
  }
}

common::Task<std::optional<std::string>> ChildOutput::ReadAll(size_t max) {
  state& s = *s_;
  std::string out = std::move(s.buffered);
  s.buffered.clear();
  s.scanned = 0;
  std::array<char, 16 * 1024> chunk{};
  while (!s.ended) {
    auto got = co_await guarded(readSome(s.pipe, chunk));
    if (!got) co_return std::nullopt;  // killed
    const auto [ec, n] = *got;
    if (ec == common::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) s.ended = true;
    if (out.size() + n > max) {
      s.killed = true;
      s.timer.Stop();
      s.group->Kill();
      co_return std::nullopt;
    }
    out.append(chunk.data(), n);
  }
  if (s.killed) co_return std::nullopt;
  co_return out;
}

std::string ChildOutput::LastLine() const {
  std::lock_guard lock(s_->lastMutex);
  return s_->last;
}

common::Task<int> ChildOutput::Wait() {
  (void)co_await guarded(s_->group->Wait());
  co_return co_await s_->group->Wait();
}

void ChildOutput::Kill() { s_->group->Kill(); }

common::Task<void> ChildOutput::StderrEnded() {
  auto done = s_->stderrDone;
  co_await done->Wait();
}

std::function<void()> ChildOutput::Killer() const {
  return [group = s_->group] { group->Kill(); };
}

bool ChildOutput::TimedOut() const { return s_->timedOut.load(); }

int ChildOutput::Pid() const { return s_->group->Pid(); }

}  // namespace velm::platform
