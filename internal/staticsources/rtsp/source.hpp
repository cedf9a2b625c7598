// The RTSP source: pulls a path's stream from a remote RTSP server (a
// camera, an encoder or another server), for a path whose `source` begins
// with "rtsp://", "rtsps://", "rtsp+http://", "rtsps+http://", "rtsp+ws://"
// or "rtsps+ws://".
//
//   staticsources::SourceFactories clients;
//   staticsources::rtsp::Register(clients, runtime);
//
// Each run drives one library client: DESCRIBE, SETUP of every medium that
// is not a back channel, then the path is made ready with the set-up
// medias (`attach`), then PLAY with the Range that "rtspRangeType" and
// "rtspRangeStart" ask for, and "Scale" when "rtspScale" is set. Received
// packets become units of the path's stream. The run ends with the
// client's error (the server closed the connection, fell silent...); the
// handler starts a new one 5 s later. Lost and undecodable packets never
// end a run: they are counted and logged at warning level at most once a
// second. With "sourceFingerprint" set the server's certificate is
// trusted only by its SHA-256 fingerprint.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/staticsources/handler.hpp"
#include "rtsplib/headers/range.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/server/handler.hpp"

namespace common {
class Runtime;
class Clock;
}  // namespace common

namespace rivelka {
class Client;
namespace description {
struct Session;
}
}  // namespace rivelka

namespace velm::counterdumper {
class Dumper;
}
namespace velm::errordumper {
class Dumper;
}

namespace velm::staticsources::rtsp {

// How a source URL is dialled: the scheme the client speaks ("rtsp" or
// "rtsps"), the tunnel that carries RTSP, and the URL of DESCRIBE (the
// source URL with that scheme).
struct Target {
  std::string Scheme;
  rivelka::Tunnel Tunnel = rivelka::TunnelNone;
  common::URL URL;
};

// "rtsp", "rtsp+http" and "rtsp+ws" speak "rtsp", every other scheme
// "rtsps"; "+http" asks for the HTTP tunnel, "+ws" for the WebSocket one.
// Fails with the URL parsers' errors.
[[nodiscard]] common::Result<Target> TargetOf(std::string_view source);

// The Range header of PLAY: an open range from "rtspRangeStart" read as a
// duration ("npt", "smpte") or as a compact UTC time ("clock",
// 20240131T153000Z); nothing for any other type. A start that does not
// read fails, the empty one included.
[[nodiscard]] common::Result<std::optional<rivelka::headers::Range>> CreateRangeHeader(const conf::Path& c);

// "rtspUDPSourcePortRange" as the client's two local ports. Anything but
// two numbers of at most 65535 fails with an error naming the setting.
[[nodiscard]] common::Result<std::array<uint16_t, 2>> UDPSourcePortRange(const conf::Path& c);

class Source final : public staticsources::Source {
 public:
  // Set by the handler before Run.
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  int WriteQueueSize = 0;
  uint64_t UDPReadBufferSize = 0;  // 0 keeps the system's default
  Handler* Parent = nullptr;
  common::Runtime* Runtime = nullptr;
  // The clock of the once-a-second reports; the steady clock when null.
  common::Clock* Clock = nullptr;

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"rtspSource", ""}; }
  // While a client runs: its peer, transport and counters.
  [[nodiscard]] defs::StaticSourceInfo Info() const override;
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

  // What one run shares between its steps.
  struct Pull;

 private:
  common::Task<common::Error> pull(std::shared_ptr<Pull> p);
  // Makes the path ready with the set-up medias and connects the client's
  // packets to the path's stream. Every way of feeding the path starts
  // here; `Pull::ready` tells the run to report the end to the path.
  common::Task<common::Status> attach(std::shared_ptr<Pull> p, std::shared_ptr<rivelka::description::Session> desc);
  // With "rtspDemuxMpegts" on and one MPEG-TS medium: the transport
  // stream's tracks are offered instead, once the demuxer found them.
  common::Status attachDemuxer(std::shared_ptr<Pull> p, std::shared_ptr<rivelka::description::Session> desc);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<rivelka::Client> client_;  // guarded by mutex_, while a run has one
};

// Registers the source for the RTSP kind.
void Register(SourceFactories& factories, common::Runtime& runtime);

}  // namespace velm::staticsources::rtsp
