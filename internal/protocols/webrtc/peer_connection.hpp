// The one peer connection through which the WebRTC server's sessions, the
// WHIP and WHEP client, the WHEP source and the WHIP destination reach the
// WebRTC stack (webrtclib/peer).
//
// The owner fills the settings, calls `Start`, drives one offer/answer
// exchange (the client offers, the server answers), waits for the
// connection, and then either receives (`Publish` false) or sends on its
// outbound tracks (`Publish` true); `Close` once at the end:
//
//   webrtc::PeerConnection pc;
//   pc.Runtime = &runtime; pc.Net = &net; pc.ICEUDPMux = mux; pc.Log = this;
//   if (auto st = pc.Start(); !st) return st;          // nothing to close then
//   auto answer = co_await pc.CreateFullAnswer(offer, false);
//   ...
//   co_await pc.WaitUntilConnected(handshake_timeout);
//   co_await pc.AsyncClose();
//
// The stack's callbacks become signals and one queue: `Connected` and
// `Failed` (fresh signals, set at the state change they wait for),
// `GatheringDone` (replaced at each ICE restart) and `NewLocalCandidate`,
// from which the offering owner trickles candidates. Every description
// handed out has its candidates filtered (candidates.hpp).
//
// The awaitable operations run in the owner's task, which must run on a
// strand (they combine waits); they reach the stack on the connection's own
// strand. `Connected`, `Failed`, `GatheringDone` and `NewLocalCandidate`
// may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/actor.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/webrtc/inbound_track.hpp"
#include "internal/protocols/webrtc/outbound_track.hpp"
#include "rtsplib/srtp/profile.hpp"
#include "webrtclib/dtls/certificate.hpp"
#include "webrtclib/transport/ice_server.hpp"
#include "webrtclib/transport/net.hpp"

namespace webrtclib::peer {
class PeerConnection;
struct RemoteTrackEvent;
}  // namespace webrtclib::peer
namespace webrtclib::jsep {
class CodecRegistry;
}
namespace webrtclib::transport {
class UDPMux;
class TCPMux;
}  // namespace webrtclib::transport

namespace velm::protocols::webrtc {

// RTCSessionDescriptionInit: type "offer" or "answer", and the SDP text.
struct SessionDescription {
  std::string Type;
  std::string SDP;
};

// RTCIceCandidateInit.
struct ICECandidateInit {
  std::string Candidate;  // "candidate:" and the attribute's value
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;
  std::string UsernameFragment;
};

// The shared ICE TCP listener: the mux and the address it accepts on
// (whose port additional host candidates carry). Made by the server.
struct TCPMuxWrapper {
  webrtclib::transport::TCPMux* Mux = nullptr;  // not owned
  uint16_t Port = 0;
};

// RTCPeerConnectionState with the numbers of the system; Unknown before the
// first change.
enum class PeerConnectionState : uint8_t { Unknown, New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed";
// "unknown" for Unknown.
[[nodiscard]] std::string_view String(PeerConnectionState s);

// The last reported state, frozen once failed or closed, with the waiters
// of states to come.
class StateTracker {
 public:
  // Takes a new state; false (ignored) once the state is failed or closed.
  bool Update(PeerConnectionState s);
  [[nodiscard]] PeerConnectionState Get() const;
  // A signal set as soon as the state is connected (at once when it is).
  [[nodiscard]] std::shared_ptr<common::Signal> Connected();
  // A signal set as soon as the state is failed or closed, or at `End`.
  [[nodiscard]] std::shared_ptr<common::Signal> Failed();
  // The connection's context ended: every Failed signal is set.
  void End();

 private:
  mutable std::mutex mutex_;
  PeerConnectionState state_ = PeerConnectionState::Unknown;
  bool ended_ = false;
  std::vector<std::shared_ptr<common::Signal>> connected_;
  std::vector<std::shared_ptr<common::Signal>> failed_;
};

struct Stats {
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t RTPPacketsReceived = 0;
  uint64_t RTPPacketsSent = 0;
  uint64_t RTPPacketsLost = 0;
  double RTPPacketsJitter = 0;
  uint64_t RTCPPacketsReceived = 0;
  uint64_t RTCPPacketsSent = 0;
};

class PeerConnection {
 public:
  // Settings, filled before Start.
  common::Runtime* Runtime = nullptr;  // runs the connection; not owned, required
  // The DTLS certificate; empty: the process's (processCertificate).
  std::shared_ptr<const webrtclib::dtls::Certificate> Certificate;
  webrtclib::transport::Net* Net = nullptr;  // not owned, required
  // UDP host candidates on ephemeral ports of this connection's own (the
  // client's case; the server shares ICEUDPMux).
  bool LocalRandomUDP = false;
  webrtclib::transport::UDPMux* ICEUDPMux = nullptr;  // not owned
  TCPMuxWrapper* ICETCPMux = nullptr;                 // not owned
  std::vector<webrtclib::transport::ICEServer> ICEServers;
  bool IPsFromInterfaces = false;
  std::vector<std::string> IPsFromInterfacesList;
  std::vector<std::string> IPsFromInterfacesExcludeList;
  std::vector<std::string> AdditionalHosts;
  // How long gathering waits for STUN and TURN servers; 0 means 5 s.
  std::chrono::nanoseconds STUNGatherTimeout{0};
  bool SupportsIPv6 = false;
  // The SRTP protection profiles, in order of preference; empty: the
  // stack's (AEAD_AES_128_GCM, then AES_CM_128_HMAC_SHA1_80).
  std::vector<rivelka::srtp::Profile> SRTPProfiles;
  bool Publish = false;
  // Publishing: sent, in this order; Start may append the audio filler.
  std::vector<std::shared_ptr<OutboundTrack>> OutboundTracks;
  std::vector<std::shared_ptr<OutboundDataChannel>> OutboundDataChannels;
  logger::Writer* Log = nullptr;  // not owned, required

  PeerConnection();
  // Close must have been called after a successful Start.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Builds the stack's connection from the settings. Fails with the codec
  // registry's or the certificate's error; nothing stays open then and
  // Close is not needed.
  [[nodiscard]] common::Status Start();

  // An offer for trickle ICE, returned at once (its candidates follow on
  // NewLocalCandidate). With `restart` an ICE restart, refused with "tried
  // an ICE restart before candidate gathering is complete" while the
  // gathering runs.
  [[nodiscard]] common::Task<common::Result<SessionDescription>> CreatePartialOffer(bool restart);
  // An offer with every candidate: returned once gathering ended.
  [[nodiscard]] common::Task<common::Result<SessionDescription>> CreateFullOffer();
  [[nodiscard]] common::Task<common::Status> SetAnswer(SessionDescription answer);
  [[nodiscard]] common::Task<SessionDescription> RemoteDescription();
  [[nodiscard]] common::Task<common::Status> AddRemoteCandidate(ICECandidateInit c);
  // Answers `offer` with every candidate, once gathering ended. Fails with
  // "codecs not supported by client" when the offer wants media of a kind
  // this side sends without a codec in common, with the restart guard's
  // error when `restarted`, or with the stack's errors.
  [[nodiscard]] common::Task<common::Result<SessionDescription>> CreateFullAnswer(SessionDescription offer,
                                                                                  bool restarted);
  // Fails with "terminated" when closed first, or "deadline exceeded while
  // waiting connection".
  [[nodiscard]] common::Task<common::Status> WaitUntilConnected(std::chrono::nanoseconds timeout);

  // Reading: collects the remote tracks, as many as the remote description
  // announces (one per section, or one per rid), sorted by section, rid,
  // then ids. After `timeout` keeps those that came, or fails with
  // "deadline exceeded while waiting tracks" when none did; "peer
  // connection closed" when the connection failed or closed first,
  // "terminated" when it was closed.
  [[nodiscard]] common::Task<common::Status> GatherInboundTracks(std::chrono::nanoseconds timeout);
  [[nodiscard]] const std::vector<std::shared_ptr<InboundTrack>>& InboundTracks() const { return inbound_tracks_; }
  // Starts every inbound track (their OnPacketRTP set before). Once.
  void StartReading();

  [[nodiscard]] std::shared_ptr<common::Signal> Connected() { return state_.Connected(); }
  [[nodiscard]] std::shared_ptr<common::Signal> Failed() { return state_.Failed(); }
  [[nodiscard]] common::Channel<ICECandidateInit>& NewLocalCandidate() { return new_local_candidate_; }
  [[nodiscard]] std::shared_ptr<common::Signal> GatheringDone();
  [[nodiscard]] PeerConnectionState State() const { return state_.Get(); }

  // The labels (candidateLabel) of the selected pair's candidates; empty
  // before ICE selected one.
  [[nodiscard]] common::Task<std::string> LocalCandidate();
  [[nodiscard]] common::Task<std::string> RemoteCandidate();
  [[nodiscard]] common::Task<webrtc::Stats> Stats();

  // Ends the connection: the tracks stop, the stack closes gracefully
  // (DTLS close_notify), and every task of the connection has ended on
  // return. Blocking form for threads outside the pool. Idempotent.
  void Close();
  [[nodiscard]] common::Task<void> AsyncClose();

 private:
  struct GatheringEvent {
    std::optional<ICECandidateInit> Candidate;  // nothing: the end of gathering
  };

  // Under gathering_mutex_: fails while gathering runs, else opens a new
  // gathering.
  common::Status RestartGuard();
  common::Task<common::Status> WaitGathering();
  common::Task<common::Result<SessionDescription>> Filtered(std::string type, std::string sdp);
  common::Task<void> HandOverCandidates();
  void OnState(PeerConnectionState s);
  void OpenDataChannels();
  void CloseTracks();
  std::string CandidateLabels(bool local) const;  // on the strand

  std::vector<std::shared_ptr<InboundTrack>> inbound_tracks_;
  std::atomic<bool> reading_started_{false};
  common::Channel<std::shared_ptr<webrtclib::peer::RemoteTrackEvent>> inbound_track_{32};
  bool channels_opened_ = false;  // on the strand

  std::unique_ptr<common::Actor> actor_;
  std::unique_ptr<webrtclib::jsep::CodecRegistry> codecs_;
  std::unique_ptr<webrtclib::peer::PeerConnection> pc_;
  StateTracker state_;
  common::Signal closing_;
  bool remote_is_answer_ = false;  // on the strand
  bool started_ = false;
  bool closed_ = false;

  std::mutex gathering_mutex_;
  std::shared_ptr<common::Signal> gathering_done_ = std::make_shared<common::Signal>();
  common::Channel<GatheringEvent> gathering_events_{1024};
  common::Channel<ICECandidateInit> new_local_candidate_{1};
};

}  // namespace velm::protocols::webrtc
