// The protocol clients that paths pull their static sources with and
// forward their streams through: the scheme table of the static-source
// handler and the type table of the forward manager, filled with every
// client this server has. One set per process, kept while any path manager
// runs:
//
//   core::PathClients clients(runtime);
//   path_manager.StaticSourceFactories = &clients.Sources;
//   path_manager.ForwardDestFactories = &clients.Dests;
//   ...
//   clients.Close();   // after the last path manager closed
//
// Kinds of client missing from the tables fail their runs with "no ...
// client is available in this server".
#pragma once

#include <memory>

#include "common/runtime.hpp"
#include "internal/forward/manager.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::forward::srt {
class Lingering;
}  // namespace velm::forward::srt

namespace velm::core {

// Static sources: MPEG-TS over UDP and Unix sockets, RTMP(S), HLS over
// HTTP(S), SRT, RTSP(S), RTP and WHEP. Forward destinations: RTMP(S),
// RTSP(S), SRT and WHIP.
struct PathClients {
  explicit PathClients(common::Runtime& runtime);
  ~PathClients();
  PathClients(const PathClients&) = delete;
  PathClients& operator=(const PathClients&) = delete;

  // Closes the SRT connections that outlive their destinations (before the
  // SRT library is cleaned up). The tables stay usable.
  void Close();

  std::unique_ptr<forward::srt::Lingering> SRTLingering;
  staticsources::SourceFactories Sources;
  forward::DestFactories Dests;
};

}  // namespace velm::core
