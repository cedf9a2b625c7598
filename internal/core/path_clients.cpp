#include "internal/core/path_clients.hpp"

#include "internal/staticsources/mpegts/source.hpp"

namespace velm::core {

staticsources::SourceFactories StaticSourceClients(common::Runtime& runtime, const ClientConversions& conv) {
  staticsources::SourceFactories f;
  f[staticsources::Kind::MPEGTS] = staticsources::mpegts::Factory(runtime);
  if (conv.RTMPToStream) staticsources::rtmp::Register(f, conv.RTMPToStream);
  return f;
}

forward::DestFactories ForwardDestClients(const ClientConversions& conv) {
  forward::DestFactories f;
  if (conv.RTMPFromStream) forward::rtmp::Register(f, conv.RTMPFromStream);
  return f;
}

}  // namespace velm::core
