// The metrics' registration of the WebRTC server, apart from the server so
// that the metrics component implements it without the WebRTC stack.
#pragma once

namespace velm::defs {
class APIWebRTCServer;
}

namespace velm::servers::webrtc {

class serverMetrics {
 public:
  virtual ~serverMetrics() = default;
  // The server for later "/metrics" answers, or none (nullptr).
  virtual void SetWebRTCServer(defs::APIWebRTCServer* s) = 0;
};

}  // namespace velm::servers::webrtc
