// One accepted SRT connection of the server, from its stream id to its end:
// connect hooks, authentication and the path lookup, the passphrase check,
// then publishing the caller's MPEG-TS into the path or sending the path to
// the caller as MPEG-TS. Its task runs on a strand of its own; a publishing
// connection reads on a thread of its own (the MPEG-TS reader pulls bytes
// with blocking reads).
#pragma once

#include <atomic>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/logger/writer.hpp"
#include "internal/servers/srt/stream_id.hpp"

namespace velm::stream {
class Reader;
}
namespace velm::protocols::srt {
class Conn;
}

namespace velm::servers::srt {

class Server;

// Checks the passphrase of a connection against the path's: nothing to
// check when the path has none; otherwise the caller must have encrypted
// ("passphrase not provided by client") with that passphrase ("invalid
// passphrase"). `accepted_with` is the passphrase that libsrt checked the
// caller's key material against when it accepted the connection (empty when
// none was set, and then the caller did not encrypt).
[[nodiscard]] common::Status srtCheckPassphrase(std::string_view accepted_with, std::string_view passphrase);

class conn final : public logger::Writer, public std::enable_shared_from_this<conn> {
 public:
  conn(Server& parent, std::unique_ptr<protocols::srt::Conn> sconn, std::string accepted_with);
  ~conn() override;
  conn(const conn&) = delete;
  conn& operator=(const conn&) = delete;

  // Starts the connection's task, counted in the server's wait group.
  void initialize();
  // Asks the connection to end at once; returns at once.
  void Close();

  [[nodiscard]] const common::UUID& ID() const { return uuid_; }
  [[nodiscard]] const common::LocalTime& Created() const { return created_; }
  [[nodiscard]] defs::APISRTConn apiItem() const;

  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const { return {.Type = "srtConn", .ID = uuid_.String()}; }
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const { return {.Type = "srtConn", .ID = uuid_.String()}; }

  // logger::Writer: "[conn <remote address>] " before every line, then the
  // server's prefix.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  // The connection as the path sees it, publisher or reader.
  class asPublisher final : public defs::Publisher {
   public:
    explicit asPublisher(conn& c) : c_(c) {}
    [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return c_.APISourceDescribe(); }
    void Close() override { c_.Close(); }
    [[nodiscard]] bool Enabled(logger::Level level) const override { return c_.Enabled(level); }
    void LogText(logger::Level level, std::string_view text) override { c_.LogText(level, text); }

   private:
    conn& c_;
  };
  class asReader final : public defs::Reader {
   public:
    explicit asReader(conn& c) : c_(c) {}
    [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return c_.APIReaderDescribe(); }
    // The path closes its readers when its stream ends: the peer still gets
    // what was written.
    void Close() override { c_.streamEnded(); }
    [[nodiscard]] bool Enabled(logger::Level level) const override { return c_.Enabled(level); }
    void LogText(logger::Level level, std::string_view text) override { c_.LogText(level, text); }

   private:
    conn& c_;
  };

  common::Task<void> run();
  common::Task<common::Error> runInner();
  common::Task<common::Error> runPublish(const streamID& id);
  common::Task<common::Error> runRead(const streamID& id);
  // Ends the reading connection after the peer has had what was written.
  void streamEnded();
  // The publish reader, on its own thread.
  common::Error runPublishReader(const streamID& id, std::shared_ptr<const conf::Path> path_conf);
  [[nodiscard]] defs::PathAccessRequest accessRequest(const streamID& id, bool publish) const;

  Server& parent_;
  common::Runtime& runtime_;
  const std::string remote_addr_;
  const std::string accepted_with_;
  std::unique_ptr<protocols::srt::Conn> sconn_;  // closed from any thread, freed with the connection
  common::UUID uuid_;
  common::LocalTime created_;
  common::Signal ctx_;     // set by Close and streamEnded
  common::Signal closed_;  // set by Close: no waiting for the peer
  std::atomic<bool> stream_ended_{false};
  asPublisher publisher_{*this};
  asReader reader_view_{*this};

  // Written by the connection's task and thread, read by apiItem.
  mutable std::shared_mutex mutex_;
  defs::APISRTConnState state_ = "idle";
  std::string path_name_;
  std::string query_;
  std::string user_;
  bool attached_ = false;  // statistics are reported from here on
  stream::Reader* reader_ = nullptr;
};

}  // namespace velm::servers::srt
