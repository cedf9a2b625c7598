// One path's HLS muxer in the server, and its instance.
//
// A `Muxer` reads its path as a hidden reader (authentication skipped: its
// sessions authenticated their viewers) and keeps one `MuxerInstance`: the
// library muxer fed from the path's stream, with its own stream reader and,
// when segments go to disk, its own folder under the server's Directory.
// Sessions take the current instance with `getInstance` and let it answer
// their requests.
//
// A muxer's task reads the path, makes the first instance, then waits for
// the first of: its end (`Close`, by the path or the server), the idleness
// test (with an author, every max(closeAfter / 3, 1 s): unused for
// closeAfter or more ends it with "not used anymore"), the end of its
// instance (with an author the muxer ends with the instance's error;
// without, "muxer instance crashed" is logged and a new instance follows
// after `recreateInstancePause`). On every end it leaves the path's readers
// and the server's registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/sync.hpp"
#include "hlslib/muxer/http.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/reader.hpp"

namespace velm::stream {
class Stream;
}

namespace velm::servers::hls {

class Server;
class MuxerInstance;

inline constexpr std::chrono::seconds recreateInstancePause{10};

// The checked folder of a path under `base`: both cleaned and absolute, the
// folder the base itself or below it; else "path escapes base directory".
[[nodiscard]] common::Result<std::string> InstanceFolder(const std::string& base, const std::string& path_name);

class Muxer final : public defs::Reader, public std::enable_shared_from_this<Muxer> {
 public:
  Muxer(Server& server, std::string path_name, bool has_author, std::string author_addr, std::string author_query);
  ~Muxer() override;
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Logs the creation and starts the muxer's task. The caller holds the
  // server's muxersMutex.
  void initialize();
  // Ends the muxer; returns at once.
  void Close() override;
  [[nodiscard]] const std::string& PathName() const { return pathName_; }
  [[nodiscard]] bool hasAuthor() const { return hasAuthor_; }

  // Marks the muxer as used and returns its current instance (none while
  // it has none); waits until the first instance has been tried.
  common::Task<std::shared_ptr<MuxerInstance>> getInstance();
  // From an instance's task, when the instance has ended.
  common::Task<void> closeInstance(std::shared_ptr<MuxerInstance> instance, common::Error err);

  // Hidden from the path's reader lists.
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override;
  [[nodiscard]] defs::APIHLSMuxer apiItem() const;
  [[nodiscard]] std::chrono::system_clock::time_point created() const { return created_; }

  // logger::Writer: "[muxer <path>] " through the server.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

  // Request bookkeeping, shared with the instances.
  void touch();
  std::atomic<uint64_t> bytesSent{0};

 private:
  struct CloseInstanceReq {
    std::shared_ptr<MuxerInstance> instance;
    common::Error err;
  };

  common::Task<void> run();
  common::Task<common::Error> runInner();
  common::Task<common::Error> loop(const std::shared_ptr<stream::Stream>& s);
  common::Result<std::shared_ptr<MuxerInstance>> createInstance(const std::shared_ptr<stream::Stream>& s);
  [[nodiscard]] std::chrono::nanoseconds activityPeriod() const;

  Server& server_;
  common::Clock& clock_;
  const std::string pathName_;
  const bool hasAuthor_;
  const std::string authorAddr_;
  const std::string authorQuery_;
  const std::chrono::nanoseconds closeAfter_;
  std::chrono::system_clock::time_point created_;

  common::Signal ctx_;         // set when the muxer ends
  common::Signal firstTried_;  // set once the first instance has been tried
  common::Channel<CloseInstanceReq> chCloseInstance_{1};
  // Steady (for idleness) and wall (for the API) times of the last use.
  std::atomic<int64_t> lastRequestSteady_{0};
  std::atomic<int64_t> lastRequestWall_{0};

  mutable std::mutex mutex_;
  std::shared_ptr<MuxerInstance> instance_;
  uint64_t cumulatedOutboundFramesDiscarded_ = 0;
};

class MuxerInstance final : public logger::Writer, public std::enable_shared_from_this<MuxerInstance> {
 public:
  MuxerInstance(std::shared_ptr<Muxer> parent, Server& server, std::shared_ptr<stream::Stream> s);
  ~MuxerInstance() override;
  MuxerInstance(const MuxerInstance&) = delete;
  MuxerInstance& operator=(const MuxerInstance&) = delete;

  // Makes the folder and the library muxer, adds the reader to the stream
  // and starts the instance's task.
  [[nodiscard]] common::Status initialize();
  // Ends the instance; returns at once.
  void close();

  // Answers one request with the library muxer; `cdn`: the answers keep
  // the muxer's caching headers.
  common::Task<void> handleRequest(sundrel::Request& req, sundrel::Response& res, bool cdn);

  [[nodiscard]] uint64_t OutboundFramesDiscarded() const { return reader_.OutboundFramesDiscarded(); }
  // Completes when the instance has been asked to end or has ended.
  common::Task<void> wait() { return ctx_.Wait(); }
  [[nodiscard]] const std::shared_ptr<stream::Stream>& stream() const { return stream_; }
  // The formats the library muxer is fed from.
  [[nodiscard]] std::vector<std::shared_ptr<rivelka::format::Format>> formats() const { return reader_.Formats(); }
  [[nodiscard]] const std::string& folder() const { return folder_; }

  // logger::Writer: through the muxer.
  [[nodiscard]] bool Enabled(logger::Level level) const override { return parent_->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { parent_->LogText(level, text); }

 private:
  common::Task<void> run();

  std::shared_ptr<Muxer> parent_;
  Server& server_;
  std::shared_ptr<stream::Stream> stream_;
  std::string folder_;
  common::Signal ctx_;
  stream::Reader reader_;
  sundrel::Muxer hmuxer_;
  bool started_ = false;
};

// Counts the bytes of the body written through it.
class ResponseWriterCounter final : public sundrel::Response {
 public:
  ResponseWriterCounter(sundrel::Response& w, std::atomic<uint64_t>& bytes_sent) : w_(w), bytesSent_(bytes_sent) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.SetHeader(name, value); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  common::Task<common::Status> Write(common::SharedBytes bytes) override;

 private:
  sundrel::Response& w_;
  std::atomic<uint64_t>& bytesSent_;
};

// Makes successful answers "Cache-Control: private, no-cache" (a viewer's
// answers belong to its session).
class ResponseWriterNoCache final : public sundrel::Response {
 public:
  explicit ResponseWriterNoCache(sundrel::Response& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.SetHeader(name, value); }
  void WriteHeader(int status) override;
  common::Task<common::Status> Write(common::SharedBytes bytes) override;

 private:
  sundrel::Response& w_;
  bool headerWritten_ = false;
};

}  // namespace velm::servers::hls
