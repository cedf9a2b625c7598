// The mosaic's controller: which run goes, when it restarts, what the
// operator is told.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/format.hpp"
#include "internal/dashboard/mosaic.hpp"

namespace velm::dashboard {

namespace {

// A run that lasted longer than this starts the back-off over.
constexpr std::chrono::seconds kLongRun{60};

}  // namespace

mosaicStatus mosaicCtl::status() {
  std::lock_guard lock(mutex_);
  mosaicStatus s;
  s.State = stateText_.empty() ? "off" : stateText_;
  s.Error = lastErr_;
  s.Encoder = encoder_;
  s.Hardware = mosaicHardware(encoder_);
  s.Failures = failures_;
  if (working_) s.Since = since_;
  if (cur_) s.Tiles = cur_->Tiles;
  return s;
}

void mosaicCtl::setError(const std::string& text) {
  std::lock_guard lock(mutex_);
  stateText_ = "error";
  lastErr_ = text;
}

void mosaicCtl::waitRunEndedBlocking() {
  std::shared_ptr<runEnd> d;
  {
    std::lock_guard lock(mutex_);
    d = done_;
  }
  if (d) d->ended.WaitBlocking();
}

std::chrono::nanoseconds mosaicCtl::backoffNow() {
  std::lock_guard lock(mutex_);
  return backoff_;
}

void mosaicCtl::startLocked(common::SteadyTime now, mosaicSpec spec) {
  auto cancel = std::make_shared<common::Signal>();
  auto done = std::make_shared<runEnd>();
  curKey_ = spec.key();
  cur_ = spec;
  cancel_ = cancel;
  done_ = done;
  started_ = now;
  working_ = false;
  if (stateText_.empty() || stateText_ == "off") stateText_ = "starting";
  // The run's task owns copies of what it needs; the callback reaches the
  // controller, which outlives every run (the owner stops the last one).
  auto body = [this, cancel, done, spec = std::move(spec)]() mutable -> common::Task<void> {
    std::weak_ptr<runEnd> mine = done;
    auto working = [this, mine](const std::string& encoder) {
      if (auto d = mine.lock()) onWorking(d, encoder);
    };
    common::Status result = common::Ok();
    try {
      result = co_await run(cancel, std::move(spec), std::move(working));
    } catch (const std::exception& e) {
      result = common::Fail(e.what());
    }
    done->result = std::move(result);
    done->ended.Set();
  };
  // Posted: a spawn may start the run at once on this thread, which holds
  // the controller's lock that the run's callback takes.
  common::asio::post(executor, [ex = executor, body = std::move(body)]() mutable {
    common::asio::co_spawn(ex, std::move(body), common::asio::detached);
  });
}

common::Task<void> mosaicCtl::stopLocked(std::unique_lock<std::mutex>& lock) {
  if (!done_) co_return;
  cancel_->Set();
  auto d = done_;
  lock.unlock();
  co_await d->ended.Wait();
  lock.lock();
  cur_.reset();
  curKey_.clear();
  cancel_.reset();
  done_.reset();
  working_ = false;
}

void mosaicCtl::onWorking(const std::shared_ptr<runEnd>& run, const std::string& encoder) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (run != done_ || working_) return;
    working_ = true;
    stateText_ = "running";
    lastErr_.clear();
    since_ = (wall != nullptr ? *wall : common::SystemClock()).WallNow();
    encoder_ = encoder;
    if (cur_) cur_->Encoder = encoder;
    if (alerted_) {
      text = "Mosaic (multiview) works again";
    } else if (!announced_) {
      text = common::Sprintf("Mosaic (multiview) started: %d sources, encoder %s",
                             cur_ ? static_cast<int>(cur_->Tiles.size()) : 0, encoder_);
    }
    failures_ = 0;
    alerted_ = false;
    announced_ = true;
  }
  if (!text.empty() && notify) notify(logger::Level::Info, text);
}

common::Task<void> mosaicCtl::step(common::SteadyTime now, std::optional<mosaicSpec> want, bool immediate) {
  std::vector<std::pair<logger::Level, std::string>> notes;
  {
    std::unique_lock lock(mutex_);
    if (want) {
      // 1. A run that has ended by itself.
      if (done_ && done_->ended.IsSet()) {
        const common::Status result = done_->result;
        cur_.reset();
        curKey_.clear();
        cancel_.reset();
        done_.reset();
        working_ = false;
        ++failures_;
        lastErr_ = result ? std::string("stopped") : std::string(result.error().Message());
        // Once the keeps-failing event is out, the state stays "error"
        // through the later attempts until one works.
        stateText_ = alerted_ ? "error" : "restarting";
        if (now - started_ > kLongRun) backoff_ = std::chrono::nanoseconds(0);
        backoff_ = backoff_.count() == 0 ? backoffMin : std::min(backoff_ * 2, backoffMax);
        retryAt_ = now + backoff_;
        if (failures_ >= 3 && !alerted_) {
          alerted_ = true;
          stateText_ = "error";
          notes.emplace_back(logger::Level::Warn, "Mosaic (multiview) keeps failing: " + lastErr_);
        }
      }
      const std::string key = want->key();
      if (done_) {
        // 2. A run goes: restart it once the new spec has held.
        if (key == curKey_) {
          wantKey_.clear();
        } else {
          if (key != wantKey_) {
            wantKey_ = key;
            wantSince_ = now;
          }
          if (immediate || now - wantSince_ >= debounce) {
            co_await stopLocked(lock);
            stateText_ = "restarting";
            wantKey_.clear();
            startLocked(now, std::move(*want));
          }
        }
      } else if (immediate || now >= retryAt_) {
        // 3. No run: start one once the back-off has passed.
        wantKey_.clear();
        startLocked(now, std::move(*want));
      }
    } else {
      if (done_) {
        co_await stopLocked(lock);
        notes.emplace_back(logger::Level::Info, "Mosaic (multiview) stopped");
      }
      stateText_ = "off";
      lastErr_.clear();
      encoder_.clear();
      wantKey_.clear();
      failures_ = 0;
      alerted_ = false;
      announced_ = false;
      backoff_ = std::chrono::nanoseconds(0);
      retryAt_ = {};
    }
  }
  if (notify) {
    for (const auto& [level, text] : notes) notify(level, text);
  }
}

}  // namespace velm::dashboard
