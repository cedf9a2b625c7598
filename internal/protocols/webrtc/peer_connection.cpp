/*
 * Wraps the stack's peer connection for one WebRTC session: it configures it, runs the
 * offer/answer exchange, collects or feeds tracks, and shuts it down. `Start` builds the stack's
 * connection on an actor's strand and turns its callbacks into channels and signals. The coroutine
 * methods reach the stack through calls on that actor, then wait in the caller's task on those
 * signals combined with `closing_`. Candidates travel from the stack through `gathering_events_`
 * and `HandOverCandidates` to `new_local_candidate_`, while state changes pass through
 * `StateTracker`. Both close forms first wake the waiters, then stop the tracks, the stack and the
 * actor in that order.
 */
#include "internal/protocols/webrtc/peer_connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "common/random.hpp"
#include "internal/protocols/webrtc/candidates.hpp"
#include "internal/protocols/webrtc/certificate.hpp"
#include "internal/protocols/webrtc/codecs.hpp"
#include "internal/protocols/webrtc/description.hpp"
#include "webrtclib/jsep/codec.hpp"
#include "webrtclib/peer/peer_connection_driver.hpp"
#include "webrtclib/transport/tcp_mux.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace velm::protocols::webrtc {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace peer = webrtclib::peer;

constexpr std::chrono::seconds kDefaultSTUNGatherTimeout{5};

// The stream id of every local track.
constexpr std::string_view kStreamID = "relaynox";

// The switch has no default, so compilers that check enum switches can report a state added to the
// stack. A value outside the cases becomes Closed, which `StateTracker` treats as final.
PeerConnectionState FromStack(peer::State s) {
  switch (s) {
    case peer::State::New: return PeerConnectionState::New;
    case peer::State::Connecting: return PeerConnectionState::Connecting;
    case peer::State::Connected: return PeerConnectionState::Connected;
    case peer::State::Disconnected: return PeerConnectionState::Disconnected;
    case peer::State::Failed: return PeerConnectionState::Failed;
    case peer::State::Closed: break;
  }
  return PeerConnectionState::Closed;
}

// Final states are absorbing: `StateTracker::Update` refuses every change after one. Disconnected
// is not final, since the connection can still return to Connected from it.
bool Final(PeerConnectionState s) { return s == PeerConnectionState::Failed || s == PeerConnectionState::Closed; }

// The addresses of the additional hosts that are names, resolved by the
// system resolver on Asio's resolver thread (not on a pool thread).
common::Task<std::map<std::string, common::Result<std::vector<std::string>>>> ResolveHosts(
    const std::vector<std::string>& hosts) {
  // Holds one entry per distinct name, either its addresses or its lookup error, so a name that
  // does not resolve does not stop the others from being looked up.
  std::map<std::string, common::Result<std::vector<std::string>>> out;
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& host : hosts) {
    // Literal addresses need no lookup, and a name listed twice is looked up once.
    if (webrtclib::Address::Parse(host, 0) || out.contains(host)) continue;
    boost::asio::ip::tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results =
        co_await resolver.async_resolve(host, "", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      out.emplace(host, common::Fail("lookup " + host + ": " + ec.message()));
      continue;
    }
    std::vector<std::string> ips;
    for (const auto& r : results) {
      std::string ip = r.endpoint().address().to_string();
      // Keeps each address once, in the order the resolver gave: results A, B, A become A, B.
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(std::move(ip));
    }
    out.emplace(host, std::move(ips));
  }
  co_return out;
}

}  // namespace

std::string_view String(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Unknown: return "unknown";
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: break;
  }
  return "closed";
}

// Returns true for any accepted report, even one that repeats the current state. The waiters are
// swapped out under the lock and set after it is released, so a woken task can call back into the
// tracker without meeting a held mutex. Each signal leaves its list when it is set, so it fires
// for one change only.
bool StateTracker::Update(PeerConnectionState s) {
  std::vector<std::shared_ptr<common::Signal>> wake;
  {
    std::lock_guard lock(mutex_);
    // After Failed, a later Closed is ignored and `Get` keeps returning Failed.
    if (Final(state_)) return false;
    state_ = s;
    if (s == PeerConnectionState::Connected) wake.swap(connected_);
    if (Final(s)) wake.swap(failed_);
  }
  for (auto& w : wake) w->Set();
  return true;
}

PeerConnectionState StateTracker::Get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The state check and the registration happen under one lock, so a change to Connected cannot slip
// between them unnoticed. A signal requested while Disconnected waits for the next Connected.
// Failure does not set it, so waiters need a second condition to end on.
std::shared_ptr<common::Signal> StateTracker::Connected() {
  auto sig = std::make_shared<common::Signal>();
  std::lock_guard lock(mutex_);
  if (state_ == PeerConnectionState::Connected) {
    sig->Set();
  } else {
    connected_.push_back(sig);
  }
  return sig;
}

std::shared_ptr<common::Signal> StateTracker::Failed() {
  auto sig = std::make_shared<common::Signal>();
  std::lock_guard lock(mutex_);
  // Checking `ended_` as well covers a caller that asks after `End`: its signal would otherwise
  // join a list that `End` has already emptied.
  if (Final(state_) || ended_) {
    sig->Set();
  } else {
    failed_.push_back(sig);
  }
  return sig;
}

// Leaves `state_` as it is, so `Get` still reports the last state from the stack. The Connected
// waiters are not woken either; the waits on them in this class also watch `closing_`.
void StateTracker::End() {
  std::vector<std::shared_ptr<common::Signal>> wake;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake.swap(failed_);
  }
  for (auto& w : wake) w->Set();
}

PeerConnection::PeerConnection() = default;

// `Close` blocks, so it serves as a fallback only when the destructor runs outside the pool. On a
// pool thread the owner has to have awaited `AsyncClose` before.
PeerConnection::~PeerConnection() {
  // A connection that was started is closed by its owner; the stack and
  // the actor check it too.
  if (started_ && !closed_ && !common::Runtime::OnPoolThread()) Close();
}

common::Status PeerConnection::Start() {
  if (Runtime == nullptr || Net == nullptr || Log == nullptr) {
    return common::Fail("peer connection: runtime, network and log are required");
  }
  // Writes the default back into the public setting, so after `Start` the owner reads 5 s where it
  // had left 0.
  if (STUNGatherTimeout == std::chrono::nanoseconds::zero()) STUNGatherTimeout = kDefaultSTUNGatherTimeout;

  auto codecs = std::make_unique<webrtclib::jsep::CodecRegistry>();
  if (Publish) {
    // Must run before the loops over `OutboundTracks` below, because registration may append a
    // track, and that track needs its local description and its `setup` like the others.
    COMMON_RETURN_IF_ERROR(registerOutgoingCodecs(*codecs, OutboundTracks));
  } else {
    COMMON_RETURN_IF_ERROR(registerIncomingCodecs(*codecs));
  }
  registerInterceptors(*codecs);

  // Works on a copy, so falling back to the process's certificate leaves the `Certificate` setting
  // empty.
  auto cert = Certificate;
  if (!cert) {
    auto made = processCertificate();
    if (!made) return common::Fail(std::move(made).error());
    cert = *made;
  }

  peer::PeerConnection::Settings s;
  s.Certificate = std::move(cert);
  s.ICE.Net = Net;
  s.ICE.Mux = ICEUDPMux;
  s.ICE.TCP = ICETCPMux != nullptr ? ICETCPMux->Mux : nullptr;
  // TCP always; UDP with ports of its own, a shared socket or servers to
  // reach (without the first two its host candidates are filtered out).
  s.ICE.UDP = LocalRandomUDP || ICEUDPMux != nullptr || !ICEServers.empty();
  s.ICE.IPv6 = SupportsIPv6;
  s.ICE.Servers = ICEServers;
  s.ICE.STUNGatherTimeout = STUNGatherTimeout;
  s.Codecs = codecs.get();
  s.Publish = Publish;
  if (Publish) {
    // One CNAME for all tracks: RTP receivers use it to recognise streams of the same source,
    // which lets them synchronise audio with video. The SSRC, in contrast, is drawn per track.
    const std::string cname = common::RandomHex(8);
    for (const auto& t : OutboundTracks) {
      const bool video = isVideoMimeType(t->Caps.MimeType);
      webrtclib::jsep::LocalTrack lt;
      lt.Kind = video ? webrtclib::jsep::MediaKind::Video : webrtclib::jsep::MediaKind::Audio;
      lt.StreamID = std::string(kStreamID);
      lt.TrackID = video ? "video" : "audio";
      lt.SSRC = common::RandomUint32();
      lt.CNAME = cname;
      s.Tracks.push_back(std::move(lt));
    }
  }
  // Data channels are negotiated only when there is one to open; a reading connection does not ask
  // for them.
  s.DataChannels = Publish && !OutboundDataChannels.empty();
  if (!SRTPProfiles.empty()) s.SRTPProfiles = SRTPProfiles;

  // The settings hold a raw pointer to this registry. Moving the unique_ptr transfers ownership
  // without moving the object, so the pointer stays valid for as long as `codecs_` keeps it.
  codecs_ = std::move(codecs);
  actor_ = std::make_unique<common::Actor>(*Runtime);
  pc_ = std::make_unique<peer::PeerConnection>(actor_->GetStrand(), std::move(s));

  if (Publish) {
    for (size_t i = 0; i < OutboundTracks.size(); ++i) {
      // The index ties an outbound track to the entry at the same position in `s.Tracks`, so both
      // loops must run in the same order. If track 2 fails, tracks 0 and 1 are closed, and the
      // stack's connection goes before the actor whose strand it was given.
      if (auto st = OutboundTracks[i]->setup(*pc_, i, actor_->GetStrand()); !st) {
        for (size_t j = 0; j < i; ++j) OutboundTracks[j]->close();
        pc_.reset();
        actor_.reset();
        return st;
      }
    }
    for (const auto& ch : OutboundDataChannels) ch->setup(*pc_, actor_->GetStrand());
  } else {
    // The event is copied to the heap because it outlives the callback: `GatherInboundTracks` may
    // take it from the queue much later, in the owner's task.
    pc_->OnTrack = [this](const peer::RemoteTrackEvent& e) {
      (void)inbound_track_.TrySend(std::make_shared<peer::RemoteTrackEvent>(e));
    };
  }
  pc_->OnLocalCandidate = [this](const peer::CandidateInit& c) {
    (void)gathering_events_.TrySend({ICECandidateInit{c.Candidate, c.SDPMid, c.SDPMLineIndex, {}}});
  };
  // An empty candidate marks the end of gathering. It uses the same queue as the candidates, which
  // keeps it behind those reported earlier.
  pc_->OnGatheringComplete = [this] { (void)gathering_events_.TrySend({std::nullopt}); };
  pc_->OnStateChange = [this](peer::State st) { OnState(FromStack(st)); };
  actor_->Spawn([this]() -> common::Task<void> { co_await HandOverCandidates(); });
  // Set last, because both close forms do nothing until it is true; a `Start` that failed
  // therefore needs no closing.
  started_ = true;
  return common::Ok();
}

// Changes the tracker refuses are neither logged nor acted on. Waiters on `Connected` are released
// inside `Update`, so they may resume before the data channels below are opened.
void PeerConnection::OnState(PeerConnectionState s) {
  if (!state_.Update(s)) return;
  Log->Log(logger::Level::Debug, "peer connection state: %s", String(s));
  if (s == PeerConnectionState::Connected) {
    Log->Log(logger::Level::Info, "peer connection established, local candidate: %v, remote candidate: %v",
             CandidateLabels(true), CandidateLabels(false));
    OpenDataChannels();
  }
}

// The data channels of a publisher, unordered, once the connection is up.
void PeerConnection::OpenDataChannels() {
  // The state can go Connected, Disconnected, Connected; the second time must not open the
  // channels again.
  if (channels_opened_) return;
  channels_opened_ = true;
  for (const auto& ch : OutboundDataChannels) {
    webrtclib::sctp::ChannelOptions o;
    o.Label = ch->Label;
    o.Ordered = false;
    auto id = pc_->OpenDataChannel(o);
    // A channel that cannot be opened is logged and skipped, and the remaining ones are still
    // tried.
    if (!id) {
      Log->Log(logger::Level::Warn, "unable to open data channel %q: %v", ch->Label, id.error());
      continue;
    }
    ch->opened(*id);
  }
}

std::string PeerConnection::CandidateLabels(bool local) const {
  auto pair = pc_->SelectedPair();
  if (!pair) return {};
  return candidateLabel(local ? pair->Local : pair->Remote);
}

// One local candidate at a time goes to whoever trickles, until the
// connection is up; the end of gathering comes after the candidates before
// it were taken (or given up).
common::Task<void> PeerConnection::HandOverCandidates() {
  // Runs until `gathering_events_` is closed, which makes `Receive` return nothing.
  while (true) {
    auto ev = co_await gathering_events_.Receive();
    if (!ev) co_return;
    if (ev->Candidate) {
      auto connected = state_.Connected();
      // Once connected, remaining candidates are dropped here, so the loop gets to the end marker
      // even if nobody reads `NewLocalCandidate` any more.
      if (connected->IsSet()) continue;
      (void)co_await (new_local_candidate_.Send(*ev->Candidate) || connected->Wait() || closing_.Wait());
      continue;
    }
    std::shared_ptr<common::Signal> done;
    {
      std::lock_guard lock(gathering_mutex_);
      // Takes the signal current at this moment, since an ICE restart puts a new one in its place.
      done = gathering_done_;
    }
    if (!done->IsSet()) done->Set();
  }
}

std::shared_ptr<common::Signal> PeerConnection::GatheringDone() {
  std::lock_guard lock(gathering_mutex_);
  return gathering_done_;
}

// Check and replacement share one lock, so two restarts cannot both pass on the same finished
// gathering. The caller must set the new signal again if the restart then fails; otherwise it
// would stay unset and later restarts would be refused.
common::Status PeerConnection::RestartGuard() {
  std::lock_guard lock(gathering_mutex_);
  if (!gathering_done_->IsSet()) return common::Fail("tried an ICE restart before candidate gathering is complete");
  gathering_done_ = std::make_shared<common::Signal>();
  return common::Ok();
}

// Receives candidates only to discard them. `new_local_candidate_` buffers one: with three
// candidates and no reader, the first fills the buffer, the second blocks `HandOverCandidates`,
// and the end marker behind them is not reached. The result index follows the operand order: 0
// closing, 1 done, 2 a candidate or a closed channel.
common::Task<common::Status> PeerConnection::WaitGathering() {
  while (true) {
    auto done = GatheringDone();
    if (done->IsSet()) co_return common::Ok();
    if (closing_.IsSet()) co_return common::Fail(common::ErrTerminated);
    auto r = co_await (closing_.Wait() || done->Wait() || new_local_candidate_.Receive());
    if (r.index() == 0) co_return common::Fail(common::ErrTerminated);
    if (r.index() == 1) co_return common::Ok();
    // A candidate: the full description carries it.
    if (!std::get<2>(r)) co_return common::Fail(common::ErrTerminated);
  }
}

common::Task<common::Result<SessionDescription>> PeerConnection::Filtered(std::string type, std::string sdp) {
  CandidateFilter f;
  f.Net = Net;
  f.LocalRandomUDP = LocalRandomUDP;
  if (ICEUDPMux != nullptr) f.UDPMuxPort = ICEUDPMux->LocalAddress().Port;
  if (ICETCPMux != nullptr) f.TCPMuxPort = ICETCPMux->Port;
  f.IPsFromInterfaces = IPsFromInterfaces;
  f.IPsFromInterfacesList = IPsFromInterfacesList;
  f.IPsFromInterfacesExcludeList = IPsFromInterfacesExcludeList;
  f.AdditionalHosts = AdditionalHosts;
  f.Log = Log;
  // Additional hosts are announced with the port of a shared listener, so without one there is
  // nothing to resolve.
  if ((f.UDPMuxPort || f.TCPMuxPort) && !AdditionalHosts.empty()) {
    auto resolved = std::make_shared<std::map<std::string, common::Result<std::vector<std::string>>>>(
        co_await ResolveHosts(AdditionalHosts));
    // The filter takes its lookups from a plain function and cannot suspend, so the names are
    // resolved beforehand and this only reads the finished map. The shared pointer lets copies of
    // the callback use the same results.
    f.Resolve = [resolved](const std::string& host) -> common::Result<std::vector<std::string>> {
      auto it = resolved->find(host);
      if (it == resolved->end()) return common::Fail("lookup " + host + ": not resolved");
      return it->second;
    };
  }
  auto out = filterLocalDescription(f, sdp);
  if (!out) co_return common::Fail(std::move(out).error());
  co_return SessionDescription{std::move(type), std::move(*out)};
}

common::Task<common::Result<SessionDescription>> PeerConnection::CreatePartialOffer(bool restart) {
  // Guard and offer run in one call on the strand, so no other work of the actor comes between
  // replacing the signal and starting the new gathering.
  auto create = [this, restart]() -> common::Result<std::string> {
    if (restart) COMMON_RETURN_IF_ERROR(RestartGuard());
    auto offer = pc_->CreateOffer(restart);
    // A restart that did not happen leaves the gathering as it was: done.
    if (!offer && restart) GatheringDone()->Set();
    return offer;
  };
  auto sdp = co_await actor_->Call(std::move(create));
  if (!sdp) co_return common::Fail(std::move(sdp).error());
  co_return co_await Filtered("offer", std::move(*sdp));
}

// The text from `CreateOffer` is used only for its error. The description is read again after
// gathering, because only then does it contain the candidates.
common::Task<common::Result<SessionDescription>> PeerConnection::CreateFullOffer() {
  auto sdp = co_await actor_->Call([this] { return pc_->CreateOffer(false); });
  if (!sdp) co_return common::Fail(std::move(sdp).error());
  if (auto st = co_await WaitGathering(); !st) co_return common::Fail(std::move(st).error());
  auto local = co_await actor_->Call([this] { return pc_->LocalDescription(); });
  if (!local) co_return common::Fail(std::move(local).error());
  co_return co_await Filtered("offer", std::move(*local));
}

common::Task<common::Status> PeerConnection::SetAnswer(SessionDescription answer) {
  auto set = [this, sdp = std::move(answer.SDP)]() -> common::Status {
    COMMON_RETURN_IF_ERROR(pc_->SetAnswer(sdp));
    // Set only after the stack accepted the answer, so a rejected one leaves the recorded role of
    // the remote description unchanged.
    remote_is_answer_ = true;
    return common::Ok();
  };
  co_return co_await actor_->Call(std::move(set));
}

common::Task<SessionDescription> PeerConnection::RemoteDescription() {
  auto r = co_await actor_->Call([this] { return pc_->RemoteDescription(); });
  // A failed call gives a description with empty type and text, not an error.
  if (!r) co_return SessionDescription{};
  // The remote description is the peer's answer when this side offered.
  co_return SessionDescription{remote_is_answer_ ? "answer" : "offer", std::move(*r)};
}

// Only the candidate text is passed on; the mid, line index and username fragment of `c` are not
// used.
common::Task<common::Status> PeerConnection::AddRemoteCandidate(ICECandidateInit c) {
  auto add = [this, text = std::move(c.Candidate)] { return pc_->AddRemoteCandidate(text); };
  co_return co_await actor_->Call(std::move(add));
}

common::Task<common::Result<SessionDescription>> PeerConnection::CreateFullAnswer(SessionDescription offer,
                                                                                  bool restarted) {
  auto create = [this, restarted, text = std::move(offer.SDP)]() -> common::Result<std::string> {
    if (restarted) COMMON_RETURN_IF_ERROR(RestartGuard());
    auto answer = pc_->CreateAnswer(text);
    if (answer) remote_is_answer_ = false;
    if (!answer) {
      // The guard has already installed an unset signal, so a failed answer must set it for a
      // later restart to be allowed.
      if (restarted) GatheringDone()->Set();
      // Replaces the stack's error with the message meant for the client; other errors pass
      // through unchanged.
      if (answer.error().Is(webrtclib::jsep::ErrNoCommonCodec)) return common::Fail("codecs not supported by client");
    }
    return answer;
  };
  auto sdp = co_await actor_->Call(std::move(create));
  if (!sdp) co_return common::Fail(std::move(sdp).error());
  if (auto st = co_await WaitGathering(); !st) co_return common::Fail(std::move(st).error());
  auto local = co_await actor_->Call([this] { return pc_->LocalDescription(); });
  if (!local) co_return common::Fail(std::move(local).error());
  co_return co_await Filtered("answer", std::move(*local));
}

common::Task<common::Status> PeerConnection::WaitUntilConnected(std::chrono::nanoseconds timeout) {
  if (closing_.IsSet()) co_return common::Fail(common::ErrTerminated);
  // The signal is requested before the timer starts, so a connection that is already up succeeds
  // even with a zero timeout.
  auto connected = Connected();
  if (connected->IsSet()) co_return common::Ok();
  common::Timer timer(co_await boost::asio::this_coro::executor);
  timer.Reset(timeout);
  auto r = co_await (closing_.Wait() || connected->Wait() || timer.Wait());
  timer.Stop();
  if (r.index() == 0) co_return common::Fail(common::ErrTerminated);
  if (r.index() == 2) co_return common::Fail("deadline exceeded while waiting connection");
  co_return common::Ok();
}

common::Task<common::Status> PeerConnection::GatherInboundTracks(std::chrono::nanoseconds timeout) {
  if (closing_.IsSet()) co_return common::Fail(common::ErrTerminated);
  const SessionDescription remote = co_await RemoteDescription();
  rivelka::sdp::SessionDescription sd;
  if (auto st = sd.Unmarshal(common::AsBytes(remote.SDP)); !st) co_return st;

  // Counts how many tracks to wait for. An audio section without rid attributes adds 1 and a video
  // section with three rids adds 3, so the loop below waits for 4.
  size_t expected = 0;
  std::map<std::string, int> mid_index;
  std::map<std::string, std::map<std::string, int>> rid_index;
  for (size_t i = 0; i < sd.MediaDescriptions.size(); ++i) {
    const auto& m = sd.MediaDescriptions[i];
    size_t rids = 0;
    for (const auto& a : m.Attributes) rids += a.Key == "rid" ? 1 : 0;
    expected += rids == 0 ? 1 : rids;
    const std::string mid(m.Attribute("mid").value_or(""));
    mid_index[mid] = static_cast<int>(i);
    rid_index[mid] = ridIndexByMedia(m);
  }

  common::Timer timer(co_await boost::asio::this_coro::executor);
  timer.Reset(timeout);
  auto failed = Failed();
  std::vector<std::shared_ptr<InboundTrack>> tracks;
  while (tracks.size() < expected) {
    // The index of the result follows this order: 0 closed by the owner, 1 failed or ended, 2
    // timeout, 3 a track event.
    auto r = co_await (closing_.Wait() || failed->Wait() || timer.Wait() || inbound_track_.Receive());
    if (r.index() == 0) co_return common::Fail(common::ErrTerminated);
    if (r.index() == 1) co_return common::Fail("peer connection closed");
    if (r.index() == 2) {
      // A section can be announced without ever sending, so a timeout with at least one track
      // counts as success.
      if (!tracks.empty()) break;
      co_return common::Fail("deadline exceeded while waiting tracks");
    }
    auto ev = std::get<3>(std::move(r));
    if (!ev) co_return common::Fail(common::ErrTerminated);
    const auto& info = (*ev)->Track->Info();
    InboundTrack::Remote rt;
    rt.Track = (*ev)->Track;
    rt.Kind = (*ev)->Kind;
    rt.Codec = (*ev)->Codec;
    rt.Extensions = (*ev)->Extensions;
    // An unknown mid sorts after every known one.
    auto mid = mid_index.find(info.Mid);
    // With two known mids, at indexes 0 and 1, an unknown one gets 2. Unknown rids are placed
    // after the known ones of their section in the same way.
    rt.MidIndex = mid != mid_index.end() ? mid->second : static_cast<int>(mid_index.size());
    rt.Rid = info.Rid;
    if (!rt.Rid.empty()) {
      auto rids = rid_index.find(info.Mid);
      if (rids != rid_index.end()) {
        auto it = rids->second.find(rt.Rid);
        rt.RidIndex = it != rids->second.end() ? it->second : static_cast<int>(rids->second.size());
      }
    }
    rt.WriteRTCP = [pc = pc_.get()](std::span<const rivelka::rtcp::Packet> pkts) { return pc->WriteRTCP(pkts); };
    rt.Log = Log;
    auto track = std::make_shared<InboundTrack>(*Runtime, std::move(rt));
    track->initialize();
    tracks.push_back(std::move(track));
  }
  timer.Stop();
  // Tracks are queued in the order the stack reports them, so sorting makes the result follow the
  // remote description. Arrivals with section and rid indexes (1,1), (0,0), (1,0) end as (0,0),
  // (1,0), (1,1); ties keep their arrival order.
  std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
    if (a->midIndex() != b->midIndex()) return a->midIndex() < b->midIndex();
    return a->ridIndex() < b->ridIndex();
  });
  // Stored only on success; the error returns above leave `InboundTracks` as it was.
  inbound_tracks_ = std::move(tracks);
  co_return common::Ok();
}

void PeerConnection::StartReading() {
  if (closing_.IsSet() || reading_started_) return;
  for (const auto& t : inbound_tracks_) t->start();
  // Set after the tracks have started. `Stats` looks at `inbound_tracks_` only once it sees this
  // flag, so it does not read the list while it is still being filled.
  reading_started_ = true;
}

common::Task<std::string> PeerConnection::LocalCandidate() {
  // The selected pair belongs to the stack, so it is read on the strand. A failed call gives an
  // empty label, the same as when no pair is selected.
  auto r = co_await actor_->Call([this] { return CandidateLabels(true); });
  co_return r ? std::move(*r) : std::string();
}

common::Task<std::string> PeerConnection::RemoteCandidate() {
  auto r = co_await actor_->Call([this] { return CandidateLabels(false); });
  co_return r ? std::move(*r) : std::string();
}

common::Task<webrtc::Stats> PeerConnection::Stats() {
  webrtc::Stats out;
  auto st = co_await actor_->Call([this] { return pc_->GetStats(); });
  // If the call fails, the transport counters stay 0 and the track counters below are still
  // collected.
  if (st) {
    out.BytesReceived = st->BytesReceived;
    out.BytesSent = st->BytesSent;
    out.RTCPPacketsReceived = st->RTCPPacketsReceived;
    out.RTCPPacketsSent = st->RTCPPacketsSent;
  }
  if (reading_started_) {
    size_t with_stats = 0;
    for (const auto& t : inbound_tracks_) {
      auto rs = t->ReceiverStats();
      if (!rs) continue;
      ++with_stats;
      out.RTPPacketsReceived += rs->Received;
      out.RTPPacketsLost += rs->Lost;
      out.RTPPacketsJitter += rs->Jitter;
    }
    // Packet counts are summed but jitter is averaged, over those tracks that have statistics: 2.0
    // and 4.0 from two of three tracks give 3.0. The check avoids dividing zero by zero.
    if (with_stats != 0) out.RTPPacketsJitter /= static_cast<double>(with_stats);
  }
  for (const auto& t : OutboundTracks) {
    if (auto ss = t->SenderStats()) out.RTPPacketsSent += ss->Sent;
  }
  co_return out;
}

// Can block, so `AsyncClose` runs it on a separate thread. It comes before the stack closes, while
// the tracks and channels can still use the connection they were set up with.
void PeerConnection::CloseTracks() {
  for (const auto& t : inbound_tracks_) t->close();
  for (const auto& t : OutboundTracks) t->close();
  for (const auto& ch : OutboundDataChannels) ch->close();
}

// `closing_` and `End` come first so that tasks waiting in this class give up before anything is
// torn down. Closing `gathering_events_` lets `HandOverCandidates` finish, and the actor that runs
// it closes last.
void PeerConnection::Close() {
  if (!started_ || closed_) return;
  closed_ = true;
  closing_.Set();
  state_.End();
  CloseTracks();
  pc_->Close();
  gathering_events_.Close();
  new_local_candidate_.Close();
  actor_->Close();
}

common::Task<void> PeerConnection::AsyncClose() {
  if (!started_ || closed_) co_return;
  // Set before the first suspension, so another call to either close form returns at once, without
  // waiting for this one to finish.
  closed_ = true;
  closing_.Set();
  state_.End();
  // The tracks end their threads and timers with blocking waits: on a
  // thread of their own, not on the pool.
  {
    common::Signal closed;
    std::thread closer([this, &closed] {
      CloseTracks();
      closed.Set();
    });
    // Awaiting the signal leaves the pool thread free while the tracks stop. The `join` after it
    // is short, and it must come before `closed` goes out of scope, because the thread refers to
    // that signal.
    co_await closed.Wait();
    closer.join();
  }
  co_await pc_->AsyncClose();
  gathering_events_.Close();
  new_local_candidate_.Close();
  co_await actor_->AsyncClose();
}

}  // namespace velm::protocols::webrtc
