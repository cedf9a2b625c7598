// What a path needs of the components around it, as small interfaces: the
// hook runner, the recorder and the HLS server.
// The core fills them with the real components; tests with fakes. Each is
// optional: a path without one does without that service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/conf/path.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"

namespace velm::stream {
class Stream;
}

namespace velm::core {

// ---- hooks ----

// Stops a hook's command (and starts its closing command, if any).
using HookCloser = std::function<void()>;
// The closer of the runOnDemand hook, told why the source is no longer
// needed; it starts runOnUnDemand.
using OnDemandCloser = std::function<void(const std::string& reason)>;

struct HookParams {
  logger::Writer* Logger = nullptr;  // the path
  std::shared_ptr<const conf::Path> Conf{};
  defs::Environment ExternalCmdEnv{};
  // The query of the requester or publisher that caused the event.
  std::string Query{};
  // The source, for the availability and online hooks.
  std::optional<defs::APIPathSource> Desc{};
};

class PathHooks {
 public:
  virtual ~PathHooks() = default;
  // Each starts its command when the settings give one and returns its
  // closer (one that does nothing otherwise).
  virtual HookCloser OnInit(const HookParams& p) = 0;
  virtual OnDemandCloser OnDemand(const HookParams& p) = 0;
  virtual HookCloser OnAvailable(const HookParams& p) = 0;
  virtual HookCloser OnOnline(const HookParams& p) = 0;
  // Starts a command once, without restart (the segment commands).
  virtual void RunOnce(const std::string& cmd, const defs::Environment& env, logger::Writer& log) = 0;
};

// ---- recording ----

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Ends the recording and waits for its last segment to be written.
  virtual common::Task<void> Close() = 0;
};

struct RecorderParams {
  std::string PathFormat{};
  conf::RecordFormat Format{};
  conf::Duration PartDuration{};
  conf::StringSize MaxPartSize{};
  conf::Duration SegmentDuration{};
  std::string PathName{};
  std::shared_ptr<stream::Stream> Stream{};
  // Called in the recorder's task.
  std::function<void(const std::string& segment_path)> OnSegmentCreate{};
  std::function<void(const std::string& segment_path, std::chrono::nanoseconds duration)> OnSegmentComplete{};
  logger::Writer* Parent = nullptr;  // the path
};

using RecorderFactory = std::function<common::Result<std::unique_ptr<Recorder>>(RecorderParams)>;

// ---- HLS server ----

using PathReadyListener = defs::PathReadyListener;

}  // namespace velm::core
