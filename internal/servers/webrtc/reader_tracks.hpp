// The tracks through which a reading session sends a path's stream: one
// outgoing track per media the connection can carry, each fed by a callback
// of the session's stream reader. Runs before the peer connection starts.
#pragma once

#include "common/error.hpp"

namespace rivelka::description {
struct Session;
}
namespace velm::stream {
class Reader;
}
namespace velm::protocols::webrtc {
class PeerConnection;
}

namespace velm::servers::webrtc {

// Fails when the stream has nothing the connection can carry.
[[nodiscard]] common::Status setupReaderTracks(const rivelka::description::Session& desc, stream::Reader& reader,
                                               protocols::webrtc::PeerConnection& pc);

}  // namespace velm::servers::webrtc
