/*
 * Builds the two lookup tables through which paths reach their protocol clients, and owns the SRT
 * state behind one of them. Two helper functions fill the source and destination tables once, at
 * construction, partly by direct assignment and partly through each protocol's Register function.
 * The SRT destination entry is given a reference to the owned Lingering object, so that object has
 * to outlive the use of the table.
 */
#include "internal/core/path_clients.hpp"

#include "internal/forward/moq/dest.hpp"
#include "internal/forward/rtmp/dest.hpp"
#include "internal/forward/rtsp/dest.hpp"
#include "internal/forward/srt/dest.hpp"
#include "internal/forward/webrtc/dest.hpp"
#include "internal/staticsources/hls/source.hpp"
#include "internal/staticsources/moq/source.hpp"
#include "internal/staticsources/mpegts/source.hpp"
#include "internal/staticsources/rtmp/source.hpp"
#include "internal/staticsources/rtp/source.hpp"
#include "internal/staticsources/rtsp/source.hpp"
#include "internal/staticsources/srt/source.hpp"
#include "internal/staticsources/webrtc/source.hpp"

namespace velm::core {

namespace {

staticsources::SourceFactories StaticSourceClients(common::Runtime& runtime) {
  staticsources::SourceFactories f;
  f[staticsources::Kind::MPEGTS] = staticsources::mpegts::Factory(runtime);
  staticsources::rtmp::Register(f);
  staticsources::hls::Register(f, runtime);
  f[staticsources::Kind::SRT] = staticsources::srt::Factory(runtime);
  staticsources::rtsp::Register(f, runtime);
  f[staticsources::Kind::RTP] = staticsources::rtp::Factory(runtime);
  staticsources::webrtc::Register(f, runtime);
  staticsources::moq::Register(f, runtime);
  return f;
}

forward::DestFactories ForwardDestClients(common::Runtime& runtime, forward::srt::Lingering& srt_lingering) {
  forward::DestFactories f;
  forward::rtmp::Register(f);
  forward::rtsp::Register(f);
  forward::srt::Register(f, srt_lingering);
  forward::webrtc::Register(f, runtime);
  forward::moq::Register(f, runtime);
  return f;
}

}  // namespace

// The initializers run in the order the members are declared, so SRTLingering has to stay declared
// before Dests, whose initializer dereferences it.
PathClients::PathClients(common::Runtime& runtime)
    : SRTLingering(std::make_unique<forward::srt::Lingering>(runtime)),
      Sources(StaticSourceClients(runtime)),
      Dests(ForwardDestClients(runtime, *SRTLingering)) {}

PathClients::~PathClients() { Close(); }

// The object is closed but not released, so the reference given to the destination table stays
// valid. The destructor calls this again after an explicit Close.
void PathClients::Close() { SRTLingering->CloseAll(); }

}  // namespace velm::core
