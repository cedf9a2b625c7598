/*
 * Keeps a stream recorded by supervising one run at a time from a task of its own. Initialize
 * builds the first run and spawns Run, which replaces a failed run after a pause until a close is
 * requested. Two signals link the closing side to that task: `terminate_` asks it to stop, and
 * `done_` reports that the last run was finished.
 */
#include "internal/recorder/recorder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <utility>
#include <variant>

#include "internal/recorder/instance.hpp"

namespace velm::recorder {

namespace {

constexpr std::chrono::nanoseconds kDefaultRestartPause = std::chrono::seconds(2);

// Runs `waits` (a `||` of awaitables) and rethrows the cancellation of the
// task when every branch ended by it.
template <typename A>
auto FirstOf(A waits) -> common::Task<decltype(waits.await_resume())> {
  try {
    co_return co_await std::move(waits);
  } catch (const boost::asio::multiple_exceptions& e) {
    // When all branches throw, `||` bundles their exceptions; unpacking the first lets callers see
    // an ordinary cancellation.
    std::rethrow_exception(e.first_exception());
  }
}

}  // namespace

Recorder::Recorder(common::Runtime& runtime) : actor_(runtime) {}

Recorder::~Recorder() { Close(); }

bool Recorder::Enabled(logger::Level level) const { return Parent != nullptr && Parent->Enabled(level); }

void Recorder::LogText(logger::Level level, std::string_view text) {
  if (Parent == nullptr) return;
  std::string line;
  // 11 is the length of "[recorder] ", trailing space included.
  line.reserve(11 + text.size());
  line += "[recorder] ";
  line += text;
  Parent->LogText(level, line);
}

void Recorder::NewInstance() {
  auto ri = std::make_unique<RecorderInstance>();
  ri->pathFormat = PathFormat;
  ri->format = Format;
  ri->partDuration = PartDuration;
  ri->maxPartSize = MaxPartSize;
  ri->segmentDuration = SegmentDuration;
  ri->pathName = PathName;
  ri->stream = Stream;
  ri->onSegmentCreate = OnSegmentCreate;
  ri->onSegmentComplete = OnSegmentComplete;
  ri->parent = this;
  ri->Initialize();
  // Destroys the previous run, so Run must have detached its reader and closed its format by now.
  current_ = std::move(ri);
}

void Recorder::Initialize() {
  // Empty hooks are filled in before NewInstance copies them, so a run can call its hooks without
  // testing them.
  if (!OnSegmentCreate) OnSegmentCreate = [](const std::string&) {};
  if (!OnSegmentComplete) OnSegmentComplete = [](const std::string&, std::chrono::nanoseconds) {};
  if (RestartPause == std::chrono::nanoseconds(0)) RestartPause = kDefaultRestartPause;
  NewInstance();
  initialized_ = true;
  actor_.Spawn([this]() -> common::Task<void> {
    co_await Run();
    done_.Set();
  });
}

// One loop per run: wait for the run's end (a reader error) or the close
// request, detach the reader, finish the format; then pause and start the
// next run unless closed meanwhile.
common::Task<void> Recorder::Run() {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    RecorderInstance& ri = *current_;
    bool terminated = false;
    if (ri.skip) {
      // A skipped run has no attached reader, so no error can end it and there is none to remove.
      co_await terminate_.Wait();
      terminated = true;
    } else {
      auto ended = co_await FirstOf(ri.reader.Error() || terminate_.Wait());
      // Index 0 is the reader's error, index 1 the close request.
      if (ended.index() == 0) {
        Log(logger::Level::Error, "%s", std::get<0>(ended).Message());
      } else {
        terminated = true;
      }
      // Must precede the format's Close: reader callbacks touch the format's state as long as the
      // reader is attached.
      co_await ri.stream->AsyncRemoveReader(ri.reader);
    }
    ri.format2->Close();
    if (terminated) co_return;

    common::Timer pause(co_await common::asio::this_coro::executor,
                        TimerClock != nullptr ? *TimerClock : common::SteadyClock());
    pause.Reset(RestartPause);
    // A close request cuts the pause short; the failed run is already finished, so returning here
    // leaves no segment open.
    auto waited = co_await FirstOf(pause.Wait() || terminate_.Wait());
    if (waited.index() == 1) co_return;
    NewInstance();
  }
}

void Recorder::Close() {
  // Without Initialize no task would ever set `done_`, and the wait below would hang. A repeated
  // call returns at once.
  if (!initialized_ || closed_) return;
  closed_ = true;
  Log(logger::Level::Info, "recording stopped");
  terminate_.Set();
  // The actor is closed only after Run has finished the last segment.
  done_.WaitBlocking();
  actor_.Close();
}

common::Task<void> Recorder::AsyncClose() {
  // Shares `closed_` with Close, so the destructor does not block again after this form was used.
  if (!initialized_ || closed_) co_return;
  closed_ = true;
  Log(logger::Level::Info, "recording stopped");
  terminate_.Set();
  co_await done_.Wait();
  co_await actor_.AsyncClose();
}

}  // namespace velm::recorder
