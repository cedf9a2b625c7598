// The WHIP and WHEP client: this server as the offering side of a WebRTC
// session with another server's WHIP endpoint (it publishes a path there)
// or WHEP endpoint (it reads a path from there). It speaks the HTTP side of
// both protocols (RFC 9725 and its WHEP sibling): OPTIONS for the ICE
// servers ("Link") and whether candidates may trickle ("PATCH" among the
// allowed methods), POST of the offer, one PATCH per local candidate, and
// DELETE of the session at the end; and drives one peer connection.
//
//   whip::Client c;
//   c.URL = *common::ParseURL("http://host:8889/cam/whep");
//   c.HTTPClient = &http; c.Runtime = &runtime; c.Log = this;
//   if (auto st = co_await c.Initialize(); !st) return st;   // nothing to close then
//   ... c.InboundTracks(), build the stream ..., c.StartReading();
//   auto end = co_await c.Wait();                  // "peer connection closed"
//   co_await c.Close();                            // DELETE, then the connection ends
//
// `Initialize` runs in the owner's task (on a strand) and ends at once with
// "terminated" when that task is cancelled. Once the endpoint answered the
// offer with a session, every failure of `Initialize` deletes that session
// before returning, and no peer connection stays open after a failure.
// `Wait` may run in another task of the owner while media flows; `Close`
// runs once, after a successful `Initialize`, in a task that is not being
// cancelled (reset the cancellation state first).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/url.hpp"
#include "internal/httpclient/client.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/inbound_track.hpp"
#include "internal/protocols/webrtc/outbound_track.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"

namespace webrtclib::transport {
class Net;
}

namespace velm::protocols::webrtc {
class Net;
}

namespace velm::protocols::whip {

// The largest answer a POST may bring, in bytes (exclusive).
inline constexpr size_t MaxAnswerSize = 131072;

// What the API shows of a running connection.
struct ConnectionInfo {
  std::string LocalCandidate;  // the selected pair's, as candidate labels
  std::string RemoteCandidate;
  webrtc::Stats Stats;
};

// Fills the fields that the API records of a WebRTC source and of a WHIP
// destination share: the remote address (host and port of the session's
// URL), the selected candidates and the counters.
template <typename Record>
void FillAPIRecord(Record& r, const common::URL& url, const ConnectionInfo& info) {
  r.RemoteAddr = url.Host;
  r.PeerConnectionEstablished = true;
  r.LocalCandidate = info.LocalCandidate;
  r.RemoteCandidate = info.RemoteCandidate;
  r.InboundBytes = info.Stats.BytesReceived;
  r.InboundRTPPackets = info.Stats.RTPPacketsReceived;
  r.InboundRTPPacketsLost = info.Stats.RTPPacketsLost;
  r.InboundRTPPacketsJitter = info.Stats.RTPPacketsJitter;
  r.InboundRTCPPackets = info.Stats.RTCPPacketsReceived;
  r.OutboundBytes = info.Stats.BytesSent;
  r.OutboundRTPPackets = info.Stats.RTPPacketsSent;
  r.OutboundRTCPPackets = info.Stats.RTCPPacketsSent;
}

class Client {
 public:
  // Settings, filled before Initialize.
  // The endpoint ("http" or "https"); after the POST, the session's URL.
  common::URL URL;
  // True: WHIP, this side sends its outbound tracks; false: WHEP.
  bool Publish = false;
  std::vector<std::shared_ptr<webrtc::OutboundTrack>> OutboundTracks;
  std::vector<std::shared_ptr<webrtc::OutboundDataChannel>> OutboundDataChannels;
  // Every request goes through it (TLS settings, time-out, captures); not
  // owned, required.
  httpclient::Client* HTTPClient = nullptr;
  // When not empty, every request carries "Authorization: Bearer <token>".
  std::string BearerToken;
  // Receive buffer of the ICE UDP sockets; 0: the system's.
  uint64_t UDPReadBufferSize = 0;
  bool SupportsIPv6 = false;
  // Zero values take the defaults: 5 s, 10 s, and (WHEP) 2 s.
  std::chrono::nanoseconds STUNGatherTimeout{0};
  std::chrono::nanoseconds HandshakeTimeout{0};
  std::chrono::nanoseconds TrackGatherTimeout{0};
  common::Runtime* Runtime = nullptr;  // runs the peer connection; not owned, required
  logger::Writer* Log = nullptr;       // not owned, required
  // The network the peer connection gathers on; null: the machine's
  // interfaces, every address of them a host candidate. Not owned.
  webrtclib::transport::Net* Net = nullptr;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // OPTIONS, the offer (partial when the endpoint takes PATCH, else with
  // every candidate), POST, the answer, the connection and (WHEP) the
  // remote tracks. Errors: the transport's; "bad status code: %v";
  // "bad Content-Type: expected 'application/sdp', got '%s'"; "ETag is
  // missing"; "size exceeds maximum allowed"; the Link header's, the SDP
  // reader's and the track check's errors; "deadline exceeded while waiting
  // connection"; a PATCH's errors; those of GatherInboundTracks;
  // "terminated" when the task is cancelled.
  [[nodiscard]] common::Task<common::Status> Initialize();

  // After a successful Initialize.
  [[nodiscard]] webrtc::PeerConnection* PeerConnection() const { return pc_.get(); }
  [[nodiscard]] const std::vector<std::shared_ptr<webrtc::InboundTrack>>& InboundTracks() const;
  // Starts the inbound tracks (their OnPacketRTP set before).
  void StartReading();
  // The candidates and counters, read on the connection's strand.
  [[nodiscard]] common::Task<ConnectionInfo> ReadInfo();
  // Returns "peer connection closed" once the connection failed or closed.
  [[nodiscard]] common::Task<common::Error> Wait();
  // DELETE of the session, then the peer connection closes; returns the
  // DELETE's error ("bad status code: %v" or the transport's).
  [[nodiscard]] common::Task<common::Status> Close();

 private:
  struct Setup;

  [[nodiscard]] common::Task<common::Status> optionsStep(std::vector<webrtclib::transport::ICEServer>& servers);
  [[nodiscard]] common::Task<common::Status> innerSetup(std::shared_ptr<Setup> setup);
  [[nodiscard]] common::Task<common::Status> waitConnection(std::shared_ptr<Setup> setup);
  [[nodiscard]] common::Task<common::Status> patchCandidate(std::shared_ptr<Setup> setup,
                                                            const webrtc::ICECandidateInit& c);
  [[nodiscard]] common::Task<common::Status> deleteSession();
  // Runs the request in the calling task, ended early when `stop` is set.
  [[nodiscard]] common::Task<common::Result<httpclient::ClientResponse>> request(httpclient::Request req,
                                                                                 size_t max_body, common::Signal* stop);

  bool useTrickleICE_ = false;
  std::unique_ptr<webrtc::Net> ownNet_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
};

}  // namespace velm::protocols::whip
