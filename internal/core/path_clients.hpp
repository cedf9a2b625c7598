// The protocol clients that paths pull their static sources with and
// forward their streams through: the scheme table of the static-source
// handler and the type table of the forward manager, filled with every
// client this server has.
//
//   core::ClientConversions conv;             // from the protocol servers
//   conv.RTMPToStream = ...; conv.RTMPFromStream = ...;
//   auto sources = core::StaticSourceClients(runtime, conv);
//   auto dests = core::ForwardDestClients(conv);
//   path_manager.StaticSourceFactories = &sources;   // both outlive the manager
//   path_manager.ForwardDestFactories = &dests;
//
// Kinds of client whose conversion between the protocol and the path's
// stream is not given stay out of the tables: their runs fail with "no ...
// client is available in this server".
#pragma once

#include "common/runtime.hpp"
#include "internal/forward/manager.hpp"
#include "internal/forward/rtmp/dest.hpp"
#include "internal/staticsources/handler.hpp"
#include "internal/staticsources/rtmp/source.hpp"

namespace velm::core {

// The conversions between protocols and the path's stream that clients
// need and that live with the protocols' servers.
struct ClientConversions {
  staticsources::rtmp::ToStreamFunc RTMPToStream;
  forward::rtmp::FromStreamFunc RTMPFromStream;
};

// MPEG-TS over UDP and Unix sockets always; RTMP(S) with its conversion.
[[nodiscard]] staticsources::SourceFactories StaticSourceClients(common::Runtime& runtime,
                                                                 const ClientConversions& conv);
// RTMP(S) with its conversion.
[[nodiscard]] forward::DestFactories ForwardDestClients(const ClientConversions& conv);

}  // namespace velm::core
