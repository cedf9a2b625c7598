// Helpers of the recorder tests (test files only): a stream with one writer,
// a recorder on it with collected hooks, and a log that can be awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/recorder/recorder.hpp"
#include "internal/recordstore/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"

namespace velm::recorder::testing {

using namespace std::chrono_literals;

// A log that keeps every line and lets a test wait for the n-th line that
// contains a text.
class Log final : public stream::testing::LogCapture {
 public:
  // Waits (generously) until `n` lines contain `part`; returns the count.
  size_t WaitFor(std::string_view part, size_t n = 1) { return WaitForCount(part, n); }
};

struct Completed {
  std::string path;
  std::chrono::nanoseconds duration;
};

// A stream of the given description and a recorder on it (not yet
// initialised: the test sets the fields it needs, then calls Start).
class Fixture {
 public:
  explicit Fixture(std::shared_ptr<rivelka::description::Session> desc) {
    s.OrigDesc = std::move(desc);
    s.WriteQueueSize = 1024;
    s.RTPMaxPayloadSize = 1460;
    s.Parent = &log;
    s.Runtime = &runtime;
    init_ok = s.Initialize().has_value();
    sub.Stream = &s;
    init_ok = init_ok && sub.Initialize().has_value();
    rec.PathFormat = dir.Path() + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    rec.Format = "mpegts";
    rec.PartDuration = 1s;
    rec.MaxPartSize = 50 * 1024 * 1024;
    rec.SegmentDuration = 1s;
    rec.PathName = "cam";
    rec.Stream = &s;
    rec.Parent = &log;
    rec.TimerClock = &clock;
    rec.OnSegmentCreate = [this](const std::string& p) { created.Add(p); };
    rec.OnSegmentComplete = [this](const std::string& p, std::chrono::nanoseconds d) { completed.Add({p, d}); };
  }
  ~Fixture() {
    rec.Close();
    s.Close();
  }

  void Start() { rec.Initialize(); }

  // Writes a unit of the first format of a media.
  void Write(size_t media, int64_t pts, unit::Payload payload, std::chrono::nanoseconds ntp_offset) {
    const auto& m = s.OrigDesc->Medias[media];
    unit::Unit u;
    u.PTS = pts;
    u.NTP = base + ntp_offset;
    u.Payload = std::move(payload);
    sub.WriteUnit(*m, *m->Formats[0], std::move(u));
  }

  recordstore::testing::TempDir dir;
  common::Runtime runtime{2};
  common::ManualClock clock;
  Log log;
  stream::Stream s;
  stream::SubStream sub;
  bool init_ok = false;
  Recorder rec{runtime};
  common::testing::Collected<std::string> created;
  common::testing::Collected<Completed> completed;
  std::chrono::system_clock::time_point base =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
};

}  // namespace velm::recorder::testing
