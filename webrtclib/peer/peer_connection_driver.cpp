/*
 * Joins ICE, DTLS, SRTP media and SCTP data channels into one connection. An offer/answer exchange
 * starts the ICE agent, then creates the DTLS engine and the media receiver. Once ICE has a pair
 * DTLS can finish, and OnDTLSConnected hands its keys to sender and receiver and sets up the data
 * channels. Incoming datagrams are sorted in OnData; outgoing ones leave through SendDatagram or
 * PairSink. Connection state is handled on the strand, while the shared sender and a few atomics
 * also serve writers outside it. Closing runs CloseOnStrand first and then stops the drivers.
 */
#include "webrtclib/peer/peer_connection_driver.hpp"

#include <algorithm>

#include "common/random.hpp"
#include "webrtclib/dtls/demux.hpp"
#include "webrtclib/rtp/feedback_driver.hpp"

namespace webrtclib::peer {

namespace {

common::Error NotConnected() { return common::Error("peer connection: data channels not connected"); }

// Zero stands for "no SSRC" in the settings and in LocalSSRC, so a zero draw is repeated.
uint32_t NonZeroRandom() {
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(common::RandomUint64());
  return v;
}

bool IsRtxCodec(const jsep::Codec& c) { return c.Name() == "rtx" || c.Name() == "RTX"; }

std::optional<uint8_t> AptOf(const jsep::Codec& c) {
  auto apt = jsep::FmtpParameter(c.Fmtp, "apt");
  if (!apt) return std::nullopt;
  unsigned v = 0;
  for (char ch : *apt) {
    // Testing `v` before it grows keeps it at 1279 or less, so it cannot overflow however long the
    // text is. "96" goes 9, 96 and passes; "128" goes 1, 12, 128 and is refused after the loop.
    if (ch < '0' || ch > '9' || v > 127) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  if (apt->empty() || v > 127) return std::nullopt;
  return static_cast<uint8_t>(v);
}

bool SectionSends(jsep::Direction d) { return d == jsep::Direction::SendOnly || d == jsep::Direction::SendRecv; }
bool SectionReceives(jsep::Direction d) { return d == jsep::Direction::RecvOnly || d == jsep::Direction::SendRecv; }

// Other media, such as "application", have no kind, and SetupMedia passes over them.
std::optional<jsep::MediaKind> KindOf(std::string_view media) {
  if (media == "video") return jsep::MediaKind::Video;
  if (media == "audio") return jsep::MediaKind::Audio;
  return std::nullopt;
}

}  // namespace

// The selected pair as the media sender's sink: the agent sends over
// whichever pair is selected at the time, and counts the ICE transport's
// bytes. Called under the sender's lock.
class PeerConnection::PairSink : public rtp::PacketSink {
 public:
  // All three arguments are kept as references to members of the connection. The sink must
  // therefore leave the sender before they go, which CloseOnStrand does with SetSink(nullptr).
  PairSink(transport::AgentDriver& ice, std::atomic<uint64_t>& bytes_sent,
           const std::function<bool(common::ByteView)>& drop)
      : ice_(ice), bytes_sent_(bytes_sent), drop_(drop) {}

  void Send(std::span<const common::ByteView> datagrams) override {
    if (drop_) {
      // Only views are copied, into a fixed array, so filtering a batch allocates nothing. What is
      // dropped here does not count as sent.
      std::array<common::ByteView, rtp::MediaSender::Batch> kept;
      size_t n = 0;
      for (const auto& d : datagrams) {
        if (!drop_(d) && n < kept.size()) kept[n++] = d;
      }
      Forward({kept.data(), n});
      return;
    }
    Forward(datagrams);
  }

 private:
  void Forward(std::span<const common::ByteView> datagrams) {
    // Bytes count only if the agent took the batch. Relaxed order is enough for a counter that
    // guards no other data.
    if (datagrams.empty() || !ice_.Send(datagrams)) return;
    uint64_t bytes = 0;
    for (const auto& d : datagrams) bytes += d.size();
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
  }

  transport::AgentDriver& ice_;
  std::atomic<uint64_t>& bytes_sent_;
  const std::function<bool(common::ByteView)>& drop_;
};

std::string_view String(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    // Closed shares the return below the switch. With no default branch, compilers can warn when a
    // new state is not handled.
    case State::Closed: break;
  }
  return "closed";
}

// Shifting by two keeps the session id below 2^62, so it also fits a signed 64-bit number. Nothing
// is sent yet: the agent starts with the first CreateOffer or CreateAnswer, through EnsureAgent.
PeerConnection::PeerConnection(common::Strand strand, Settings settings)
    : strand_(std::move(strand)),
      settings_(std::move(settings)),
      actor_(strand_),
      timer_(strand_, *settings_.ICE.Clock),
      session_id_(common::RandomUint64() >> 2) {
  // The credentials are known before the agent exists, so that a first
  // description can be checked before anything starts.
  if (settings_.ICE.Agent.Local.Ufrag.empty()) settings_.ICE.Agent.Local = ice::NewCredentials();
  // Every local track is a send stream from the start, so that writers hold
  // its index; the negotiation gives it its payload type.
  sender_ = std::make_shared<rtp::MediaSender>(settings_.SenderLimits);
  for (auto& t : settings_.Tracks) {
    // Fixed here, before any description, so that the SDP, the send stream and LocalSSRC agree.
    // Values the caller preset are kept, and only video tracks get a retransmission SSRC drawn for
    // them.
    if (t.SSRC == 0) t.SSRC = NonZeroRandom();
    if (t.RtxSSRC == 0 && t.Kind == jsep::MediaKind::Video) t.RtxSSRC = NonZeroRandom();
    // Streams and RTCP queues are added in the order of Tracks, so one index serves
    // settings_.Tracks, the sender and local_rtcp_.
    rtp::SendStreamConfig c;
    c.SSRC = t.SSRC;
    c.Active = false;
    c.CacheSize = 0;  // until the negotiation tells whether NACKs come
    (void)sender_->AddStream(c);
    // A power of two: cannot fail.
    local_rtcp_.push_back(std::move(*common::RingBuffer<rivelka::rtcp::Packet>::New(LocalTrackRTCPQueue)));
  }
  // The first callback tells when DTLS next needs attention, or nothing before the engine exists
  // and after closing. The second runs its timeouts, and FlushDTLS then sends what they produced
  // and sets the timer anew.
  timer_.Start(
      [this]() -> std::optional<common::SteadyTime> {
        if (closed_ || !dtls_) return std::nullopt;
        return dtls_->Deadline();
      },
      [this](common::SteadyTime now) {
        if (closed_ || !dtls_) return;
        dtls_->HandleTimeout(now);
        FlushDTLS();
      });
}

PeerConnection::~PeerConnection() { Close(); }

// Does nothing if there is an agent, so the role of the first exchange stays. first_mid_ and
// first_index_ must be set before the call, because the agent's candidates are reported with them.
common::Status PeerConnection::EnsureAgent(ice::Role role) {
  if (ice_) return common::Ok();
  settings_.ICE.Role = role;
  auto agent = std::make_unique<transport::AgentDriver>(strand_, settings_.ICE);
  agent->OnLocalCandidate = [this](const ice::Candidate& c) {
    // Kept apart from the event, so that LocalDescription can list the candidates gathered so far.
    local_candidates_.push_back(c);
    // Reported once the call that set the description has returned.
    CandidateInit init{"candidate:" + c.Marshal(), first_mid_, first_index_};
    // The lambda holds its own copy of `alive_` and tests it when it runs. CloseOnStrand clears
    // the flag, so an event still queued at that point reports nothing and does not touch the
    // connection.
    boost::asio::post(strand_, [this, alive = alive_, init = std::move(init)] {
      if (*alive && OnLocalCandidate) OnLocalCandidate(init);
    });
  };
  agent->OnGatheringComplete = [this] {
    gathering_complete_ = true;
    boost::asio::post(strand_, [this, alive = alive_] {
      if (*alive && OnGatheringComplete) OnGatheringComplete();
    });
  };
  agent->OnStateChange = [this](ice::ConnectionState s) { OnICEState(s); };
  agent->OnData = [this](common::ByteView d) { OnData(d); };
  ice_ = std::move(agent);
  // The handlers are in place before Start, so no early event is missed. An agent that fails to
  // start is removed, and the next call builds a new one.
  if (auto st = ice_->Start(); !st) {
    ice_->Close();
    ice_.reset();
    return st;
  }
  return common::Ok();
}

// Builds the offer, starts or restarts the agent, and leaves the offer pending until SetAnswer.
// While one is pending, both this and CreateAnswer are refused.
common::Result<std::string> PeerConnection::CreateOffer(bool ice_restart) {
  if (closed_) return common::Fail(ErrClosed);
  if (pending_offer_) return common::Fail("peer connection: offer already pending");
  jsep::OfferSettings s;
  s.Codecs = settings_.Codecs;
  if (settings_.Publish) {
    for (const auto& t : settings_.Tracks) s.Transceivers.push_back({t.Kind, jsep::Direction::SendOnly, t});
  } else {
    s.Transceivers = {{jsep::MediaKind::Video, jsep::Direction::RecvOnly, {}},
                      {jsep::MediaKind::Audio, jsep::Direction::RecvOnly, {}}};
  }
  s.DataChannels = settings_.DataChannels;
  s.ICE = {settings_.ICE.Agent.Local.Ufrag, settings_.ICE.Agent.Local.Pwd};
  // Once the agent exists its credentials count, as a restart replaces those from the settings.
  if (ice_) s.ICE = {ice_->LocalCredentials().Ufrag, ice_->LocalCredentials().Pwd};
  s.Fingerprint = settings_.Certificate->Fingerprint();
  s.SessionID = session_id_;
  s.SessionVersion = session_version_ + 1;
  s.MaxMessageSize = settings_.MaxMessageSize;
  // Built before the agent is touched, so settings that make no valid offer leave a running
  // connection as it was.
  auto offer = jsep::CreateOffer(s);
  if (!offer) return common::Fail(offer.error());

  if (ice_ && ice_restart) {
    // Candidates gathered under the old credentials must not show up in the new description, so
    // they go before the restart. The offer is then built again with the new credentials.
    local_candidates_.clear();
    gathering_complete_ = false;
    ice_->Restart();
    s.ICE = {ice_->LocalCredentials().Ufrag, ice_->LocalCredentials().Pwd};
    offer = jsep::CreateOffer(s);
    if (!offer) return common::Fail(offer.error());
  }
  // Set ahead of EnsureAgent, whose agent may report candidates as soon as it starts.
  first_mid_ = offer->Media.front().Mid;
  first_index_ = 0;
  COMMON_RETURN_IF_ERROR(EnsureAgent(ice::Role::Controlling));
  // Stored only after everything above succeeded: from version 0 the offer carries 1 and 1 is
  // kept, while a failed call uses up no number.
  ++session_version_;
  offer_settings_ = std::move(s);
  // At most one of offer_settings_ and answer_settings_ is set, and LocalDescription goes by which
  // one it is.
  answer_settings_.reset();
  pending_offer_ = *offer;
  return std::move(offer->SDP);
}

common::Status PeerConnection::SetAnswer(std::string_view answer) {
  if (closed_) return common::Fail(ErrClosed);
  if (!pending_offer_) return common::Fail("peer connection: no offer pending");
  // Checks the answer against the stored offer. The offer is cleared only at the end, so after a
  // refused answer it is still pending and another answer can be set.
  auto applied = jsep::ApplyAnswer(answer, *pending_offer_, remote_ice_);
  if (!applied) return common::Fail(applied.error());
  COMMON_RETURN_IF_ERROR(ApplyRemoteTransport(applied->Remote, applied->Role, applied->ICERestart));
  SetupMedia(applied->Media);
  pending_offer_.reset();
  remote_sdp_ = std::string(answer);
  return common::Ok();
}

common::Result<std::string> PeerConnection::CreateAnswer(std::string_view offer) {
  if (closed_) return common::Fail(ErrClosed);
  if (pending_offer_) return common::Fail("peer connection: offer already pending");
  jsep::AnswerSettings s;
  s.Codecs = settings_.Codecs;
  s.Publish = settings_.Publish;
  s.Tracks = settings_.Tracks;
  s.DataChannels = settings_.DataChannels;
  s.ICE = {settings_.ICE.Agent.Local.Ufrag, settings_.ICE.Agent.Local.Pwd};
  if (ice_) s.ICE = {ice_->LocalCredentials().Ufrag, ice_->LocalCredentials().Pwd};
  s.Fingerprint = settings_.Certificate->Fingerprint();
  s.SessionID = session_id_;
  s.SessionVersion = session_version_ + 1;
  s.MaxMessageSize = settings_.MaxMessageSize;
  // The earlier remote credentials go in so that the result can tell, in ICERestart, whether the
  // agent has to restart as well.
  s.PreviousRemoteICE = remote_ice_;
  auto answer = jsep::CreateAnswer(offer, s);
  if (!answer) return common::Fail(answer.error());
  // ApplyRemoteTransport makes the same two checks, but they are needed here already: the restart
  // below cannot be taken back, so a refused offer has to stop before it.
  if (remote_fingerprint_ && answer->Remote.Fingerprint != *remote_fingerprint_) {
    return common::Fail("peer connection: remote fingerprint changed");
  }
  if (role_ && dtls_ && answer->Role != *role_) return common::Fail("peer connection: DTLS role changed");

  if (ice_ && answer->ICERestart) {
    // The peer restarted ICE: this side answers with new credentials too.
    local_candidates_.clear();
    gathering_complete_ = false;
    ice_->Restart();
    s.ICE = {ice_->LocalCredentials().Ufrag, ice_->LocalCredentials().Pwd};
    // The first answer still carries the old credentials, so it is built again with the new ones.
    answer = jsep::CreateAnswer(offer, s);
    if (!answer) return common::Fail(answer.error());
  }
  // Candidates are reported under the first section that was accepted: if section 0 is rejected
  // and section 1 is not, they carry the mid of section 1 and index 1.
  for (size_t i = 0; i < answer->Media.size(); ++i) {
    if (answer->Media[i].Rejected) continue;
    first_mid_ = answer->Media[i].Mid;
    first_index_ = static_cast<uint16_t>(i);
    break;
  }
  COMMON_RETURN_IF_ERROR(EnsureAgent(ice::Role::Controlled));
  COMMON_RETURN_IF_ERROR(ApplyRemoteTransport(answer->Remote, answer->Role, answer->ICERestart));
  SetupMedia(answer->Media);
  ++session_version_;
  // The offer's text is kept because LocalDescription builds the answer from it again.
  remote_offer_ = std::string(offer);
  remote_sdp_ = remote_offer_;
  answer_settings_ = std::move(s);
  offer_settings_.reset();
  return std::move(answer->SDP);
}

// Runs for both sides of an exchange, after EnsureAgent. Both checks come first, so a description
// that fails them changes nothing.
common::Status PeerConnection::ApplyRemoteTransport(const jsep::RemoteTransport& remote, dtls::Role role,
                                                    bool ice_restart) {
  // The first description pins the fingerprint, as the DTLS engine is built with it and outlives
  // ICE restarts. The same goes for the role once the engine exists.
  if (remote_fingerprint_ && remote.Fingerprint != *remote_fingerprint_) {
    return common::Fail("peer connection: remote fingerprint changed");
  }
  if (role_ && dtls_ && role != *role_) return common::Fail("peer connection: DTLS role changed");
  // Credentials go in once and again at a restart, ahead of the candidates that belong to them.
  if (!remote_ice_ || ice_restart) {
    COMMON_RETURN_IF_ERROR(ice_->SetRemoteCredentials({remote.ICE.Ufrag, remote.ICE.Pwd}));
  }
  for (const auto& c : remote.Candidates) {
    // One the agent refuses (beyond its cap, unusable) is counted there.
    (void)ice_->AddRemoteCandidate(c);
  }
  if (remote.EndOfCandidates) ice_->EndOfRemoteCandidates();
  remote_ice_ = remote.ICE;
  remote_fingerprint_ = remote.Fingerprint;
  role_ = role;
  // A port of zero leaves an earlier port and message limit standing.
  if (remote.SCTPPort != 0) {
    remote_sctp_port_ = remote.SCTPPort;
    remote_max_message_ = remote.MaxMessageSize;
  }
  // Must come after role_ and remote_fingerprint_ are set, since SetupDTLS reads both without
  // testing them.
  if (!dtls_) SetupDTLS();
  UpdateState();
  return common::Ok();
}

void PeerConnection::SetupDTLS() {
  dtls::Config cfg;
  cfg.Certificate = settings_.Certificate;
  cfg.Role = *role_;
  cfg.RemoteFingerprint = *remote_fingerprint_;
  cfg.SRTPProfiles = settings_.SRTPProfiles;
  auto engine = dtls::Engine::New(std::move(cfg));
  if (!engine) {
    // Only a set-up error of OpenSSL comes here: the inputs were checked.
    SetState(State::Failed);
    return;
  }
  dtls_ = std::move(*engine);
  // A client starts once ICE has a pair; a server waits for its ClientHello.
  if (*role_ == dtls::Role::Client && ice_state_ == ice::ConnectionState::Connected) {
    dtls_->Start(settings_.ICE.Clock->Now());
    FlushDTLS();
  }
}

// Builds the description again from the settings of the last exchange plus the candidates known by
// now, so its text grows while gathering goes on. The version stays that of the exchange. The
// result is empty before the first exchange or if building fails.
std::string PeerConnection::LocalDescription() const {
  if (offer_settings_) {
    jsep::OfferSettings s = *offer_settings_;
    s.Candidates = local_candidates_;
    s.EndOfCandidates = gathering_complete_;
    auto offer = jsep::CreateOffer(s);
    return offer ? offer->SDP : std::string();
  }
  if (answer_settings_) {
    jsep::AnswerSettings s = *answer_settings_;
    s.Candidates = local_candidates_;
    s.EndOfCandidates = gathering_complete_;
    auto answer = jsep::CreateAnswer(remote_offer_, s);
    return answer ? answer->SDP : std::string();
  }
  return {};
}

common::Status PeerConnection::AddRemoteCandidate(std::string_view text) {
  if (closed_) return common::Fail(ErrClosed);
  if (!ice_ || !remote_ice_) return common::Fail("peer connection: no remote description");
  // Takes both the bare candidate and the form with the "candidate:" prefix, which is ten
  // characters long. Empty text means that the peer has no more candidates.
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.empty()) {
    ice_->EndOfRemoteCandidates();
    return common::Ok();
  }
  auto c = ice::ParseCandidate(text);
  if (!c) {
    // Names (mDNS among them) are not resolved.
    if (c.error().Message().starts_with("unsupported candidate address")) return common::Ok();
    return common::Fail(c.error());
  }
  if (c->Component != 1) return common::Ok();  // rtcp-mux: RTP's component only
  return ice_->AddRemoteCandidate(*c);
}

ice::Stats PeerConnection::ICEStats() const { return ice_ ? ice_->AgentStats() : ice::Stats{}; }

std::optional<ice::event::SelectedPair> PeerConnection::SelectedPair() const {
  if (!ice_) return std::nullopt;
  return ice_->SelectedPair();
}

void PeerConnection::OnICEState(ice::ConnectionState s) {
  if (closed_) return;
  ice_state_ = s;
  // Covers the case where the pair comes after the engine; SetupDTLS covers the reverse. Testing
  // for New keeps a reconnect, for instance after an ICE restart, from starting a second
  // handshake.
  if (s == ice::ConnectionState::Connected && dtls_ && dtls_->GetState() == dtls::State::New &&
      dtls_->Role() == dtls::Role::Client) {
    dtls_->Start(settings_.ICE.Clock->Now());
    FlushDTLS();
  }
  UpdateState();
}

void PeerConnection::OnData(common::ByteView d) {
  if (closed_) return;
  // Counted before sorting, so datagrams that are ignored or dropped further on are included.
  stats_.BytesReceived += d.size();
  switch (dtls::Classify(d)) {
    case dtls::PacketKind::DTLS:
      if (!dtls_) return;
      dtls_->Receive(d, settings_.ICE.Clock->Now());
      FlushDTLS();
      return;
    case dtls::PacketKind::RTP: ReceiveMedia(d, false); return;
    case dtls::PacketKind::RTCP: ReceiveMedia(d, true); return;
    default: return;
  }
}

void PeerConnection::ReceiveMedia(common::ByteView d, bool rtcp) {
  // The capacity is what SetupMedia reserved. Refusing anything larger is what keeps the assign
  // below from allocating. Without a receiver there is nothing to unprotect with.
  if (!receiver_ || d.size() > scratch_.capacity()) {
    ++stats_.RTPPacketsDropped;
    return;
  }
  if (settings_.DropIncoming && settings_.DropIncoming(d)) {
    ++stats_.DroppedIncoming;
    return;
  }
  // Unprotected in place, in a buffer of the connection's (no allocation
  // per datagram); the receiver copies what it keeps.
  scratch_.assign(d.begin(), d.end());
  const auto now = settings_.ICE.Clock->Now();
  auto n = rtcp ? receiver_->ReceiveRTCP(scratch_, now) : receiver_->ReceiveRTP(scratch_, now);
  if (!n) {
    ++stats_.RTPPacketsDropped;
    return;
  }
  // Unprotecting shortens the data to `*n` bytes. The callbacks get a view into scratch_, which
  // the next datagram overwrites, so they must copy whatever they keep.
  const common::ByteView plain(scratch_.data(), *n);
  if (rtcp && OnRTCP) OnRTCP(plain);
  if (!rtcp && OnRTP) OnRTP(plain);
  if (feedback_) feedback_->Poke();
}

// Gives each local track a sending section and its payload types, then builds the receiver and its
// feedback from the sections that receive. Runs once per connection.
void PeerConnection::SetupMedia(const std::vector<jsep::NegotiatedMedia>& media) {
  // A later exchange (an ICE restart) keeps the media as first negotiated.
  if (media_setup_ || closed_) return;
  media_setup_ = true;

  // Local tracks: the first section of their kind that sends, each taken once.
  std::vector<bool> used(media.size(), false);
  for (size_t i = 0; i < settings_.Tracks.size(); ++i) {
    const auto& t = settings_.Tracks[i];
    rtp::SendStreamConfig c;
    c.SSRC = t.SSRC;
    c.Active = false;
    c.CacheSize = 0;
    for (size_t m = 0; m < media.size(); ++m) {
      const auto& nm = media[m];
      // A section serves one track. With two video tracks and the sections audio, video, video,
      // track 0 takes section 1 and track 1 takes section 2.
      if (used[m] || nm.Rejected || !SectionSends(nm.Dir) || KindOf(nm.Media) != t.Kind) continue;
      const auto codec = std::find_if(nm.Codecs.begin(), nm.Codecs.end(), [](const auto& x) { return !IsRtxCodec(x); });
      if (codec == nm.Codecs.end()) continue;
      used[m] = true;
      c.Active = true;
      c.PayloadType = codec->PayloadType;
      // Sent packets are kept only for a peer that may ask for them again:
      // generic NACK negotiated for the codec (video; never audio here).
      const bool nack = std::any_of(nm.RTCPFeedback.begin(), nm.RTCPFeedback.end(), [&](const auto& fb) {
        return fb.first == codec->PayloadType && fb.second == "nack";
      });
      // A default-built config supplies the normal cache size, in place of the 0 set above.
      if (nack) c.CacheSize = rtp::SendStreamConfig{}.CacheSize;
      for (const auto& x : nm.Codecs) {
        // The rtx codec has to name the chosen codec in its apt: with VP8 at 96 and rtx at 97 with
        // "apt=96", retransmissions go out as 97 on their own SSRC.
        if (IsRtxCodec(x) && AptOf(x) == codec->PayloadType && t.RtxSSRC != 0) {
          c.Rtx = true;
          c.RtxSSRC = t.RtxSSRC;
          c.RtxPayloadType = x.PayloadType;
          c.RtxFirstSequenceNumber = static_cast<uint16_t>(common::RandomUint64());
        }
      }
      break;
    }
    // Also runs for a track that found no section. Its stream is then inactive, but the index
    // stays valid for writers.
    sender_->ConfigureStream(i, c);
  }

  // What this side receives.
  std::vector<rtp::ReceiveSection> sections;
  rtp::ExtensionIDs ext;
  for (const auto& nm : media) {
    if (nm.Rejected || !SectionReceives(nm.Dir) || !KindOf(nm.Media)) continue;
    rtp::ReceiveSection r;
    r.Mid = nm.Mid;
    r.Rids = nm.Rids;
    r.SSRCs = nm.SSRCs;
    for (const auto& c : nm.Codecs) {
      if (!IsRtxCodec(c)) {
        r.PayloadTypes.push_back(c.PayloadType);
      } else if (auto apt = AptOf(c)) {
        r.Rtx.emplace_back(c.PayloadType, *apt);
      }
    }
    r.Nack =
        std::any_of(nm.RTCPFeedback.begin(), nm.RTCPFeedback.end(), [](const auto& f) { return f.second == "nack"; });
    for (const auto& e : nm.Extensions) {
      // The narrowed id is used only after the range check on the next line.
      const auto id = static_cast<uint8_t>(e.ID);
      if (e.ID == 0 || e.ID > 255) continue;
      if (e.URI == jsep::ExtMid) ext.Mid = id;
      if (e.URI == jsep::ExtRtpStreamID) ext.Rid = id;
      if (e.URI == jsep::ExtRepairedRtpStreamID) ext.RepairedRid = id;
      if (e.URI == jsep::ExtTransportCC) ext.TransportCC = id;
    }
    // Both lists grow together, so the Section index that the receiver reports for a track also
    // finds the negotiated media in receive_media_. Sections skipped above are in neither.
    sections.push_back(std::move(r));
    receive_media_.push_back(nm);
  }
  // The receiver's own SSRC: that of the first local track, or a random one if there is none.
  const uint32_t local_ssrc = settings_.Tracks.empty() ? NonZeroRandom() : settings_.Tracks.front().SSRC;
  receiver_ = std::make_unique<rtp::MediaReceiver>(std::move(sections), ext, local_ssrc, settings_.ReceiverLimits);
  scratch_.reserve(rtp::MediaSender::MaxPacketSize + rivelka::srtp::MaxRTCPTrailer + 64);
  receiver_->OnTrack = [this](const std::shared_ptr<rtp::RemoteTrack>& t) {
    if (!OnTrack) return;
    RemoteTrackEvent ev;
    ev.Track = t;
    // `Section` indexes receive_media_, not the m= lines: with a rejected section first, index 0
    // is the first one that receives.
    const auto& nm = receive_media_.at(t->Info().Section);
    ev.Kind = KindOf(nm.Media).value_or(jsep::MediaKind::Video);
    for (const auto& c : nm.Codecs) {
      if (c.PayloadType == t->Info().PayloadType) ev.Codec = c;
    }
    ev.Extensions = nm.Extensions;
    OnTrack(ev);
  };
  receiver_->OnSenderRTCP = [this](uint32_t ssrc, const rivelka::rtcp::Packet& p) { OnReceiverRTCP(ssrc, p); };
  feedback_ = std::make_unique<rtp::FeedbackDriver>(*receiver_, strand_, *settings_.ICE.Clock);
  // Holds the sender itself rather than `this`, so the callback does not depend on the
  // connection's members.
  feedback_->WriteRTCP = [sender = sender_](std::span<const rivelka::rtcp::Packet> p) { (void)sender->WriteRTCP(p); };
  feedback_->Start();
}

// Gets RTCP that concerns a local SSRC. A NACK is first answered by the sender from its cache;
// then the packet goes to the queue and the callback of the track with that SSRC. For an unknown
// SSRC that second part is skipped.
void PeerConnection::OnReceiverRTCP(uint32_t ssrc, const rivelka::rtcp::Packet& pkt) {
  if (const auto* nack = std::get_if<rivelka::rtcp::GenericNack>(&pkt)) {
    (void)sender_->HandleNack(*nack, settings_.ICE.Clock->Now());
  }
  for (size_t i = 0; i < settings_.Tracks.size(); ++i) {
    if (settings_.Tracks[i].SSRC != ssrc) continue;
    (void)local_rtcp_[i]->Push(pkt);  // full: the reader lags and loses it
    if (OnLocalTrackRTCP) OnLocalTrackRTCP(i, pkt);
    return;
  }
}

std::optional<rivelka::rtcp::Packet> PeerConnection::ReadLocalTrackRTCP(size_t track) {
  if (track >= local_rtcp_.size()) return std::nullopt;
  return local_rtcp_[track]->Pull();
}

void PeerConnection::SendDatagram(common::ByteView d) {
  // Counts only what the agent accepted; without an agent the datagram is dropped.
  if (ice_ && ice_->Send({&d, 1})) bytes_sent_.fetch_add(d.size(), std::memory_order_relaxed);
}

// Has to follow each call that may move the DTLS engine on: it sends the output, passes received
// data up, and updates state and timer. Needs dtls_ to be set.
void PeerConnection::FlushDTLS() {
  for (const auto& d : dtls_->TakeDatagrams()) SendDatagram(d);
  // Comes before the data is taken, as OnDTLSConnected creates sctp_. The other way round, SCTP
  // packets that arrive together with the end of the handshake would be lost.
  if (dtls_->GetState() == dtls::State::Connected && !dtls_connected_) OnDTLSConnected();
  for (auto& record : dtls_->TakeData()) {
    if (sctp_) sctp_->ReceivePacket(record);
  }
  UpdateState();
  // The engine's deadline may have changed with any of the steps above.
  timer_.Reschedule();
}

void PeerConnection::OnDTLSConnected() {
  // Set first, because SCTP output may come back into FlushDTLS, which would otherwise run this
  // method again.
  dtls_connected_ = true;
  if (auto profile = dtls_->SRTPProfile()) {
    auto keys = dtls_->SRTPKeys();
    if (keys) {
      // The remote keys open what arrives, the local keys protect what leaves. Media starts only
      // if both contexts could be made.
      auto in = rivelka::srtp::Context::New(*profile, keys->Remote, {});
      auto out = rivelka::srtp::Context::New(*profile, keys->Local, {});
      if (in && out) {
        // Media before any description that receives still has RTCP to read.
        if (!receiver_) SetupMedia({});
        receiver_->SetSRTP(std::move(*in));
        sender_->SetSRTP(std::move(*out));
        // The sink goes in after the keys, and from then on the sender can reach the network.
        sender_->SetSink(std::make_shared<PairSink>(*ice_, bytes_sent_, settings_.DropOutgoing));
      }
    }
  }
  // The port is known only if the peer's description named one, so without it no association is
  // made.
  if (settings_.DataChannels && remote_sctp_port_ != 0) {
    sctp::Config cfg;
    cfg.DTLSClient = *role_ == dtls::Role::Client;
    cfg.RemotePort = remote_sctp_port_;
    // The smaller limit of the two sides holds: with 262144 here and 65536 from the peer it is
    // 65536. The comparison is done in 64 bits, before narrowing to size_t.
    cfg.MaxMessageSize = static_cast<size_t>(std::min<uint64_t>(settings_.MaxMessageSize, remote_max_message_));
    cfg.Post = [strand = strand_](std::function<void()> fn) { boost::asio::post(strand, std::move(fn)); };
    // Outgoing SCTP packets become DTLS records, and the flush sends them at once. The test is
    // needed because the association may still produce packets while the connection closes.
    cfg.OnPacket = [this](common::Bytes p) {
      if (closed_ || !dtls_) return;
      // A packet too large for a record cannot occur: the SCTP packet size
      // stays within one datagram.
      (void)dtls_->Write(p);
      FlushDTLS();
    };
    cfg.OnChannelOpen = [this](const sctp::Channel& c) {
      if (OnDataChannel) OnDataChannel(c);
    };
    cfg.OnMessage = [this](sctp::Message m) {
      if (OnMessage) OnMessage(std::move(m));
    };
    cfg.OnChannelClosed = [this](uint16_t id) {
      if (OnDataChannelClosed) OnDataChannelClosed(id);
    };
    auto a = sctp::Association::New(std::move(cfg));
    // Without an association the media still flows; channels fail to open.
    if (a) sctp_ = std::move(*a);
  }
}

// Derives the state from ICE and DTLS, with the more final cases first. A DTLS session that the
// peer closed gives Closed even if ICE is still connected; a connected pair with the handshake
// still running gives Connecting.
void PeerConnection::UpdateState() {
  State s = State::New;
  const dtls::State d = dtls_ ? dtls_->GetState() : dtls::State::New;
  if (closed_ || d == dtls::State::Closed) {
    s = State::Closed;
  } else if (ice_state_ == ice::ConnectionState::Failed || d == dtls::State::Failed) {
    s = State::Failed;
  } else if (ice_state_ == ice::ConnectionState::Disconnected) {
    s = State::Disconnected;
  } else if (ice_state_ == ice::ConnectionState::Connected && dtls_connected_) {
    s = State::Connected;
  } else if (ice_state_ != ice::ConnectionState::New || d != dtls::State::New) {
    s = State::Connecting;
  }
  SetState(s);
}

void PeerConnection::SetState(State s) {
  // Failed and Closed are final, and a repeated state is not reported. Closing a failed connection
  // therefore brings no further event.
  if (state_ == State::Failed || state_ == State::Closed || s == state_) return;
  state_ = s;
  if (OnStateChange) OnStateChange(s);
}

// Also true after a failure, when closed_ is still false, so data channel calls are refused then
// as well.
bool PeerConnection::Ended() const { return closed_ || state_ == State::Failed || state_ == State::Closed; }

common::Result<uint16_t> PeerConnection::OpenDataChannel(sctp::ChannelOptions options) {
  if (Ended()) return common::Fail(ErrClosed);
  if (!sctp_) return common::Fail(NotConnected());
  return sctp_->OpenChannel(std::move(options));
}

common::Status PeerConnection::Send(uint16_t channel, common::ByteView data, bool binary) {
  if (Ended()) return common::Fail(ErrClosed);
  if (!sctp_) return common::Fail(NotConnected());
  return sctp_->Send(channel, data, binary);
}

void PeerConnection::CloseDataChannel(uint16_t channel) {
  if (sctp_ && !Ended()) sctp_->CloseChannel(channel);
}

common::Status PeerConnection::WriteRTP(common::ByteView packet) {
  // Tests the atomic that Close sets first, rather than closed_, which is changed on the strand.
  if (close_done_.load()) return common::Fail(ErrClosed);
  auto st = sender_->WriteRawRTP(packet);
  // Matches the sender's message text to add the connection's prefix, so the two texts must be
  // changed together.
  if (!st && st.error().Message() == "SRTP not ready") return common::Fail("peer connection: SRTP not ready");
  return st;
}

common::Status PeerConnection::WriteRTCP(common::ByteView packet) {
  if (close_done_.load()) return common::Fail(ErrClosed);
  auto st = sender_->WriteRawRTCP(packet);
  if (!st && st.error().Message() == "SRTP not ready") return common::Fail("peer connection: SRTP not ready");
  return st;
}

void PeerConnection::WriteTrackRTP(size_t track, std::span<const rivelka::rtp::Packet> pkts) {
  sender_->WriteRTP(track, pkts);
}

bool PeerConnection::WriteRTCP(std::span<const rivelka::rtcp::Packet> pkts) { return sender_->WriteRTCP(pkts); }

uint32_t PeerConnection::LocalSSRC(size_t track) const {
  return track < settings_.Tracks.size() ? settings_.Tracks[track].SSRC : 0;
}

Stats PeerConnection::GetStats() const {
  // Starts from the connection's own counters. The RTCP totals are copied from the receiver's and
  // sender's figures, and the receiver's stay at their defaults until it exists.
  Stats s = stats_;
  s.BytesSent = bytes_sent_.load(std::memory_order_relaxed);
  if (receiver_) s.Receiver = receiver_->Stats();
  s.Sender = sender_->Stats();
  s.RTCPPacketsReceived = s.Receiver.RTCPPackets;
  s.RTCPPacketsSent = s.Sender.RTCPPackets;
  return s;
}

// The part of closing that touches strand state. It runs once, through Close or AsyncClose, and
// leaves the drivers themselves for the caller to stop.
void PeerConnection::CloseOnStrand() {
  if (closed_) return;
  // The association ends first (its peer learns of it from DTLS's end),
  // then DTLS says close_notify over the pair while the agent still runs.
  sctp_.reset();
  if (dtls_) {
    dtls_->Close();
    // close_notify is sent directly: FlushDTLS would also update the state and reschedule the
    // timer.
    for (const auto& d : dtls_->TakeDatagrams()) SendDatagram(d);
  }
  // Writers stop here: nothing reaches the agent once it closes.
  sender_->SetSink(nullptr);
  sender_->SetSRTP(nullptr);
  // The receiver and the RTCP queues are closed but not destroyed, so reads and statistics still
  // find the objects.
  if (receiver_) receiver_->Close();
  for (auto& q : local_rtcp_) q->Close();
  // From here on the handlers that test closed_ return at once, and events that were posted
  // earlier stay silent.
  closed_ = true;
  *alive_ = false;
  // Called after closed_ is set, so a state handler that calls back in gets ErrClosed.
  SetState(State::Closed);
}

void PeerConnection::Close() {
  // The exchange lets one caller through, whether it uses this or AsyncClose. Others return at
  // once, so the destructor's call does nothing after an earlier close.
  if (close_done_.exchange(true)) return;
  (void)actor_.CallBlocking([this] { CloseOnStrand(); });
  // The order matters: CloseOnStrand has run by now and sent the last datagrams, so the agent may
  // stop. The actor goes last because it carried that call.
  if (feedback_) feedback_->Close();
  if (ice_) ice_->Close();
  timer_.Close();
  actor_.Close();
}

// Same steps and order as Close, but it suspends the coroutine where Close blocks the thread. The
// connection must stay alive until this has finished.
common::Task<void> PeerConnection::AsyncClose() {
  if (close_done_.exchange(true)) co_return;
  (void)co_await actor_.Call([this] { CloseOnStrand(); });
  if (feedback_) co_await feedback_->AsyncClose();
  if (ice_) co_await ice_->AsyncClose();
  co_await timer_.AsyncClose();
  co_await actor_.AsyncClose();
}

}  // namespace webrtclib::peer
