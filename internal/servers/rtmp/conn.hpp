// One accepted connection of the RTMP server, from its handshake to its end:
// connect hooks, the PROXY header and TLS, "connect", then publishing (the
// peer's tracks become a new stream of the path) or playing (the path's
// stream is written to the peer). Its task runs on a strand of its own; a
// player that plays waits for its peer with no task at all (ReadPeer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/defs/path.hpp"
#include "internal/hooks/hooks.hpp"

namespace velm::netconn {
class Conn;
}
namespace velm::stream {
class Reader;
}
namespace velm::protocols::rtmp {
class ConnStream;
}
namespace marvoth {
class ServerConn;
}

namespace velm::servers::rtmp {

class Server;

class Conn final : public defs::Publisher, public defs::Reader, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& s, std::unique_ptr<netconn::Conn> c, std::string remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts the connection's task; the server counted it.
  void Start();

  // defs::Publisher and defs::Reader: asks the connection to end.
  void Close() override;
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  // "[conn <remote address>] " before every line, then the server's prefix.
  void LogText(logger::Level level, std::string_view text) override;
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {TypeWord(), uuid_.String()}; }
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return {TypeWord(), uuid_.String()}; }

  [[nodiscard]] const common::UUID& ID() const { return uuid_; }
  // The order of acceptance, for lists.
  [[nodiscard]] uint64_t Seq() const { return seq_; }
  [[nodiscard]] defs::APIRTMPConn APIItem() const;

 private:
  struct Playing;

  [[nodiscard]] std::string TypeWord() const;
  logger::Writer* Log() { return static_cast<defs::Reader*>(this); }
  template <typename... Args>
  void Log(logger::Level level, std::string_view format, const Args&... args) {
    Log()->Log(level, format, args...);
  }

  void Wake();
  hooks::Closer OnConnect();
  static common::Task<void> Run(std::shared_ptr<Conn> self);
  static common::Task<void> Finish(std::shared_ptr<Conn> self, common::Status peer);
  void End(common::Error err, const hooks::Closer& closer);
  common::Task<common::Status> RunReader(std::unique_ptr<Playing>& playing);
  defs::PathAccessRequest AccessRequest(const marvoth::ServerConn& c, bool publish);
  common::Task<common::Status> RunPublish(std::shared_ptr<marvoth::ServerConn> rconn);
  common::Task<common::Status> RunRead(std::shared_ptr<marvoth::ServerConn> rconn, std::unique_ptr<Playing>& playing);
  common::Task<common::Status> ReadAccepted(std::shared_ptr<marvoth::ServerConn> rconn,
                                            const defs::PathAddReaderRes& res, std::unique_ptr<Playing>& playing);
  common::Status StartPlay(Playing& p);
  void ReadPeer();
  common::Task<common::Status> EndPlay(std::unique_ptr<Playing> p, common::Status peer, bool added);

  Server& server_;
  common::Strand strand_;
  std::shared_ptr<protocols::rtmp::ConnStream> stream_;
  const common::UUID uuid_;
  const common::LocalTime created_;
  const std::string remote_;
  uint64_t seq_ = 0;
  std::atomic<bool> terminated_{false};
  // The end of a player's flow by a kick or a failed callback, from any
  // thread: Wake sets it and closes the connection.
  std::atomic<bool> woken_{false};
  // While a player plays (on the strand).
  std::unique_ptr<Playing> playing_;
  hooks::Closer closer_;

  mutable std::shared_mutex mutex_;
  std::shared_ptr<marvoth::ServerConn> rconn_;
  defs::APIRTMPConnState state_ = "idle";
  std::string path_name_;
  std::string query_;
  std::string user_;
  std::string user_agent_;
  stream::Reader* reader_ = nullptr;
};

}  // namespace velm::servers::rtmp
