// The RTMP source: pulls a remote RTMP or RTMPS stream into a path (a path
// whose `source` begins with "rtmp://" or "rtmps://").
//
//   staticsources::SourceFactories clients;
//   staticsources::rtmp::Register(clients, to_stream);   // the RTMP-to-stream conversion
//
// Each run connects (port 1935 for "rtmp", 1936 for "rtmps" when the URL
// has none), plays the stream, discovers its tracks, turns them into the
// path's medias and writes every frame into the path's sub-stream until a
// read fails or the run is stopped. The set-up (connection, TLS, handshake,
// commands) and the track discovery are each bounded by `ReadTimeout`, and
// so is the wait for every later message. With "sourceFingerprint" set the
// server's certificate is trusted only by its SHA-256 fingerprint. With
// `DumpPackets` the connection is recorded into a packet capture
// ("rtmp_source_conn" or "rtmps_source_conn", TLS secrets included).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/staticsources/handler.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/reader.hpp"

namespace rivelka::description {
struct Media;
}

namespace velm::staticsources::rtmp {

// Turns the reader's tracks into medias and registers the reader's
// callbacks, which write each frame into `*slot` (set once the path is
// ready; frames read before are dropped). Fails when no track has a
// supported codec.
using ToStreamFunc = std::function<common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>>(
    marvoth::Reader& reader, stream::SubStream** slot)>;

// The server address of a source URL: host and port, the port being 1935
// for "rtmp" and 1936 for "rtmps" when absent; an IPv6 host gets brackets.
[[nodiscard]] std::string ServerAddress(const common::URL& u);

// TLS settings for a fingerprint (null: the system's verification). A
// mismatch fails the handshake; `*mismatch` then holds "source fingerprint
// does not match: expected %s, got %s".
[[nodiscard]] std::shared_ptr<boost::asio::ssl::context> PinnedTLS(const std::string& fingerprint,
                                                                  std::shared_ptr<std::string> mismatch);

// Initializes `client` (connection, TLS, handshake, commands) in a task of
// its own, bounded by `timeout`: the set-up that times out gets
// marvoth::netconn::ErrTimeout and a closed client, a stopped caller gets
// "terminated", both once the set-up task has ended; a TLS handshake refused
// for its fingerprint gets the text in `*mismatch` (see PinnedTLS).
common::Task<common::Status> InitializeWithin(std::shared_ptr<marvoth::Client> client, std::chrono::nanoseconds timeout,
                                              std::shared_ptr<const std::string> mismatch);

class Source final : public staticsources::Source {
 public:
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  Handler* Parent = nullptr;
  ToStreamFunc ToStream;

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"rtmpSource", ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override;
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  common::Task<common::Error> read(marvoth::Client& client);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<marvoth::Client> client_;  // guarded by mutex_
  std::string remote_;                       // guarded by mutex_
};

// Registers the source for the RTMP kind (with the conversion of
// protocols/rtmp when `to_stream` is empty).
void Register(SourceFactories& factories, ToStreamFunc to_stream = {});

}  // namespace velm::staticsources::rtmp
