// The fan-out point between one source of RTP packets and every RTSP
// session of the library's server that plays it.
//
// The owner (the stream core of a path, or a test program) creates one per
// served stream and server, feeds it every outgoing RTP packet and closes it
// when the stream ends:
//
//   auto st = std::make_shared<rivelka::ServerStream>();
//   st->Server = &server;                 // a started server
//   st->Desc = desc;
//   if (auto ok = st->Initialize(); !ok) ...
//   ...
//   st->Close();
//
// Besides the write path the stream gives what the server needs to answer
// requests about it: the description of a DESCRIBE answer, where each media
// is named "trackID=" and its index in `Desc`.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/description/session.hpp"

namespace rivelka {

class Server;

class ServerStream {
 public:
  // The server whose readers this stream feeds; it must be started.
  rivelka::Server* Server = nullptr;
  // What is served; its medias are the identities every write names.
  std::shared_ptr<description::Session> Desc;

  ServerStream();
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Fails with "server not present or not initialized", or
  // ErrServerH264PacketizationMode0 for an H.264 media in single-NAL-unit
  // mode on a server that offers UDP.
  [[nodiscard]] common::Status Initialize();
  // Ends the stream.
  void Close();
  // Refreshes the format parameters that DESCRIBE answers carry from the
  // formats of Desc (after the owner changed them).
  void ReloadDesc();

  // A new description for a DESCRIBE answer: Desc's title and FEC groups,
  // the multicast flag, and each media (back channels only when asked for)
  // with control "trackID=<index in Desc>" and copies of its formats.
  [[nodiscard]] common::Result<description::Session> DescForDescribe(bool multicast, bool back_channels) const;

 private:
  struct Media {
    std::shared_ptr<description::Media> media;
    int track_id = 0;
    // Copies of the formats for DESCRIBE answers; guarded by desc_mutex_.
    std::vector<std::shared_ptr<format::Format>> formats_for_desc;
  };

  mutable std::shared_mutex desc_mutex_;
  std::vector<Media> medias_;  // in Desc's order, built by Initialize
  bool closed_ = false;
};

}  // namespace rivelka
