// The RTSP forward destination: publishes a path's stream to an RTSP or
// RTSPS server (forward entries of type "rtsp").
//
//   forward::DestFactories clients;
//   forward::rtsp::Register(clients);
//
// Each run announces the stream's current description (taken once per
// run), sets up every media with the destination URL as base URL, records,
// and then sends the RTP packets of every unit with the unit's absolute
// time. The client picks the transport and may switch it (logged at
// warning level). A run ends when the server closes the connection or
// falls silent, when a write fails for another reason than a full write
// queue, or when the stream stops the reader. A full write queue loses
// that packet only: the losses are counted and logged at warning level at
// most once a second. With a fingerprint the server's certificate is
// trusted only by its SHA-256 fingerprint.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/forward/manager.hpp"

namespace rivelka {
class Client;
}

namespace velm::forward::rtsp {

class Dest final : public forward::Dest {
 public:
  std::shared_ptr<stream::Stream> Stream;
  std::string URL;  // the destination, "rtsp://" or "rtsps://"
  std::string DestFingerprint;
  std::chrono::nanoseconds ReadTimeout{};
  std::chrono::nanoseconds WriteTimeout{};
  logger::Writer* Parent = nullptr;
  common::Runtime* Runtime = nullptr;

  // Empty until RECORD succeeded and again after the run.
  [[nodiscard]] defs::ForwardDestInfo Info() const override;
  common::Task<common::Error> Run() override;

 private:
  common::Task<common::Error> publish(std::shared_ptr<rivelka::Client> client);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<rivelka::Client> client_;  // guarded by mutex_, while recording
};

// Registers the destination for the type "rtsp".
void Register(DestFactories& factories);

}  // namespace velm::forward::rtsp
