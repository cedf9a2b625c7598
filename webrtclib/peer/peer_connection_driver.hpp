// The stack's peer connection: one ICE agent (transport/agent_driver.hpp),
// DTLS over its selected pair, SRTP keyed by the handshake, and SCTP data
// channels over DTLS, joined on its owner's strand and negotiated by offers
// and answers (jsep/).
//
//   peer::PeerConnection::Settings s;
//   s.Certificate = cert;                 // the process's
//   s.ICE.Net = &net; s.ICE.Mux = mux;    // as for an agent; its role follows the negotiation
//   s.Codecs = &registry;
//   s.DataChannels = true;
//   peer::PeerConnection pc(strand, std::move(s));
//   pc.OnLocalCandidate = [&](const peer::CandidateInit& c) { Trickle(c); };
//   pc.OnStateChange = [&](peer::State st) { ... };
//   pc.OnDataChannel = ...; pc.OnMessage = ...;
//   ... on the strand, as the answering side:
//   auto answer = pc.CreateAnswer(offer_text);      // ICE gathering starts
//   pc.AddRemoteCandidate("candidate:...");         // trickled by the peer
//   ... once State::Connected: pc.OpenDataChannel({.Label = "KLV", .Ordered = false});
//   co_await pc.AsyncClose();                        // or Close() off the pool
//
// States (RTCPeerConnectionState): new until ICE checks; connecting while
// ICE checks or DTLS shakes hands; connected once both are up;
// disconnected while ICE lost its pair (back to connected when it returns);
// failed when ICE or DTLS failed; closed after Close or the peer's
// close_notify. Failed and closed are final.
//
// Gathering starts with the first local description (the offerer's agent
// is the controlling one) and restarts with an ICE restart; each local
// candidate is reported once the call that set the description returned,
// then the end of gathering. The remote description is outside input:
// jsep/ caps and checks it, and candidates beyond the agent's cap are
// refused there.
//
// Media: each of `Settings::Tracks` is a local track fed ready-made RTP
// packets (WriteTrackRTP) from the thread that has them, a stream reader's
// callback: the packets take the negotiated payload type and the track's
// SSRC and leave through the selected pair in one batched send, under the
// media sender's short lock (rtp/media_sender.hpp), never through the
// strand. What the peer sends is unprotected and told apart on the strand
// (rtp/media_receiver.hpp): each new stream is raised as a remote track
// (OnTrack), read by its own reader. Lost packets are asked for (NACK),
// answered with RTX or resends, and transport-wide feedback goes out every
// 100 ms; statistics and reports are the owner's, through WriteRTCP.
//
// Every member except Close, AsyncClose, WriteRTP, WriteRTCP and
// WriteTrackRTP runs on the strand, and every callback is called there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "common/ring_buffer.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "webrtclib/dtls/certificate.hpp"
#include "webrtclib/dtls/engine.hpp"
#include "webrtclib/jsep/answer.hpp"
#include "webrtclib/jsep/offer.hpp"
#include "webrtclib/rtp/media_receiver.hpp"
#include "webrtclib/rtp/media_sender.hpp"
#include "webrtclib/sctp/association.hpp"
#include "webrtclib/transport/agent_driver.hpp"

namespace webrtclib::rtp {
class FeedbackDriver;
}

namespace webrtclib::peer {

enum class State : uint8_t { New, Connecting, Connected, Disconnected, Failed, Closed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
[[nodiscard]] std::string_view String(State s);

// A local candidate as RTCIceCandidateInit carries it.
struct CandidateInit {
  std::string Candidate;  // "candidate:" and the attribute's value
  std::string SDPMid;
  uint16_t SDPMLineIndex = 0;
};

// Counters of the connection, read on the strand.
struct Stats {
  // The ICE transport's bytes: every datagram of the selected pair's peer
  // that is not STUN, and every datagram sent over the pair.
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t RTPPacketsDropped = 0;  // SRTP or SRTCP packets that failed to unprotect
  uint64_t RTCPPacketsReceived = 0;
  uint64_t RTCPPacketsSent = 0;
  // Datagrams the test hooks dropped.
  uint64_t DroppedIncoming = 0;
  // The media engines' own counters.
  rtp::ReceiverStats Receiver;
  rtp::SenderStats Sender;
};

// A stream the peer sends, raised by its first packet.
struct RemoteTrackEvent {
  std::shared_ptr<rtp::RemoteTrack> Track;  // its packets and RTCP; Info() has its mid, rid and SSRC
  jsep::MediaKind Kind = jsep::MediaKind::Video;
  jsep::Codec Codec;                              // of the payload type of its first packet
  std::vector<jsep::HeaderExtension> Extensions;  // negotiated for its media section
};

// The connection was closed, or failed.
inline constexpr common::ErrorKind ErrClosed{"peer connection closed"};

class PeerConnection {
 public:
  struct Settings {
    // Required: this process's certificate.
    std::shared_ptr<const dtls::Certificate> Certificate;
    // The agent's settings; its role is set by the negotiation.
    transport::AgentDriver::Settings ICE;
    // The codecs, feedback and header extensions; not owned, required.
    const jsep::CodecRegistry* Codecs = nullptr;
    // Publishing: `Tracks` are sent (offers: one sendonly section each;
    // answers: to sections that receive). Otherwise offers receive video
    // then audio, and answers receive every section that sends.
    bool Publish = false;
    std::vector<jsep::LocalTrack> Tracks;
    bool DataChannels = true;
    uint64_t MaxMessageSize = 262144;
    // The SRTP protection profiles DTLS offers or accepts, in order of
    // preference.
    std::vector<rivelka::srtp::Profile> SRTPProfiles = dtls::Config{}.SRTPProfiles;
    // Limits of the media engines.
    rtp::SenderLimits SenderLimits;
    rtp::ReceiverLimits ReceiverLimits;
    // Test hooks for lossy links: SRTP and SRTCP datagrams for which they
    // return true are dropped, as the link would drop them. The outgoing
    // one is called from the writing threads under the send lock.
    std::function<bool(common::ByteView)> DropIncoming;
    std::function<bool(common::ByteView)> DropOutgoing;
  };

  // Strand callbacks.
  std::function<void(const CandidateInit&)> OnLocalCandidate;
  std::function<void()> OnGatheringComplete;
  std::function<void(State)> OnStateChange;
  // A channel the peer opened, or one of ours that the peer acknowledged.
  std::function<void(const sctp::Channel&)> OnDataChannel;
  std::function<void(sctp::Message)> OnMessage;
  std::function<void(uint16_t)> OnDataChannelClosed;
  // Unprotected RTP and RTCP packets of the peer; the view lasts for the call.
  std::function<void(common::ByteView)> OnRTP;
  std::function<void(common::ByteView)> OnRTCP;
  // A new remote track.
  std::function<void(const RemoteTrackEvent&)> OnTrack;
  // RTCP about a local track (its index in Settings::Tracks): reception
  // reports, PLI, FIR, and NACKs once they were answered. The same packets
  // are also queued for ReadLocalTrackRTCP.
  std::function<void(size_t track, const rivelka::rtcp::Packet&)> OnLocalTrackRTCP;

  PeerConnection(common::Strand strand, Settings settings);
  // Close must have been called when an exchange started.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Makes an offer and sets it as the local description; the next remote
  // description must be its answer. With `ice_restart` the agent takes new
  // credentials and gathers again (an offer with ICE restart). Fails with
  // jsep::CreateOffer's errors, the agent's start errors, "peer connection:
  // offer already pending" or ErrClosed.
  [[nodiscard]] common::Result<std::string> CreateOffer(bool ice_restart = false);
  // Applies the peer's answer to the pending offer. Fails with
  // jsep::ApplyAnswer's errors, "peer connection: no offer pending" or
  // ErrClosed; the offer stays pending after an error.
  [[nodiscard]] common::Status SetAnswer(std::string_view answer);
  // Sets the peer's offer as remote description, answers it and sets the
  // answer as local description. An offer with new ICE credentials restarts
  // ICE on this side too. Fails with jsep::CreateAnswer's errors (among
  // them jsep::ErrNoCommonCodec), a certificate other than the first
  // ("peer connection: remote fingerprint changed"), "peer connection:
  // offer already pending" or ErrClosed; nothing changes then.
  [[nodiscard]] common::Result<std::string> CreateAnswer(std::string_view offer);

  // The local description with the candidates gathered so far (and
  // "a=end-of-candidates" once gathering ended); empty before the first.
  [[nodiscard]] std::string LocalDescription() const;
  [[nodiscard]] const std::string& RemoteDescription() const { return remote_sdp_; }

  // A remote candidate, "candidate:" and the attribute's value (or the bare
  // value); an empty text ends the remote candidates. Candidates with a name
  // (mDNS) are left out. Fails with the candidate parser's error, "peer
  // connection: no remote description" or ErrClosed.
  [[nodiscard]] common::Status AddRemoteCandidate(std::string_view candidate);

  [[nodiscard]] State GetState() const { return state_; }
  // Whether every local candidate of the current generation was reported.
  [[nodiscard]] bool GatheringComplete() const { return gathering_complete_; }
  [[nodiscard]] Stats GetStats() const;
  // The DTLS role negotiated; nothing before the remote description.
  [[nodiscard]] std::optional<dtls::Role> DTLSRole() const { return role_; }
  // The ICE agent's counters; zero before the first description.
  [[nodiscard]] ice::Stats ICEStats() const;
  // The selected pair's candidates; nothing before ICE selected one.
  [[nodiscard]] std::optional<ice::event::SelectedPair> SelectedPair() const;

  // Opens a data channel; its stream id. Fails with "peer connection: data
  // channels not connected" before the connection is up or without a
  // negotiated data-channel section, ErrClosed once the connection closed
  // or failed, or the association's errors.
  [[nodiscard]] common::Result<uint16_t> OpenDataChannel(sctp::ChannelOptions options);
  // Sends one message; the association's errors, or "peer connection: data
  // channels not connected".
  [[nodiscard]] common::Status Send(uint16_t channel, common::ByteView data, bool binary);
  void CloseDataChannel(uint16_t channel);

  // Protects and sends one RTP or RTCP packet, from any thread. Fails with
  // "peer connection: SRTP not ready" before DTLS is up (or without a
  // negotiated SRTP profile), SRTP's errors, or ErrClosed; a packet the
  // link cannot take now is dropped as a full link drops it.
  [[nodiscard]] common::Status WriteRTP(common::ByteView packet);
  [[nodiscard]] common::Status WriteRTCP(common::ByteView packet);

  // Sends ready-made RTP packets of local track `track` (its index in
  // Settings::Tracks), in order, from any thread: each keeps its sequence
  // number, timestamp and payload and takes the negotiated payload type
  // and the track's SSRC; the sent packets are kept (by reference) to
  // answer NACKs. Before the connection is up, for a track the peer did not
  // take and after Close the packets are dropped and counted
  // (Stats::Sender.NotReady).
  void WriteTrackRTP(size_t track, std::span<const rivelka::rtp::Packet> pkts);
  // Writes RTCP packets as one compound SRTCP packet, from any thread;
  // false when it was not sent (not connected, or a packet that cannot be
  // written).
  bool WriteRTCP(std::span<const rivelka::rtcp::Packet> pkts);
  // The next RTCP packet about local track `track`, waiting for it, from
  // any thread but one reader per track; nothing once the connection
  // closed (or for no such track). A reader that lags loses packets
  // (LocalTrackRTCPQueue of them wait), not media.
  [[nodiscard]] std::optional<rivelka::rtcp::Packet> ReadLocalTrackRTCP(size_t track);
  static constexpr size_t LocalTrackRTCPQueue = 16;
  // The SSRC that local track `track` is sent with (those of
  // Settings::Tracks, 0 ones drawn at random when the connection was made).
  [[nodiscard]] uint32_t LocalSSRC(size_t track) const;

  // Ends the connection gracefully: the data channels' association ends,
  // DTLS sends close_notify over ICE, then the agent and the timer stop;
  // the state turns closed (OnStateChange runs for it unless the
  // connection had already failed or closed). Returns once every task of
  // the connection ended and no callback runs any more. Blocking form for
  // threads outside the runtime's pool; tasks use AsyncClose. Idempotent.
  void Close();
  common::Task<void> AsyncClose();

 private:
  class PairSink;

  common::Status EnsureAgent(ice::Role role);
  common::Status ApplyRemoteTransport(const jsep::RemoteTransport& remote, dtls::Role role, bool ice_restart);
  void SetupDTLS();
  void OnData(common::ByteView data);
  void OnICEState(ice::ConnectionState s);
  // After a call into the DTLS engine: sends, state, data.
  void FlushDTLS();
  void OnDTLSConnected();
  void UpdateState();
  void SetState(State s);
  void SendDatagram(common::ByteView d);
  // Once a description was applied: the local tracks' payload types and
  // RTX, and the receiver of the sections that receive.
  void SetupMedia(const std::vector<jsep::NegotiatedMedia>& media);
  void OnReceiverRTCP(uint32_t ssrc, const rivelka::rtcp::Packet& pkt);
  void ReceiveMedia(common::ByteView d, bool rtcp);
  std::vector<ice::Candidate> LocalCandidates() const;
  void CloseOnStrand();
  // Closed, or failed or closed by the peer.
  [[nodiscard]] bool Ended() const;

  common::Strand strand_;
  Settings settings_;
  common::Actor actor_;
  common::DeadlineTask timer_;
  // False once closed: callbacks posted before then do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::unique_ptr<transport::AgentDriver> ice_;
  ice::ConnectionState ice_state_ = ice::ConnectionState::New;
  std::vector<ice::Candidate> local_candidates_;  // of the current generation
  bool gathering_complete_ = false;
  uint64_t session_id_ = 0;
  uint64_t session_version_ = 1;

  // The negotiation.
  std::optional<jsep::Offer> pending_offer_;
  std::optional<jsep::OfferSettings> offer_settings_;  // of the local offer
  std::string remote_offer_;                           // when this side answered
  std::optional<jsep::AnswerSettings> answer_settings_;
  std::string remote_sdp_;
  std::optional<jsep::ICECredentials> remote_ice_;
  std::optional<dtls::Fingerprint> remote_fingerprint_;
  std::optional<dtls::Role> role_;
  std::string first_mid_;
  uint16_t first_index_ = 0;
  uint16_t remote_sctp_port_ = 0;
  uint64_t remote_max_message_ = 0;

  std::unique_ptr<dtls::Engine> dtls_;
  bool dtls_connected_ = false;
  std::unique_ptr<sctp::Association> sctp_;

  // Media. The sender is used from any thread; the rest on the strand.
  std::shared_ptr<rtp::MediaSender> sender_;
  std::unique_ptr<rtp::MediaReceiver> receiver_;
  std::unique_ptr<rtp::FeedbackDriver> feedback_;
  std::vector<jsep::NegotiatedMedia> receive_media_;  // per receiver section
  std::vector<uint8_t> scratch_;                      // one datagram being unprotected
  // Per local track: RTCP about it, for ReadLocalTrackRTCP.
  std::vector<std::unique_ptr<common::RingBuffer<rivelka::rtcp::Packet>>> local_rtcp_;
  bool media_setup_ = false;

  State state_ = State::New;
  bool closed_ = false;
  Stats stats_;
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<bool> close_done_{false};
};

}  // namespace webrtclib::peer
