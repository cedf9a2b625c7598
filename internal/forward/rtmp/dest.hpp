// The RTMP forward destination: pushes a path's stream to an RTMP or RTMPS
// server (forward entries of type "rtmp").
//
//   forward::DestFactories clients;
//   forward::rtmp::Register(clients, from_stream);   // the stream-to-RTMP conversion
//
// Each run connects and publishes (port 1935 for "rtmp", 443 for "rtmps"
// when the URL has none; the stream key is the URL's fragment), reads the
// path's stream and writes its frames until the connection or the stream
// reader fails, or the run is stopped. The set-up is bounded by
// `WriteTimeout`, so a server that accepts the connection and never
// answers fails the run with "i/o timeout" and is retried by the handler.
// With a fingerprint the server's certificate is trusted only by its
// SHA-256 fingerprint. With `DumpPackets` the connection is recorded into a
// packet capture ("rtmp_dest_conn" or "rtmps_dest_conn").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "internal/forward/manager.hpp"
#include "rtmplib/amf0/amf0.hpp"
#include "rtmplib/client.hpp"
#include "rtmplib/writer.hpp"

namespace rivelka::description {
struct Session;
}

namespace velm::stream {
class Reader;
}

namespace velm::forward::rtmp {

// The codecs offered to the server: nothing (classic RTMP) when the
// description holds no codec that needs enhanced RTMP (H.265, AC-3, AV1,
// Opus, VP9, generic) and at most one video and one audio format;
// otherwise "av01", "vp09", "hvc1", "avc1", "Opus", "fLaC", "ac-3", "mp4a",
// ".mp3", so that every supported track can be sent.
[[nodiscard]] marvoth::amf0::StrictArray FourCCList(const rivelka::description::Session& desc);

// Registers on `reader` one callback per format it can send, which write
// the frames through the track writer it creates on `client` (kept alive
// while frames are on their way); returns that writer, initialized
// (metadata and sequence headers sent). Fails when the stream holds nothing
// that can be sent.
using FromStreamFunc = std::function<common::Task<common::Result<std::shared_ptr<marvoth::Writer>>>(
    std::shared_ptr<stream::Stream> stream, std::shared_ptr<rivelka::description::Session> desc,
    stream::Reader& reader, std::shared_ptr<marvoth::Client> client, std::chrono::nanoseconds write_timeout,
    marvoth::amf0::StrictArray fourccs)>;

// The conversion of the stream into RTMP tracks (protocols/rtmp), the
// write deadline being set on the client's connection.
[[nodiscard]] FromStreamFunc DefaultFromStream();

class Dest final : public forward::Dest {
 public:
  std::shared_ptr<stream::Stream> Stream;
  std::string URL;  // the destination
  std::string DestFingerprint;
  std::chrono::nanoseconds WriteTimeout{};
  // Records the connection into a packet capture ("rtmp_dest_conn" or
  // "rtmps_dest_conn").
  bool DumpPackets = false;
  logger::Writer* Parent = nullptr;
  FromStreamFunc FromStream;

  [[nodiscard]] defs::ForwardDestInfo Info() const override;
  common::Task<common::Error> Run() override;

 private:
  common::Task<common::Error> forward(const std::shared_ptr<marvoth::Client>& client);

  mutable std::shared_mutex mutex_;
  std::shared_ptr<marvoth::Client> client_;  // guarded by mutex_
  std::string remote_;                       // guarded by mutex_
};

// Registers the destination for the type "rtmp" (DefaultFromStream when
// `from_stream` is empty).
void Register(DestFactories& factories, FromStreamFunc from_stream = {});

}  // namespace velm::forward::rtmp
