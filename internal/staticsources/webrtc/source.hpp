// The WHEP source: pulls a path's stream from another server's WHEP
// endpoint (a path whose `source` begins with "whep://" or "wheps://",
// read as "http://" and "https://").
//
//   staticsources::SourceFactories clients;
//   staticsources::webrtc::Register(clients, runtime);
//
// Each run starts from nothing: an HTTP client of its own (every request
// bounded by `ReadTimeout`, HTTPS pinned to the path's "sourceFingerprint"
// when set, captures named "whep_source_conn" or "wheps_source_conn" with
// "dumpPackets") and a WHEP client with the path's "whepBearerToken" and
// WHEP time-outs. Once connected with its remote tracks, the path gets one
// media per track (RTP packets kept; NTP replaced unless
// "useAbsoluteTimestamp") and every packet. A run ends with the client's
// error ("peer connection closed" when the remote side goes), after which
// the handler starts another; a run that fails after the remote endpoint
// made a session deletes that session. New path settings reach the next run
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "internal/staticsources/handler.hpp"

namespace webrtclib::transport {
class Net;
}

namespace velm::staticsources::webrtc {

class Source final : public staticsources::Source {
 public:
  // Set by the factory before Run.
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  uint64_t UDPReadBufferSize = 0;
  bool SupportsIPv6 = false;
  Handler* Parent = nullptr;           // not owned
  common::Runtime* Runtime = nullptr;  // runs the peer connection; not owned
  // The network the connection gathers on; null: the machine's. Not owned.
  webrtclib::transport::Net* Net = nullptr;

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"webRTCSource", ""}; }
  // The connection's record, refreshed once a second; none while no
  // connection stands.
  [[nodiscard]] defs::StaticSourceInfo Info() const override;
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  // Lines go to the handler behind "[WebRTC source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<defs::APIStaticSourceTypeSpecificWebRTC> info_;
};

// The capture prefix of a source URL: its scheme and "_source_conn".
[[nodiscard]] std::string CapturePrefix(std::string_view scheme);

// Registers the source for the WebRTC kind ("whep://", "wheps://").
void Register(SourceFactories& factories, common::Runtime& runtime);

}  // namespace velm::staticsources::webrtc
