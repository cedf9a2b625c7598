/*
 * Refuses every call with a fixed error and touches none of its three arguments, so no track is
 * added.
 */
#include "internal/servers/webrtc/reader_tracks.hpp"

namespace velm::servers::webrtc {

common::Status setupReaderTracks(const rivelka::description::Session& /*desc*/, stream::Reader& /*reader*/,
                                 protocols::webrtc::PeerConnection& /*pc*/) {
  return common::Fail("the conversion of streams to WebRTC tracks is not available");
}

}  // namespace velm::servers::webrtc
