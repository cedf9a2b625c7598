/*
 * Runs one ICE agent as a state machine without sockets, threads or clocks of its own: the caller
 * passes in candidates, received packets and the current time. Datagrams to send wait in
 * transmits_ for PollTransmit, and notifications are fetched through PollEvent. Candidates become
 * pairs, HandleTimeout sends paced checks on them, and HandlePacket feeds answers and the peer's
 * checks back until a nominated pair becomes selected_. From then on consent checks decide how
 * long that pair may be used. A restart starts a new generation, while the old selected pair keeps
 * working with its saved credentials. The caller should call HandleTimeout at the time
 * NextDeadline gives and drain both queues after a call.
 */
#include "webrtclib/ice/agent.hpp"

#include <algorithm>

#include "common/random.hpp"

namespace webrtclib::ice {
namespace {

// ice-char (RFC 8839 section 5.1).
constexpr std::string_view kIceChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

// The alphabet has 64 characters, so each carries up to 6 bits: the 16 of a ufrag give up to 96
// bits and the 32 of a password up to 192.
std::string RandomIceChars(size_t n) {
  std::string s(n, ' ');
  for (auto& c : s) c = kIceChars[common::RandomBelow(static_cast<uint32_t>(kIceChars.size()))];
  return s;
}

// A foundation from what makes candidates alike (RFC 8445 section 5.1.1.3):
// type, base address and transport (and the server, which the caller folds
// into `extra`).
std::string Foundation(CandidateType type, const Address& base, Transport transport, std::string_view extra = {}) {
  // A 32-bit hash whose unsigned arithmetic wraps by design. The same inputs give the same text,
  // which is what lets AddPair and Unfreeze group pairs by comparing foundation strings. The port
  // of the base is not mixed in, so two sockets on one IP share a foundation.
  uint32_t h = 2166136261u;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<uint8_t>(type));
  mix(static_cast<uint8_t>(transport));
  for (uint8_t b : base.IP) mix(b);
  for (char c : extra) mix(static_cast<uint8_t>(c));
  return std::to_string(h);
}

// The ICE attributes a check may carry; any other comprehension-required
// attribute is answered with 420.
constexpr uint16_t kKnownRequestAttributes[] = {stun::AttrUsername, stun::AttrMessageIntegrity,
                                                stun::AttrMessageIntegritySHA256, stun::AttrPriority,
                                                stun::AttrUseCandidate};

}  // namespace

std::string_view String(ConnectionState s) {
  switch (s) {
    case ConnectionState::New: return "new";
    case ConnectionState::Checking: return "checking";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Failed: return "failed";
    case ConnectionState::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new state is left out.
  return "new";
}

std::string_view String(Role r) { return r == Role::Controlling ? "controlling" : "controlled"; }

Credentials NewCredentials() { return {RandomIceChars(16), RandomIceChars(32)}; }

// role_ is read from config_, not from the moved-from parameter, so config_ has to be declared
// before role_ in the class. Starting next_check_ at now lets the first check go out without
// waiting for an interval.
Agent::Agent(Config config, SteadyTime now) : config_(std::move(config)), role_(config_.InitialRole), next_check_(now) {
  // Zero in the configuration means "choose one at random".
  tie_breaker_ = config_.TieBreaker != 0 ? config_.TieBreaker : common::RandomUint64();
  // Ufrag and password are taken from the configuration only as a pair: if either is empty, both
  // are generated.
  local_ = config_.Local.Ufrag.empty() || config_.Local.Pwd.empty() ? NewCredentials() : config_.Local;
}

// --- candidates and pairs ---------------------------------------------------------

void Agent::AddLocalCandidate(LocalCandidate c, SteadyTime now) {
  if (state_ == ConnectionState::Closed) return;
  // A repeat of the same transport, address, type and socket is ignored without an event, so a
  // caller may report a candidate twice.
  for (const auto& l : locals_) {
    if (l.Cand.Transport == c.Cand.Transport && l.Cand.Addr == c.Cand.Addr && l.Cand.Type == c.Cand.Type &&
        l.Socket == c.Socket) {
      return;
    }
  }
  // Server-reflexive candidates arrive with a foundation already set, because theirs also covers
  // the server that was asked.
  if (c.Cand.Foundation.empty()) c.Cand.Foundation = Foundation(c.Cand.Type, c.Base, c.Cand.Transport);
  if (c.Cand.Priority == 0) {
    // Earlier candidates of a type are preferred: a falling local preference.
    const uint16_t index = static_cast<uint16_t>(std::min<size_t>(locals_.size(), 1000));
    // The first candidate gets preference 65535 and the third 65533. The index counts local
    // candidates of all types and stops at 1000, so the value never falls below 64535 for UDP, or
    // 7191 for the TCP argument, and cannot wrap.
    const uint16_t pref = c.Cand.Transport == Transport::TCP
                              ? TCPLocalPreference(c.Cand.TCP, static_cast<uint16_t>(8191 - index))
                              : static_cast<uint16_t>(65535 - index);
    c.Cand.Priority = CandidatePriority(c.Cand.Type, c.Cand.Transport, pref, c.Cand.Component);
  }
  // Pairs refer to local candidates by index. This vector is only ever appended to, even across
  // restarts, so those indices stay valid; removing or reordering entries would break them.
  locals_.push_back(std::move(c));
  // Emitted after foundation and priority are filled in, since the peer has to be told the final
  // values.
  Emit(event::LocalCandidate{locals_.back().Cand});
  PairLocal(locals_.size() - 1, now);
}

void Agent::EndOfLocalCandidates() {
  if (end_of_locals_) return;
  end_of_locals_ = true;
  CheckGathering();
}

void Agent::CheckGathering() {
  // Gathering ends once, when the caller has announced its last candidate and no server query is
  // outstanding. Both events can come last, so both paths call this method.
  if (gathering_complete_ || !end_of_locals_ || pending_gathers_ > 0) return;
  gathering_complete_ = true;
  Emit(event::GatheringComplete{});
  CheckCompletion();
}

void Agent::AddServerReflexiveQuery(SocketID socket, const Address& base, const Address& server, SteadyTime now) {
  // After GatheringComplete no further candidate may be announced, so a late query is dropped.
  if (state_ == ConnectionState::Closed || gathering_complete_) return;
  Transaction t;
  t.id = stun::NewTransactionID();
  t.gather = true;
  t.generation = generation_;
  t.socket = socket;
  t.source = base;
  t.destination = server;
  stun::Builder b(stun::MethodBinding, stun::Class::Request, t.id);
  // The request carries no username or integrity, as there is no shared password with the server;
  // OnResponse checks the source address instead.
  b.AddFingerprint();
  t.request = b.Take();
  t.sends = 1;
  t.rto = config_.InitialRTO;
  t.deadline = now + config_.STUNGatherTimeout;
  // The first request goes out now and HandleTimeout repeats it with a doubling wait, cut off at
  // the deadline. With an InitialRTO of 500 ms and a large enough MaxRTO, sends fall at 0, 500,
  // 1500 and 3500 ms.
  t.next = std::min(now + t.rto, t.deadline);
  transmits_.push_back({t.socket, t.source, t.destination, t.request});
  transactions_.push_back(std::move(t));
  // Holds back GatheringComplete until the query is answered or times out; each of those paths
  // decrements the count exactly once.
  ++pending_gathers_;
}

void Agent::OnGatherResponse(const stun::Message& m, const Transaction& t, SteadyTime now) {
  // Counted down for an error response too: it yields no candidate but must not keep gathering
  // open.
  --pending_gathers_;
  if (m.Class == stun::Class::SuccessResponse) {
    auto mapped = m.GetXorAddress(stun::AttrXorMappedAddress);
    // Falls back to the plain attribute for servers that do not send the XOR form.
    if (!mapped) mapped = m.GetAddress(stun::AttrMappedAddress);
    if (mapped) {
      LocalCandidate c;
      // The server's address goes into the hash, so candidates learnt from two servers through one
      // base get different foundations.
      c.Cand.Foundation = Foundation(CandidateType::ServerReflexive, t.source, Transport::UDP, t.destination.String());
      c.Cand.Addr = *mapped;
      c.Cand.Type = CandidateType::ServerReflexive;
      c.Cand.Related = t.source;
      c.Socket = t.socket;
      // The base is the local address the query left from. CanPair refuses this type, so the
      // candidate serves to be announced to the peer, while checks run from the base's own host
      // candidate.
      c.Base = t.source;
      AddLocalCandidate(std::move(c), now);
    }
  }
  // Comes after AddLocalCandidate so that the new candidate's event precedes GatheringComplete.
  CheckGathering();
}

common::Status Agent::SetRemoteCredentials(const Credentials& remote, SteadyTime now) {
  if (remote.Ufrag.empty() || remote.Pwd.empty()) return common::Fail("invalid remote credentials");
  if (state_ == ConnectionState::Closed) return common::Ok();
  // Covers both the first credentials and those that arrive after Restart, which clears remote_.
  // Neither may start another generation.
  if (!remote_) {
    remote_ = remote;
    return common::Ok();
  }
  // Receiving the same credentials again is not a restart and leaves running checks alone.
  if (*remote_ == remote) return common::Ok();
  // The peer restarted: so does this side, with new credentials of its own
  // for the answer (RFC 8839 section 4.4.1.1.2).
  NewGeneration(now);
  // Assigned after NewGeneration, which copies the old remote_ into previous_remote_ for the
  // consent checks of the pair still in use.
  remote_ = remote;
  return common::Ok();
}

common::Status Agent::AddRemoteCandidate(const Candidate& c, SteadyTime now) {
  if (state_ == ConnectionState::Closed) return common::Ok();
  // Only component 1 carries anything (RTP and RTCP share it), and a
  // candidate of an earlier generation has nothing to pair with.
  if (c.Component != 1 || (!c.Ufrag.empty() && remote_ && c.Ufrag != remote_->Ufrag)) {
    ++stats_.RemoteCandidatesRefused;
    return common::Ok();
  }
  for (auto& r : remotes_) {
    if (r.Transport == c.Transport && r.Addr == c.Addr) {
      // A signalled candidate replaces the peer-reflexive one learnt from a
      // check (RFC 8445 section 7.3.1.3).
      if (r.Type == CandidateType::PeerReflexive && c.Type != CandidateType::PeerReflexive) {
        // The priority stays the one the peer's check carried, so the priorities of existing pairs
        // remain consistent with their candidates.
        r.Type = c.Type;
        r.Foundation = c.Foundation;
        r.Related = c.Related;
      }
      return common::Ok();
    }
  }
  // Bounds the memory and the number of checks a peer can cause. Unlike the filter above, this is
  // reported as a failure.
  if (remotes_.size() >= config_.MaxRemoteCandidates) {
    ++stats_.RemoteCandidatesRefused;
    return common::Fail("too many remote candidates");
  }
  remotes_.push_back(c);
  PairRemote(remotes_.size() - 1, now);
  if (c.Transport == Transport::TCP && c.TCP == TCPType::Active &&
      std::any_of(locals_.begin(), locals_.end(), [](const LocalCandidate& l) {
        return l.Cand.Transport == Transport::TCP && l.Cand.TCP == TCPType::Passive;
      })) {
    // The peer will connect to a passive candidate of ours: the agent waits
    // for that as long as a check of its own would take before it fails.
    connections_deadline_ = std::max(connections_deadline_.value_or(now), now + CheckLifetime());
  }
  return common::Ok();
}

void Agent::EndOfRemoteCandidates(SteadyTime now) {
  (void)now;
  // Only permits failure: without this mark CheckCompletion keeps waiting for more candidates,
  // even when every pair has failed.
  end_of_remotes_ = true;
  CheckCompletion();
}

bool Agent::CanPair(const LocalCandidate& l, const Candidate& r) const {
  // Checking from the base sends the same packets from the same socket, so a pair of its own would
  // only repeat them.
  if (l.Cand.Type == CandidateType::ServerReflexive) return false;  // its base is paired instead
  if (l.Cand.Transport != r.Transport || l.Cand.Addr.IsV4() != r.Addr.IsV4()) return false;
  if (r.Transport == Transport::TCP) {
    const auto a = l.Cand.TCP;
    const auto b = r.TCP;
    // A passive candidate opens no connection (RFC 6544 section 6.2): it is
    // checked only over one the peer opened, whose source the first request
    // shows as a peer-reflexive candidate (an active one's announced port, 9,
    // is never where it comes from).
    if (a == TCPType::Passive) return b == TCPType::Active && r.Type == CandidateType::PeerReflexive;
    // One side must open the connection and the other accept it, or both must open at once; active
    // with active, for instance, could never connect.
    return (a == TCPType::Active && b == TCPType::Passive) ||
           (a == TCPType::SimultaneousOpen && b == TCPType::SimultaneousOpen);
  }
  return true;
}

uint64_t Agent::PriorityOf(const LocalCandidate& l, const Candidate& r) const {
  // The controlling side's priority always goes first, so both agents compute the same number for
  // the same pair and order their lists alike. This holds only while they agree on the roles,
  // which is why SwitchRole recomputes every pair.
  return role_ == Role::Controlling ? PairPriority(l.Cand.Priority, r.Priority)
                                    : PairPriority(r.Priority, l.Cand.Priority);
}

void Agent::PairLocal(size_t local, SteadyTime now) {
  (void)now;
  for (size_t r = 0; r < remotes_.size(); ++r) {
    if (CanPair(locals_[local], remotes_[r])) AddPair(local, r);
  }
}

void Agent::PairRemote(size_t remote, SteadyTime now) {
  (void)now;
  for (size_t l = 0; l < locals_.size(); ++l) {
    if (CanPair(locals_[l], remotes_[remote])) AddPair(l, remote);
  }
}

// Adds at most one pair per base and remote address, bounded by MaxPairs. It may erase from or
// append to pairs_, so pointers to pairs obtained before the call must be looked up again.
void Agent::AddPair(size_t local, size_t remote) {
  const auto& l = locals_[local];
  const auto& r = remotes_[remote];
  const uint64_t priority = PriorityOf(l, r);
  // A pair of the same base and remote address is redundant (RFC 8445
  // section 6.1.2.4): the one of higher priority stays.
  for (auto& p : pairs_) {
    const auto& pl = locals_[p.local];
    if (pl.Socket == l.Socket && pl.Base == l.Base && remotes_[p.remote].Addr == r.Addr &&
        remotes_[p.remote].Transport == r.Transport) {
      // A pair already being checked, or finished, keeps its local candidate, because requests
      // describing it have been sent. Either way no second pair is added.
      if (priority > p.priority && (p.state == PairState::Frozen || p.state == PairState::Waiting)) {
        p.local = local;
        p.priority = priority;
      }
      return;
    }
  }
  if (pairs_.size() >= config_.MaxPairs) {
    // The lowest-priority pair not yet checked gives way to a better one.
    auto victim = pairs_.end();
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
      if ((it->state == PairState::Frozen || it->state == PairState::Waiting) &&
          (victim == pairs_.end() || it->priority < victim->priority)) {
        victim = it;
      }
    }
    // An equal priority does not displace a pair. With the list full and its lowest unchecked pair
    // at 50, a new pair of 50 is dropped and one of 51 takes its place.
    if (victim == pairs_.end() || victim->priority >= priority) return;
    // The id is read before the erase invalidates the iterator; it must also leave triggered_,
    // where it would otherwise name a pair that no longer exists.
    const uint32_t gone = victim->id;
    pairs_.erase(victim);
    std::erase_if(triggered_, [gone](uint32_t id) { return id == gone; });
  }
  Pair p;
  // Ids are not handed out again when a pair goes away, so a transaction that outlives its pair
  // finds nothing instead of a different pair. Indices or pointers into pairs_ could not promise
  // that.
  p.id = next_pair_id_++;
  p.local = local;
  p.remote = remote;
  p.priority = priority;
  // Waiting unless a pair of the same foundation is already being checked
  // (RFC 8445 section 6.1.2.6, and RFC 8838 section 10 for trickled pairs).
  const std::string& lf = l.Cand.Foundation;
  const std::string& rf = r.Foundation;
  bool busy = false;
  bool succeeded = false;
  for (const auto& q : pairs_) {
    if (locals_[q.local].Cand.Foundation != lf || remotes_[q.remote].Foundation != rf) continue;
    busy |= q.state == PairState::Waiting || q.state == PairState::InProgress;
    succeeded |= q.state == PairState::Succeeded;
  }
  // Take two pairs with equal foundations on both sides. While the first is Waiting or InProgress
  // the second starts Frozen; if the first has succeeded, or has failed and nothing else of the
  // group is active, the second starts Waiting.
  p.state = succeeded || !busy ? PairState::Waiting : PairState::Frozen;
  pairs_.push_back(p);
}

void Agent::Reprioritize() {
  for (auto& p : pairs_) p.priority = PriorityOf(locals_[p.local], remotes_[p.remote]);
}

// The pointer is valid only until pairs_ next grows or shrinks. Null means the pair was evicted or
// belonged to an earlier generation, and callers have to expect it.
Agent::Pair* Agent::FindPair(uint32_t id) {
  for (auto& p : pairs_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Agent::Pair* Agent::FindPair(SocketID socket, const Address& local, const Address& from) {
  Pair* found = nullptr;
  for (auto& p : pairs_) {
    const auto& l = locals_[p.local];
    if (l.Socket != socket || remotes_[p.remote].Addr != from) continue;
    // One socket may serve several bases. The pair whose base has the IP the packet arrived on is
    // preferred; when no base matches, the first pair with this socket and remote address is used.
    if (local.IsUnspecified() || l.Base.IP == local.IP) return &p;
    if (found == nullptr) found = &p;
  }
  return found;
}

// A success on one path suggests that others with the same foundations will work too, so all
// frozen pairs of that group become ready at once.
void Agent::Unfreeze(const Pair& done) {
  const std::string& lf = locals_[done.local].Cand.Foundation;
  const std::string& rf = remotes_[done.remote].Foundation;
  for (auto& p : pairs_) {
    if (p.state == PairState::Frozen && locals_[p.local].Cand.Foundation == lf && remotes_[p.remote].Foundation == rf) {
      p.state = PairState::Waiting;
    }
  }
}

// --- checks -----------------------------------------------------------------------

common::Bytes Agent::BuildRequest(const stun::TransactionID& id, uint32_t priority, bool nominate,
                                  const Credentials& remote, const Credentials& local) const {
  stun::Builder b(stun::MethodBinding, stun::Class::Request, id);
  // The receiver's ufrag comes first: with "abcd" for the peer and "wxyz" here the name is
  // "abcd:wxyz", and the peer finds its credentials from the part before the colon, as OnRequest
  // does.
  b.AddString(stun::AttrUsername, remote.Ufrag + ":" + local.Ufrag);
  b.AddU32(stun::AttrPriority, priority);
  b.AddU64(role_ == Role::Controlling ? stun::AttrICEControlling : stun::AttrICEControlled, tie_breaker_);
  if (nominate) b.AddFlag(stun::AttrUseCandidate);
  // The key is the password of the side that will verify the request. Integrity covers what
  // precedes it and the fingerprint covers the integrity as well, so attributes must be added
  // before these two calls and in this order.
  b.AddIntegrity(common::AsBytes(remote.Pwd));
  b.AddFingerprint();
  return b.Take();
}

// Requires remote_ to be set, which both callers test first. Queues the first transmission and a
// transaction from which HandleTimeout repeats it.
void Agent::SendCheck(Pair& p, bool nominate, SteadyTime now) {
  const auto& l = locals_[p.local];
  const auto& r = remotes_[p.remote];
  // The priority a peer-reflexive candidate learnt from this check would
  // have (RFC 8445 section 7.1.1).
  const uint32_t prflx =
      (TypePreference(CandidateType::PeerReflexive, l.Cand.Transport) << 24) | (l.Cand.Priority & 0x00FFFFFF);
  Transaction t;
  t.id = stun::NewTransactionID();
  t.pair = p.id;
  t.nominate = nominate;
  t.generation = generation_;
  // Remembered so that a role conflict answer can be matched with the role this request claimed,
  // even if the role has changed since.
  t.role = role_;
  t.socket = l.Socket;
  t.source = l.Base;
  t.destination = r.Addr;
  t.remote_pwd = remote_->Pwd;
  t.request = BuildRequest(t.id, prflx, nominate, *remote_, local_);
  t.sends = 1;
  t.rto = config_.InitialRTO;
  t.next = now + t.rto;
  transmits_.push_back({t.socket, t.source, t.destination, t.request});
  transactions_.push_back(std::move(t));
  // A nominating check runs on a pair that has already succeeded. It keeps that state, so the pair
  // stays usable while the answer is awaited.
  if (p.state != PairState::Succeeded) p.state = PairState::InProgress;
  ++stats_.ChecksSent;
  // During a restart the old selected pair still carries data, so the reported state does not go
  // back to Checking.
  if (!selected_ && state_ != ConnectionState::Checking) SetState(ConnectionState::Checking);
}

// Requires selected_ to be set. After a restart the selected pair belongs to an older generation,
// and the peer recognises it only by the credentials of that time.
void Agent::SendConsent(SteadyTime now) {
  auto& s = *selected_;
  const bool current = s.generation == generation_;
  const std::optional<Credentials>& remote = current ? remote_ : previous_remote_;
  const Credentials* local = current ? &local_ : (previous_local_ ? &*previous_local_ : nullptr);
  // Without matching credentials nothing is sent; the caller still schedules the next attempt, and
  // consent runs out if none is ever answered.
  if (!remote || local == nullptr) return;
  Transaction t;
  t.id = stun::NewTransactionID();
  t.consent = true;
  t.generation = s.generation;
  t.socket = s.info.Route.Socket;
  t.source = s.info.Route.Source;
  t.destination = s.info.Route.Destination;
  // Kept with the transaction because a consent check survives NewGeneration, and its answer has
  // to be verified with the password valid when it was sent.
  t.remote_pwd = remote->Pwd;
  // The type preference replaces the top 8 bits and the lower 24 are kept. If that preference is
  // 110, a local priority of 0x7EFFFFFF becomes 0x6EFFFFFF.
  const uint32_t prflx = (TypePreference(CandidateType::PeerReflexive, s.info.Local.Transport) << 24) |
                         (s.info.Local.Priority & 0x00FFFFFF);
  // A consent check is not retransmitted: the next one follows soon; an
  // unanswered one is forgotten once consent could no longer be given.
  t.request = BuildRequest(t.id, prflx, false, *remote, *local);
  t.sends = 1;
  t.next = now + config_.FailedTimeout;
  transmits_.push_back({t.socket, t.source, t.destination, std::move(t.request)});
  t.request.clear();
  transactions_.push_back(std::move(t));
  ++stats_.ChecksSent;
  ++stats_.ConsentSent;
}

void Agent::TriggerCheck(Pair& p) {
  // A pair that has already worked needs no new check merely because the peer checked it.
  if (p.state == PairState::Succeeded) return;
  if (p.state == PairState::InProgress) {
    // The check in flight stops retransmitting (a late answer still counts)
    // and a new one goes out at once (RFC 8445 section 7.3.1.4).
    for (auto& t : transactions_) {
      // A cancelled transaction stays in the list so that its answer can still be matched. When it
      // falls due, HandleTimeout removes it without failing the pair, which the newer check
      // decides.
      if (t.pair == p.id && t.generation == generation_ && !t.consent) t.cancelled = true;
    }
  }
  p.state = PairState::Waiting;
  // An id is queued only once, so a peer that repeats its request does not make the queue grow.
  if (std::find(triggered_.begin(), triggered_.end(), p.id) == triggered_.end()) triggered_.push_back(p.id);
}

Received Agent::HandlePacket(SocketID socket, const Address& local, const Address& from, common::ByteView data,
                             SteadyTime now) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed || data.empty()) {
    return Received::Dropped;
  }
  // RFC 7983: a first byte of 0 to 3 is STUN.
  if (data[0] > 3) {
    if (selected_ && selected_->info.Route.Socket == socket && selected_->info.Route.Destination == from) {
      // Data proves that the peer is still sending and ends Disconnected, but it does not extend
      // consent: last_consent is left alone.
      selected_->last_received = now;
      if (state_ == ConnectionState::Disconnected) SetState(ConnectionState::Connected);
      return Received::Data;
    }
    // Before a selection, or beside it, data is accepted from a pair on which an authenticated
    // check has been seen in either direction. The peer may start sending before this side has
    // selected.
    if (const Pair* p = FindPair(socket, local, from); p != nullptr && p->validated) return Received::Data;
    ++stats_.UnknownSender;
    return Received::Dropped;
  }
  auto m = stun::Parse(data);
  // The fingerprint is optional; it has to be right only when present.
  if (!m || (m->HasFingerprint() && !m->VerifyFingerprint())) {
    ++stats_.Malformed;
    return Received::Dropped;
  }
  // The handlers return nothing, so their verdict is read from these counters. If a bad password
  // raises the sum from 4 to 5, the packet is reported as Dropped; with an unchanged sum it is
  // Stun. A new reason to drop a packet needs its counter in both sums.
  const size_t dropped_before =
      stats_.Malformed + stats_.BadIntegrity + stats_.UnknownUfrag + stats_.UnknownTransaction;
  switch (m->Class) {
    case stun::Class::Request:
      if (m->Method != stun::MethodBinding) {
        ++stats_.Malformed;
        return Received::Dropped;
      }
      OnRequest(*m, socket, local, from, now);
      break;
    case stun::Class::SuccessResponse:
    case stun::Class::ErrorResponse: OnResponse(*m, socket, local, from, now); break;
    case stun::Class::Indication:
      // A keep-alive (RFC 8445 section 11): it says nothing more.
      if (selected_ && selected_->info.Route.Destination == from) selected_->last_received = now;
      break;
  }
  const size_t dropped_after = stats_.Malformed + stats_.BadIntegrity + stats_.UnknownUfrag + stats_.UnknownTransaction;
  return dropped_after != dropped_before ? Received::Dropped : Received::Stun;
}

void Agent::OnRequest(const stun::Message& m, SocketID socket, const Address& local, const Address& from,
                      SteadyTime now) {
  auto username = m.GetString(stun::AttrUsername);
  // Without a username there is no way to tell which password would sign an answer, so the request
  // is dropped without one.
  if (!username || !m.Has(stun::AttrMessageIntegrity)) {
    ++stats_.Malformed;
    return;
  }
  // For "abcd:wxyz" this gives "abcd". Without a colon find returns npos and the whole name is
  // taken.
  const std::string_view ufrag = username->substr(0, username->find(':'));
  const Credentials* creds = nullptr;
  bool current = true;
  if (ufrag == local_.Ufrag) {
    creds = &local_;
  } else if (previous_local_ && ufrag == previous_local_->Ufrag) {
    creds = &*previous_local_;
    current = false;
  } else {
    ++stats_.UnknownUfrag;
    return;
  }
  // Everything that changes state or sends an answer comes after this test, so a sender without
  // the password affects only a counter.
  if (!m.VerifyIntegrity(common::AsBytes(creds->Pwd))) {
    ++stats_.BadIntegrity;
    return;
  }
  if (auto unknown = m.UnknownRequired(kKnownRequestAttributes); !unknown.empty()) {
    RespondError(m, socket, local, from, creds->Pwd, stun::CodeUnknownAttribute, "Unknown Attribute", unknown);
    return;
  }
  const bool on_selected =
      selected_ && selected_->info.Route.Socket == socket && selected_->info.Route.Destination == from;
  // Any authenticated request on the selected route counts as a sign of life, even if it is later
  // answered with an error.
  if (on_selected) {
    selected_->last_received = now;
    if (state_ == ConnectionState::Disconnected) SetState(ConnectionState::Connected);
  }
  if (!current) {
    // A check of the generation before a restart: its pair still carries
    // data, and the peer keeps it alive.
    Respond(m, socket, local, from, creds->Pwd);
    // The controlling peer may have nominated another of its addresses in
    // that generation (a socket it opened for the restart and checked with
    // the credentials of before, until it heard of ours): the selected pair
    // follows its nomination, as it would within the generation, until the
    // new generation selects one. Its data comes from there.
    if (!on_selected && selected_ && role_ == Role::Controlled && m.Has(stun::AttrUseCandidate)) {
      auto l =
          std::find_if(locals_.begin(), locals_.end(), [&](const LocalCandidate& c) { return c.Socket == socket; });
      auto priority = m.GetU32(stun::AttrPriority);
      // A nomination without a usable priority is still answered above but does not move the
      // selection.
      if (l != locals_.end() && priority && *priority != 0) {
        Candidate r;
        r.Foundation = Foundation(CandidateType::PeerReflexive, from, l->Cand.Transport, "remote");
        r.Transport = l->Cand.Transport;
        r.Priority = *priority;
        r.Addr = from;
        r.Type = CandidateType::PeerReflexive;
        // The remote candidate is built for the selection alone and does not enter remotes_, which
        // holds the new generation's. The generation of selected_ is unchanged too, so SendConsent
        // follows the new route with the earlier credentials, and the first pair nominated in the
        // new generation still replaces it.
        selected_->info.Local = l->Cand;
        selected_->info.Remote = std::move(r);
        selected_->info.Route = Route{l->Socket, l->Base, from, l->Cand.Transport};
        selected_->last_received = now;
        Emit(selected_->info);
      }
    }
    return;
  }
  auto priority = m.GetU32(stun::AttrPriority);
  // The priority is mandatory because it becomes that of the peer-reflexive candidate when the
  // sender is unknown.
  if (!priority || *priority == 0) {
    RespondError(m, socket, local, from, creds->Pwd, stun::CodeBadRequest, "Bad Request");
    return;
  }
  // Role conflicts (RFC 8445 section 7.3.1.1).
  if (auto theirs = m.GetU64(stun::AttrICEControlling); theirs && role_ == Role::Controlling) {
    // The larger tie-breaker ends up controlling. If both claim to control, with 9 here and 5
    // there, the peer gets the error and must switch; with 3 here this side becomes controlled and
    // answers normally.
    if (tie_breaker_ >= *theirs) {
      RespondError(m, socket, local, from, creds->Pwd, stun::CodeRoleConflict, "Role Conflict");
      return;
    }
    SwitchRole(Role::Controlled);
  } else if (auto theirs2 = m.GetU64(stun::AttrICEControlled); theirs2 && role_ == Role::Controlled) {
    // The mirror case, with both claiming to be controlled: 9 here against 5 makes this side
    // controlling, while 3 here sends the error so that the peer takes control.
    if (tie_breaker_ >= *theirs2) {
      SwitchRole(Role::Controlling);
    } else {
      RespondError(m, socket, local, from, creds->Pwd, stun::CodeRoleConflict, "Role Conflict");
      return;
    }
  }
  // Answered before the pair is looked up, so the peer's check succeeds even if no pair can be
  // made here, for example because the candidate list is full.
  Respond(m, socket, local, from, creds->Pwd);

  // The sender becomes a peer-reflexive candidate when it is not known
  // (RFC 8445 section 7.3.1.3).
  Transport transport = Transport::UDP;
  for (const auto& l : locals_) {
    if (l.Socket == socket) {
      transport = l.Cand.Transport;
      break;
    }
  }
  Pair* p = FindPair(socket, local, from);
  if (p == nullptr) {
    // The address may be known but not yet paired with this socket; it must then not be added a
    // second time.
    const bool known = std::any_of(remotes_.begin(), remotes_.end(),
                                   [&](const Candidate& r) { return r.Addr == from && r.Transport == transport; });
    if (!known) {
      Candidate c;
      c.Foundation = Foundation(CandidateType::PeerReflexive, from, transport, "remote");
      c.Transport = transport;
      c.Priority = *priority;
      c.Addr = from;
      c.Type = CandidateType::PeerReflexive;
      if (transport == Transport::TCP) c.TCP = TCPType::Active;  // it connected to us
      if (remotes_.size() >= config_.MaxRemoteCandidates) {
        ++stats_.RemoteCandidatesRefused;
        return;
      }
      remotes_.push_back(std::move(c));
      PairRemote(remotes_.size() - 1, now);
    }
    // Looked up again because PairRemote may have changed pairs_. It may also have added nothing,
    // when the candidates do not fit or MaxPairs leaves no room.
    p = FindPair(socket, local, from);
    if (p == nullptr) return;  // no local candidate of that socket can pair with it
  }
  // The peer has proved that it knows the password from this address, so HandlePacket now passes
  // its data on, even before the check in the other direction has succeeded.
  p->validated = true;
  TriggerCheck(*p);
  if (m.Has(stun::AttrUseCandidate) && role_ == Role::Controlled) {
    if (p->state == PairState::Succeeded) {
      Nominated(*p, now);
    } else {
      // The peer nominated before this side's own check was answered. Succeeded completes the
      // nomination once it is; if the check fails, the pair is not selected.
      p->nominate_on_success = true;
    }
  }
}

// Signs with the password the request was verified with, which after a restart may be the previous
// one. No record is kept: a retransmitted request is simply answered again.
void Agent::Respond(const stun::Message& req, SocketID socket, const Address& local, const Address& from,
                    const std::string& pwd) {
  stun::Builder b(stun::MethodBinding, stun::Class::SuccessResponse, req.TransactionID);
  b.AddXorAddress(stun::AttrXorMappedAddress, from);
  b.AddIntegrity(common::AsBytes(pwd));
  b.AddFingerprint();
  transmits_.push_back({socket, local, from, b.Take()});
  ++stats_.RequestsAnswered;
}

void Agent::RespondError(const stun::Message& req, SocketID socket, const Address& local, const Address& from,
                         const std::string& pwd, int code, std::string_view reason, std::span<const uint16_t> unknown) {
  stun::Builder b(stun::MethodBinding, stun::Class::ErrorResponse, req.TransactionID);
  b.AddErrorCode(code, reason);
  if (!unknown.empty()) b.AddUnknownAttributes(unknown);
  b.AddIntegrity(common::AsBytes(pwd));
  b.AddFingerprint();
  transmits_.push_back({socket, local, from, b.Take()});
  // Errors count as answers too, so this counter covers all responses sent.
  ++stats_.RequestsAnswered;
}

void Agent::OnResponse(const stun::Message& m, SocketID socket, const Address& local, const Address& from,
                       SteadyTime now) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.TransactionID; });
  if (it == transactions_.end()) {
    ++stats_.UnknownTransaction;
    return;
  }
  if (it->gather) {
    // A STUN server's answer: no credentials are shared with it, and it
    // must come from the server.
    if (from != it->destination) return;
    Transaction t = std::move(*it);
    transactions_.erase(it);
    OnGatherResponse(m, t, now);
    return;
  }
  // Responses are signed with the password of the side that answered.
  if (!m.VerifyIntegrity(common::AsBytes(it->remote_pwd))) {
    // The transaction is kept: a response that fails verification must not cancel the check, whose
    // real answer may still come.
    ++stats_.BadIntegrity;
    return;
  }
  // Moved out before the erase, since the code below needs its fields after the iterator has
  // become invalid.
  Transaction t = std::move(*it);
  transactions_.erase(it);
  // A response must come back over the path the request took (RFC 8445
  // section 7.2.5.2.1).
  const bool symmetric = from == t.destination && socket == t.socket &&
                         (local.IsUnspecified() || t.source.IsUnspecified() || local.IP == t.source.IP);
  if (t.consent) {
    // An error or an answer over another path does not end consent at once; it just fails to renew
    // it, and FailedTimeout decides.
    if (selected_ && symmetric && m.Class == stun::Class::SuccessResponse) {
      ++stats_.ConsentAnswered;
      selected_->last_consent = now;
      selected_->last_received = now;
      if (state_ == ConnectionState::Disconnected) SetState(ConnectionState::Connected);
    }
    return;
  }
  // Cleared whatever the answer says, so that after a failed nomination MaybeNominate can choose
  // again.
  if (t.nominate) nominating_ = false;
  if (t.generation != generation_) return;
  Pair* p = FindPair(t.pair);
  // A triggered pair goes back to Waiting and can then be evicted by AddPair while its cancelled
  // request is still unanswered.
  if (p == nullptr) return;
  if (!symmetric) {
    p->state = PairState::Failed;
    CheckCompletion();
    return;
  }
  if (m.Class == stun::Class::ErrorResponse) {
    auto code = m.GetErrorCode();
    if (code && code->Code == stun::CodeRoleConflict) {
      // The peer won the conflict: take the other role, if it is still the
      // one the request claimed, and check again (RFC 8445 section 7.2.5.1).
      if (t.role == role_) SwitchRole(role_ == Role::Controlling ? Role::Controlled : Role::Controlling);
      p->state = PairState::Waiting;
      if (std::find(triggered_.begin(), triggered_.end(), p->id) == triggered_.end()) triggered_.push_back(p->id);
      return;
    }
    p->state = PairState::Failed;
    CheckCompletion();
    return;
  }
  Succeeded(*p, t.nominate, now);
}

void Agent::Succeeded(Pair& p, bool nominate, SteadyTime now) {
  p.state = PairState::Succeeded;
  p.validated = true;
  Unfreeze(p);
  // Set once per generation; it starts the NominationDelay during which better pairs may still
  // finish.
  if (!first_valid_) first_valid_ = now;
  // The role is tested again because it may have switched while the check was in flight, and only
  // the controlling side's own nomination, or the peer's to a controlled side, counts.
  if ((nominate && role_ == Role::Controlling) || (p.nominate_on_success && role_ == Role::Controlled)) {
    Nominated(p, now);
    return;
  }
  MaybeNominate(now);
}

void Agent::Nominated(Pair& p, SteadyTime now) {
  p.nominated = true;
  const auto& l = locals_[p.local];
  const auto& r = remotes_[p.remote];
  // Priorities are compared only within a generation: after a restart the first nominated pair
  // replaces the old selection, whatever its priority.
  if (selected_ && selected_->generation == generation_) {
    // The controlled side keeps the best nominated pair.
    const Pair* current = nullptr;
    for (const auto& q : pairs_) {
      if (q.nominated && &q != &p && locals_[q.local].Base == selected_->info.Route.Source &&
          remotes_[q.remote].Addr == selected_->info.Route.Destination) {
        current = &q;
      }
    }
    // With the current pair at 100, a newly nominated one at 100 or less changes nothing and one
    // at 101 takes over. If the selected route matches no nominated pair, the new one is taken.
    if (current != nullptr && current->priority >= p.priority) return;
  }
  Selected s;
  s.info.Local = l.Cand;
  s.info.Remote = r;
  s.info.Route = Route{l.Socket, l.Base, r.Addr, l.Cand.Transport};
  s.generation = generation_;
  s.last_received = now;
  // The pair has answered a check by now, which counts as the first consent.
  s.last_consent = now;
  s.next_consent = now + ConsentJitter();
  selected_ = std::move(s);
  // Once a pair of this generation is selected, the credentials kept for the older one have no
  // use; later requests naming them count as UnknownUfrag.
  previous_local_.reset();
  previous_remote_.reset();
  nominating_ = false;
  Emit(selected_->info);
  SetState(ConnectionState::Connected);
}

void Agent::MaybeNominate(SteadyTime now) {
  // Only the controlling side nominates, with one nomination in flight at a time, so that two
  // pairs do not compete for the selection.
  if (role_ != Role::Controlling || nominating_ || !remote_ || !first_valid_) return;
  if (selected_ && selected_->generation == generation_) return;
  Pair* best = nullptr;
  for (auto& p : pairs_) {
    if (p.state == PairState::Succeeded && (best == nullptr || p.priority > best->priority)) best = &p;
  }
  if (best == nullptr) return;
  // Example: a pair of priority 10 succeeds first, while one of 20 is still unchecked. With a
  // delay of 500 ms the nomination waits until the better pair succeeds or fails, or until 500 ms
  // after the first success, and then takes the best pair that works.
  const bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
    return p.priority > best->priority &&
           (p.state == PairState::Frozen || p.state == PairState::Waiting || p.state == PairState::InProgress);
  });
  if (better_pending && now < *first_valid_ + config_.NominationDelay) return;
  // Set before sending; it is cleared by the answer, the time-out or a new generation.
  nominating_ = true;
  SendCheck(*best, true, now);
}

void Agent::SwitchRole(Role r) {
  if (r == role_) return;
  role_ = r;
  ++stats_.RoleConflicts;
  // Pair priorities depend on which side controls, so the whole list is recomputed as soon as
  // role_ has changed.
  Reprioritize();
  Emit(event::RoleChange{r});
}

// Mirrors the timing of SendCheck and HandleTimeout, so the two have to change together. With
// InitialRTO 500 ms, MaxRTO 3000 ms and 4 transmissions, the sends fall at 0, 500, 1500 and 3500
// ms, and the last wait of 3000 ms gives 6500 ms.
Duration Agent::CheckLifetime() const {
  Duration total{0};
  Duration rto = config_.InitialRTO;
  for (int i = 1; i < config_.MaxTransmissions; ++i) {
    total += rto;
    rto = std::min(rto * 2, config_.MaxRTO);
  }
  return total + config_.MaxRTO;
}

void Agent::CheckCompletion() {
  if (selected_ || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) return;
  // Failure is final until a restart, so it is declared only when nothing more can arrive: both
  // candidate lists have ended, the credentials are known and no triggered check is queued.
  if (!end_of_remotes_ || !gathering_complete_ || !remote_ || !triggered_.empty()) return;
  if (connections_deadline_) return;  // the peer may still connect to a passive candidate
  // A succeeded pair still counts as open, since it may yet be nominated. With no pairs at all
  // this is false, so an agent that found nothing to pair fails as well.
  const bool open =
      std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state != PairState::Failed; });
  // Consent checks belong to a selected pair and say nothing about whether a new one can be found.
  const bool pending =
      std::any_of(transactions_.begin(), transactions_.end(), [](const Transaction& t) { return !t.consent; });
  if (!open && !pending) SetState(ConnectionState::Failed);
}

// --- time ---------------------------------------------------------------------------

Duration Agent::ConsentJitter() {
  // 0.8 to 1.2 times the interval (RFC 7675 section 5.1).
  const auto base = config_.ConsentInterval.count();
  const auto span = base * 4 / 10;
  // With a base of 5000 the span is 2000, so r is 0 to 1999 and the result 4000 to 5999. An
  // interval below 3 units makes the span zero, which must not reach the modulo.
  const auto r = span > 0 ? static_cast<int64_t>(common::RandomUint64() % static_cast<uint64_t>(span)) : 0;
  return Duration(base * 8 / 10 + r);
}

// The steps depend on their order: expired transactions free pairs and nominations first, then a
// check is sent, and CheckCompletion comes last so that it judges the final state. Calling it
// early does no harm, because each step compares its own time with now.
void Agent::HandleTimeout(SteadyTime now) {
  // A failed agent sends nothing more until it restarts.
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return;
  // Retransmissions and time-outs of checks.
  for (size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (t.next > now) {
      ++i;
      continue;
    }
    // The wait is clamped to the deadline, so a query that falls due exactly then is not repeated
    // but goes on to the removal below.
    if (t.gather && t.next < t.deadline) {
      transmits_.push_back({t.socket, t.source, t.destination, t.request});
      ++t.sends;
      t.rto = std::min(t.rto * 2, config_.MaxRTO);
      t.next = std::min(now + t.rto, t.deadline);
      ++i;
      continue;
    }
    if (!t.gather && !t.consent && !t.cancelled && t.sends < config_.MaxTransmissions) {
      transmits_.push_back({t.socket, t.source, t.destination, t.request});
      ++t.sends;
      t.rto = std::min(t.rto * 2, config_.MaxRTO);
      // The last transmission is followed by a full MaxRTO instead of the doubled wait, to give a
      // late answer time.
      t.next = now + (t.sends == config_.MaxTransmissions ? config_.MaxRTO : t.rto);
      ++i;
      continue;
    }
    // t refers into the vector, so it is moved out before the erase. The index does not advance,
    // because the next transaction now sits at i.
    Transaction gone = std::move(t);
    transactions_.erase(transactions_.begin() + static_cast<long>(i));
    if (gone.gather) {
      // A server that never answered contributes no candidate, but gathering may now be complete.
      --pending_gathers_;
      CheckGathering();
      continue;
    }
    // An unanswered consent check is judged by last_consent below, and a cancelled check has been
    // replaced by a newer one; neither may fail a pair here.
    if (gone.consent || gone.cancelled) continue;
    if (gone.nominate) nominating_ = false;
    if (gone.generation == generation_) {
      // Only a pair still InProgress fails; one that has gone back to Waiting is due for another
      // check.
      if (Pair* p = FindPair(gone.pair); p != nullptr && p->state == PairState::InProgress)
        p->state = PairState::Failed;
      if (Pair* p = FindPair(gone.pair); p != nullptr && gone.nominate && p->state == PairState::Succeeded) {
        // The peer never took the nomination: try another pair.
        p->state = PairState::Failed;
      }
    }
  }
  // One paced check: triggered ones first, then the best waiting pair, then
  // the best frozen pair of a foundation nothing else is checking.
  if (remote_ && now >= next_check_) {
    Pair* next = nullptr;
    while (!triggered_.empty() && next == nullptr) {
      next = FindPair(triggered_.front());
      triggered_.pop_front();
      // A queued id can be out of date, because the pair was checked by another path or has gone;
      // such entries are skipped without using up this turn.
      if (next != nullptr && next->state != PairState::Waiting) next = nullptr;
    }
    if (next == nullptr) {
      for (auto& p : pairs_) {
        if (p.state == PairState::Waiting && (next == nullptr || p.priority > next->priority)) next = &p;
      }
    }
    if (next == nullptr) {
      for (auto& p : pairs_) {
        // The best frozen pair is looked for only when no pair is waiting. Its group must have no
        // active check, otherwise that check's result will decide whether to unfreeze it.
        if (p.state != PairState::Frozen || (next != nullptr && p.priority <= next->priority)) continue;
        const auto& lf = locals_[p.local].Cand.Foundation;
        const auto& rf = remotes_[p.remote].Foundation;
        const bool busy = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& q) {
          return (q.state == PairState::Waiting || q.state == PairState::InProgress) &&
                 locals_[q.local].Cand.Foundation == lf && remotes_[q.remote].Foundation == rf;
        });
        if (!busy) next = &p;
      }
    }
    if (next != nullptr) {
      SendCheck(*next, false, now);
      // Moves only when a check was sent, so after an idle spell a new pair is checked on the next
      // call. Nominating checks from MaybeNominate are not paced by it.
      next_check_ = now + config_.CheckInterval;
    }
  }
  MaybeNominate(now);
  // Cleared before the CheckCompletion at the end, which refuses to fail the agent while it is
  // set.
  if (connections_deadline_ && now >= *connections_deadline_) connections_deadline_.reset();
  if (selected_) {
    // Tested before a further consent check can be sent, because the right to send has already
    // lapsed.
    if (now - selected_->last_consent >= config_.FailedTimeout) {
      // Consent expired (RFC 7675 section 5.1): nothing more may be sent.
      selected_.reset();
      SetState(ConnectionState::Failed);
      return;
    }
    if (now >= selected_->next_consent) {
      SendConsent(now);
      selected_->next_consent = now + ConsentJitter();
    }
    // Silence only changes the reported state. The pair stays selected and SelectedRoute still
    // returns it, so a short loss of connectivity heals by itself.
    if (state_ == ConnectionState::Connected && now - selected_->last_received >= config_.DisconnectedTimeout) {
      SetState(ConnectionState::Disconnected);
    }
  }
  CheckCompletion();
}

// Has to cover each time that HandleTimeout acts on; a timer added there and left out here would
// fire late or not at all. A time that has already passed means a call is due now, and no value
// means nothing is scheduled.
std::optional<SteadyTime> Agent::NextDeadline() const {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Failed) return std::nullopt;
  std::optional<SteadyTime> d;
  auto consider = [&d](SteadyTime t) {
    if (!d || t < *d) d = t;
  };
  for (const auto& t : transactions_) consider(t.next);
  if (connections_deadline_) consider(*connections_deadline_);
  // Pairs may exist before the peer's credentials do, but checks cannot be signed yet, so they ask
  // for no wake-up.
  if (remote_) {
    const bool work = !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
      return p.state == PairState::Waiting || p.state == PairState::Frozen;
    });
    if (work) consider(next_check_);
  }
  // Wakes the agent when the wait for better pairs ends, as no packet may arrive at that moment to
  // trigger the nomination.
  if (role_ == Role::Controlling && first_valid_ && !nominating_ &&
      !(selected_ && selected_->generation == generation_)) {
    consider(*first_valid_ + config_.NominationDelay);
  }
  if (selected_) {
    consider(selected_->next_consent);
    consider(selected_->last_consent + config_.FailedTimeout);
    if (state_ == ConnectionState::Connected) consider(selected_->last_received + config_.DisconnectedTimeout);
  }
  return d;
}

// --- generations and state ------------------------------------------------------------

void Agent::NewGeneration(SteadyTime now) {
  (void)now;
  if (selected_) {
    // The selected pair stays until the new generation selects one; its
    // consent checks keep the credentials it was made with.
    if (selected_->generation == generation_) {
      // Saved only if the selected pair is of the generation now ending. On a second restart
      // before a new selection, the credentials saved by the first are still the right ones and
      // must not be overwritten.
      previous_local_ = local_;
      previous_remote_ = remote_;
    }
  } else {
    previous_local_.reset();
    previous_remote_.reset();
  }
  local_ = NewCredentials();
  ++generation_;
  // Pairs hold indices into remotes_, so the two lists have to be emptied together.
  pairs_.clear();
  remotes_.clear();
  connections_deadline_.reset();
  triggered_.clear();
  // Consent checks keep the old pair alive and server queries belong to the local candidates,
  // which outlast a restart, so both stay. Dropping the queries would also leave pending_gathers_
  // too high.
  std::erase_if(transactions_, [](const Transaction& t) { return !t.consent && !t.gather; });
  first_valid_.reset();
  nominating_ = false;
  end_of_remotes_ = false;
  // The local candidates are unchanged but are announced again, since the peer needs them for the
  // new generation. The end mark follows only if gathering had already finished.
  for (const auto& l : locals_) Emit(event::LocalCandidate{l.Cand});
  if (gathering_complete_) Emit(event::GatheringComplete{});
  if (!selected_ && state_ == ConnectionState::Failed) SetState(ConnectionState::Checking);
}

void Agent::Restart(SteadyTime now) {
  if (state_ == ConnectionState::Closed) return;
  // remote_ must still be set here, because NewGeneration saves it for the old pair's consent
  // checks.
  NewGeneration(now);
  // Checks wait for the peer's credentials of the new generation.
  remote_.reset();
}

// Final: no method leaves Closed again. Datagrams still queued are discarded, but events are not,
// so the caller can still read the last StateChange.
void Agent::Close() {
  if (state_ == ConnectionState::Closed) return;
  pairs_.clear();
  transactions_.clear();
  triggered_.clear();
  selected_.reset();
  transmits_.clear();
  SetState(ConnectionState::Closed);
}

void Agent::SetState(ConnectionState s) {
  // Repeating the current state emits nothing, so callers need not test it first.
  if (s == state_) return;
  state_ = s;
  Emit(event::StateChange{s});
}

// Returns one datagram at a time in the order they were queued; the caller repeats the call until
// it gets no value.
std::optional<Transmit> Agent::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  Transmit t = std::move(transmits_.front());
  transmits_.pop_front();
  return t;
}

std::optional<Event> Agent::PollEvent() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Route> Agent::SelectedRoute() const {
  // A Disconnected agent still has a route: only lost consent, failure or closing takes it away.
  if (!selected_ || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) return std::nullopt;
  return selected_->info.Route;
}

std::optional<event::SelectedPair> Agent::SelectedPair() const {
  if (!selected_) return std::nullopt;
  return selected_->info;
}

}  // namespace webrtclib::ice
