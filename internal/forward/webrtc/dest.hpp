// The WHIP destination: pushes a path's stream to another server's WHIP
// endpoint (forward entries "whip://..." and "whips://...", read as
// "http://" and "https://").
//
//   forward::DestFactories factories;
//   forward::webrtc::Register(factories, runtime);
//
// Each run chooses the tracks of the stream (at most one video and one
// audio track and a "KLV" data channel; a stream without any that WebRTC
// carries fails before any request), then publishes them through a WHIP
// client with the destination's bearer token, HTTPS pinned to its
// fingerprint when set. It ends with the client's end ("peer connection
// closed"), with the reader's error (H.264 with B-frames, for instance) or
// when stopped; the remote session is then deleted.
#pragma once

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "internal/forward/manager.hpp"

namespace webrtclib::transport {
class Net;
}
namespace velm::stream {
class Reader;
}

namespace velm::forward::webrtc {

class Dest final : public forward::Dest, public logger::Writer {
 public:
  std::shared_ptr<stream::Stream> Stream;
  std::string URL;  // the resolved destination
  std::string DestFingerprint;
  std::chrono::nanoseconds ReadTimeout{};
  std::string BearerToken;
  logger::Writer* Parent = nullptr;    // not owned
  common::Runtime* Runtime = nullptr;  // runs the peer connection; not owned
  // The network the connection gathers on; null: the machine's. Not owned.
  webrtclib::transport::Net* Net = nullptr;

  // The outbound bytes and the connection's record, refreshed once a
  // second; zero and none while no connection stands.
  [[nodiscard]] defs::ForwardDestInfo Info() const override;
  common::Task<common::Error> Run() override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<defs::APIForwardDestTypeSpecificWebRTC> info_;
  stream::Reader* reader_ = nullptr;
};

// Registers the destination for the type "webRTC".
void Register(DestFactories& factories, common::Runtime& runtime);

}  // namespace velm::forward::webrtc
