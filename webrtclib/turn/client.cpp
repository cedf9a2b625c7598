/*
 * Runs the client side of a TURN allocation without touching a socket or a clock: the caller
 * passes in received messages and the time, and takes out bytes to send and events. The
 * constructor queues an Allocate, a 401 answer supplies what is needed to sign, and success opens
 * the way for Send, which binds a channel for each new peer. Requests live in transactions_ until
 * answered or timed out. After each call the caller should empty PollTransmit and PollEvent and
 * rearm its timer from NextDeadline. StreamFramer cuts a byte stream into the messages
 * HandleMessage takes. Nothing here locks, so calls must not overlap.
 */
#include "webrtclib/turn/client.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace webrtclib::turn {
namespace {

constexpr uint8_t kUDP = 17;  // REQUESTED-TRANSPORT (RFC 8656 section 18.7)

// Reads big-endian, and needs two readable bytes: 0x40 0x01 gives 0x4001.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

common::Error Failure(std::string_view what) {
  return common::Error(ErrAllocationFailed, common::Sprintf("TURN allocation failed: %s", what));
}

// ChannelData starts with the bits 01, a STUN message with 00, so the first byte tells them apart.
bool IsChannelData(common::ByteView b) { return b.size() >= 4 && (b[0] & 0xC0) == 0x40; }

}  // namespace

Client::Client(Config config, SteadyTime now) : config_(std::move(config)) {
  Transaction t;
  t.kind = Kind::Allocate;
  SendRequest(std::move(t), now);
}

// --- requests -------------------------------------------------------------------------

void Client::Sign(stun::Builder& b) const {
  if (!authenticated_) return;
  b.AddString(stun::AttrUsername, config_.Username);
  b.AddString(stun::AttrRealm, realm_);
  b.AddString(stun::AttrNonce, nonce_);
  // Integrity goes last because it covers the attributes before it; one added later would be
  // unprotected.
  b.AddIntegrity(key_);
}

common::Bytes Client::BuildRequest(const Transaction& t) const {
  // Indexed by the value of Kind, so the order here must follow the order of that enum.
  static constexpr uint16_t kMethods[] = {stun::MethodAllocate, stun::MethodRefresh, stun::MethodCreatePermission,
                                          stun::MethodChannelBind};
  stun::Builder b(kMethods[static_cast<int>(t.kind)], stun::Class::Request, t.id);
  switch (t.kind) {
    case Kind::Allocate: {
      const uint8_t transport[4] = {kUDP, 0, 0, 0};
      b.Add(stun::AttrRequestedTransport, transport);
      b.AddU32(stun::AttrLifetime,
               static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(config_.Lifetime).count()));
      break;
    }
    case Kind::Refresh: b.AddU32(stun::AttrLifetime, t.lifetime); break;
    case Kind::Permission: b.AddXorAddress(stun::AttrXorPeerAddress, t.peer); break;
    case Kind::ChannelBind:
      // The channel number fills the upper 16 bits and the rest stays zero: 0x4000 is sent as
      // 0x40000000.
      b.AddU32(stun::AttrChannelNumber, uint32_t{t.channel} << 16);
      b.AddXorAddress(stun::AttrXorPeerAddress, t.peer);
      break;
  }
  Sign(b);
  return b.Take();
}

// The id is set before the request is built, since it is part of the bytes. Those bytes are kept
// so that a retransmission is identical. On a reliable transport nothing is sent again and the one
// deadline is the final one. The push into transactions_ may invalidate references to its
// elements.
void Client::SendRequest(Transaction t, SteadyTime now) {
  t.id = stun::NewTransactionID();
  t.request = BuildRequest(t);
  t.sends = 1;
  t.rto = config_.InitialRTO;
  t.next = now + (config_.Reliable ? config_.ReliableTimeout : t.rto);
  transmits_.push_back(t.request);
  transactions_.push_back(std::move(t));
}

void Client::Retry(Transaction t, SteadyTime now) {
  // The same request with fresh credentials, as a new transaction.
  SendRequest(std::move(t), now);
}

// --- what the server sends ----------------------------------------------------------

void Client::HandleMessage(common::ByteView data, SteadyTime now) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  if (IsChannelData(data)) {
    OnChannelData(data);
    return;
  }
  auto m = stun::Parse(data);
  if (!m) {
    ++stats_.Malformed;
    return;
  }
  switch (m->Class) {
    case stun::Class::SuccessResponse:
    case stun::Class::ErrorResponse: OnResponse(*m, now); break;
    case stun::Class::Indication: OnIndication(*m); break;
    case stun::Class::Request:
      ++stats_.Malformed;  // a server asks nothing of its clients
      break;
  }
}

void Client::OnResponse(const stun::Message& m, SteadyTime now) {
  auto it = std::find_if(transactions_.begin(), transactions_.end(),
                         [&](const Transaction& t) { return t.id == m.TransactionID; });
  if (it == transactions_.end()) {
    ++stats_.UnknownTransaction;
    return;
  }
  // Once credentials are in use, a success must be signed with them; the
  // challenges (401, 438) come unsigned.
  if (m.Has(stun::AttrMessageIntegrity) ? !key_.empty() && !m.VerifyIntegrity(key_)
                                        : m.Class == stun::Class::SuccessResponse && authenticated_) {
    // The transaction stays in place, so the genuine answer can still complete it.
    ++stats_.BadIntegrity;
    return;
  }
  // Taken out first, because Retry appends to transactions_ and Fail clears it.
  Transaction t = std::move(*it);
  transactions_.erase(it);

  if (m.Class == stun::Class::ErrorResponse) {
    const auto code = m.GetErrorCode();
    const int c = code ? code->Code : 0;
    // Answered with credentials once. A 401 after that means they were refused, and falls through
    // to the error handling below instead of looping.
    if (c == stun::CodeUnauthorized && !authenticated_) {
      auto realm = m.GetString(stun::AttrRealm);
      auto nonce = m.GetString(stun::AttrNonce);
      if (!realm || !nonce || realm->size() > 763 || nonce->size() > 763) {
        Fail(Failure("401 without realm or nonce"));
        return;
      }
      realm_ = std::string(*realm);
      nonce_ = std::string(*nonce);
      key_ = stun::LongTermKey(config_.Username, realm_, config_.Password);
      authenticated_ = true;
      Retry(std::move(t), now);
      return;
    }
    if (c == stun::CodeStaleNonce) {
      auto nonce = m.GetString(stun::AttrNonce);
      // The counter is shared by all transactions and returns to zero on a success, so a server
      // that keeps answering 438 ends the client instead of being retried forever.
      if (!nonce || nonce->size() > 763 || ++stale_nonces_ > MaxStaleNonceRetries) {
        Fail(Failure("stale nonce"));
        return;
      }
      nonce_ = std::string(*nonce);
      if (auto realm = m.GetString(stun::AttrRealm); realm && realm->size() <= 763) realm_ = std::string(*realm);
      // The key depends on the realm, which may have just changed.
      key_ = stun::LongTermKey(config_.Username, realm_, config_.Password);
      Retry(std::move(t), now);
      return;
    }
    const std::string reason =
        code ? common::Sprintf("%d %s", code->Code, code->Reason.substr(0, 128)) : std::string("error without code");
    switch (t.kind) {
      case Kind::Allocate:
      case Kind::Refresh:
        if (t.kind == Kind::Refresh && t.lifetime == 0) return;  // giving up anyway
        Fail(Failure(c == stun::CodeUnauthorized ? "unauthorized (" + reason + ")" : reason));
        return;
      // Datagrams queued for the peer are dropped with it. A later Send to it starts over with a
      // new channel number.
      case Kind::Permission:
      case Kind::ChannelBind:
        // The server refuses that peer: it is forgotten, the allocation stays.
        peers_.erase(t.peer);
        return;
    }
    return;
  }

  stale_nonces_ = 0;
  switch (t.kind) {
    case Kind::Allocate: {
      auto relayed = m.GetXorAddress(stun::AttrXorRelayedAddress);
      if (!relayed) {
        ++stats_.Malformed;
        Fail(Failure("no valid XOR-RELAYED-ADDRESS"));
        return;
      }
      const uint32_t lifetime = m.GetU32(stun::AttrLifetime).value_or(600);
      relayed_ = *relayed;
      state_ = State::Allocated;
      // Refreshes at half the granted lifetime: 600 seconds gives 300. The floor of 60 keeps a
      // tiny or zero value from causing a stream of refreshes.
      next_refresh_ = now + std::chrono::seconds(std::max<uint32_t>(lifetime, 60) / 2);
      events_.push_back(event::Allocated{*relayed, m.GetXorAddress(stun::AttrXorMappedAddress).value_or(Address{})});
      return;
    }
    case Kind::Refresh: {
      if (t.lifetime == 0) return;
      const uint32_t lifetime = m.GetU32(stun::AttrLifetime).value_or(t.lifetime);
      ++stats_.Refreshes;
      next_refresh_ = now + std::chrono::seconds(std::max<uint32_t>(lifetime, 60) / 2);
      return;
    }
    case Kind::Permission: {
      // The peer may have been forgotten while the request was under way.
      auto p = peers_.find(t.peer);
      if (p != peers_.end()) {
        ++stats_.PermissionRefreshes;
        p->second.next_permission = now + config_.PermissionRefresh;
      }
      return;
    }
    case Kind::ChannelBind: {
      auto p = peers_.find(t.peer);
      if (p == peers_.end()) return;
      Peer& peer = p->second;
      ++(t.refresh ? stats_.ChannelRefreshes : stats_.Channels);
      peer.bound = true;
      peer.binding = false;
      // A binding installs the permission too (RFC 8656 section 12).
      peer.next_permission = now + config_.PermissionRefresh;
      peer.next_channel = now + config_.ChannelRefresh;
      // The queue empties in order before Send can write directly, so early datagrams are not
      // overtaken.
      while (!peer.queue.empty()) {
        WriteChannelData(peer.channel, peer.queue.front());
        peer.queue.pop_front();
      }
      return;
    }
  }
}

void Client::OnIndication(const stun::Message& m) {
  if (!m.Is(stun::MethodData, stun::Class::Indication)) {
    ++stats_.Malformed;
    return;
  }
  auto peer = m.GetXorAddress(stun::AttrXorPeerAddress);
  auto data = m.Get(stun::AttrData);
  if (!peer || !data) {
    ++stats_.Malformed;
    return;
  }
  // Any peer in the table is accepted, bound or not, so data can arrive this way while the
  // ChannelBind is still unanswered.
  if (!peers_.contains(*peer)) {
    ++stats_.UnknownPeer;
    return;
  }
  events_.push_back(event::PeerData{*peer, common::Bytes(data->begin(), data->end())});
}

void Client::OnChannelData(common::ByteView data) {
  // HandleMessage has checked for at least 4 bytes, so the subtraction below cannot wrap. With 12
  // bytes and a length of 5, bytes 4 to 8 are the data and the last three are ignored.
  const uint16_t channel = Get16(data.data());
  const size_t length = Get16(data.data() + 2);
  // The length must fit what came (RFC 8656 section 12.4); padding may follow.
  if (length > data.size() - 4) {
    ++stats_.Malformed;
    return;
  }
  for (const auto& [addr, peer] : peers_) {
    if (peer.bound && peer.channel == channel) {
      events_.push_back(event::PeerData{addr, common::Bytes(data.begin() + 4, data.begin() + 4 + length)});
      return;
    }
  }
  ++stats_.UnknownPeer;
}

// --- sending ---------------------------------------------------------------------------

void Client::WriteChannelData(uint16_t channel, common::ByteView data) {
  // On a stream the data is padded to a multiple of 4, while the length field keeps the real size:
  // 5 bytes take 8, with the field saying 5.
  const size_t padded = config_.Reliable ? (data.size() + 3) & ~size_t{3} : data.size();
  common::Bytes out(4 + padded, 0);
  out[0] = static_cast<uint8_t>(channel >> 8);
  out[1] = static_cast<uint8_t>(channel);
  out[2] = static_cast<uint8_t>(data.size() >> 8);
  out[3] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), out.begin() + 4);
  transmits_.push_back(std::move(out));
}

void Client::Send(const Address& peer, common::ByteView data, SteadyTime now) {
  // Nothing is held back for an allocation still to come: such datagrams are dropped and counted,
  // as are those too long for the frame.
  if (state_ != State::Allocated || data.size() > 65535 - 4) {
    ++stats_.QueueFull;
    return;
  }
  auto it = peers_.find(peer);
  if (it == peers_.end()) {
    // Channel numbers are not reused, so they can run out even when the table has room. Known
    // peers are not affected.
    if (peers_.size() >= MaxPeers || next_channel_ > LastChannel) {
      ++stats_.QueueFull;
      return;
    }
    it = peers_.emplace(peer, Peer{}).first;
    it->second.channel = next_channel_++;
  }
  Peer& p = it->second;
  if (p.bound) {
    WriteChannelData(p.channel, data);
    return;
  }
  if (p.queue.size() >= MaxQueuedPerPeer) {
    ++stats_.QueueFull;
    return;
  }
  p.queue.emplace_back(data.begin(), data.end());
  // One ChannelBind per peer: datagrams that follow just join the queue until it is answered.
  if (!p.binding) {
    p.binding = true;
    Transaction t;
    t.kind = Kind::ChannelBind;
    t.peer = peer;
    t.channel = p.channel;
    SendRequest(std::move(t), now);
  }
}

// The Refresh with lifetime 0 asks the server to drop the allocation. It remains in transmits_, so
// the caller must still poll after Close. With its transaction cleared it is sent once and no
// answer is awaited.
void Client::Close(SteadyTime now) {
  if (state_ == State::Allocated) {
    Transaction t;
    t.kind = Kind::Refresh;
    t.lifetime = 0;
    SendRequest(std::move(t), now);
  }
  state_ = State::Closed;
  transactions_.clear();
  peers_.clear();
}

// The first reason wins and is reported once. Transactions and peers are cleared, so a caller must
// return at once and not use a reference into either.
void Client::Fail(common::Error reason) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  transactions_.clear();
  peers_.clear();
  events_.push_back(event::Failed{std::move(reason)});
}

// --- time ---------------------------------------------------------------------------------

void Client::HandleTimeout(SteadyTime now) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  for (size_t i = 0; i < transactions_.size();) {
    auto& t = transactions_[i];
    if (t.next > now) {
      ++i;
      continue;
    }
    if (!config_.Reliable && t.sends < config_.MaxTransmissions) {
      transmits_.push_back(t.request);
      ++t.sends;
      t.rto *= 2;
      // With an InitialRTO of 500 ms and 7 transmissions, requests go out at 0, 500, 1500, 3500,
      // 7500, 15500 and 31500 ms; the last wait is 16 times 500, so the request is given up at
      // 39500 ms.
      t.next = now + (t.sends == config_.MaxTransmissions ? 16 * config_.InitialRTO : t.rto);
      ++i;
      continue;
    }
    // Moved out before the erase, which ends the life of what t refers to. The index stays, as the
    // next transaction slides into its place.
    Transaction gone = std::move(t);
    transactions_.erase(transactions_.begin() + static_cast<long>(i));
    // Without an Allocate or Refresh answer there is no allocation to rely on, so the client
    // fails; other requests cost just their peer.
    if (gone.kind == Kind::Allocate || gone.kind == Kind::Refresh) {
      Fail(Failure("the server does not answer"));
      return;
    }
    peers_.erase(gone.peer);
  }
  if (state_ != State::Allocated) return;
  if (now >= next_refresh_) {
    Transaction t;
    t.kind = Kind::Refresh;
    t.lifetime = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(config_.Lifetime).count());
    SendRequest(std::move(t), now);
    // The answer sets the next one.
    next_refresh_ = SteadyTime::max();
  }
  for (auto& [addr, peer] : peers_) {
    // An unbound peer has its first ChannelBind in transactions_, which times it.
    if (!peer.bound) continue;
    // Checked before the permission, so that when both are due one request renews both.
    // SteadyTime::max() marks a renewal under way, and its success sets the real times again.
    if (now >= peer.next_channel) {
      Transaction t;
      t.kind = Kind::ChannelBind;
      t.peer = addr;
      t.channel = peer.channel;
      t.refresh = true;
      SendRequest(std::move(t), now);
      peer.next_channel = SteadyTime::max();
      peer.next_permission = SteadyTime::max();  // the binding refreshes it
    } else if (now >= peer.next_permission) {
      Transaction t;
      t.kind = Kind::Permission;
      t.peer = addr;
      t.refresh = true;
      SendRequest(std::move(t), now);
      peer.next_permission = SteadyTime::max();
    }
  }
}

// Looks at the same times HandleTimeout acts on. A deadline listed here but not handled there
// would stay in the past and make the caller's timer fire without end.
std::optional<SteadyTime> Client::NextDeadline() const {
  if (state_ == State::Failed || state_ == State::Closed) return std::nullopt;
  std::optional<SteadyTime> d;
  auto consider = [&d](SteadyTime t) {
    if (t != SteadyTime::max() && (!d || t < *d)) d = t;
  };
  for (const auto& t : transactions_) consider(t.next);
  if (state_ == State::Allocated) {
    consider(next_refresh_);
    for (const auto& [addr, peer] : peers_) {
      if (!peer.bound) continue;
      consider(peer.next_channel);
      consider(peer.next_permission);
    }
  }
  return d;
}

// Works in any state, so what was queued before a failure or Close can still be sent.
std::optional<common::Bytes> Client::PollTransmit() {
  if (transmits_.empty()) return std::nullopt;
  auto b = std::move(transmits_.front());
  transmits_.pop_front();
  return b;
}

std::optional<Event> Client::PollEvent() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// --- stream framing ------------------------------------------------------------------------

void StreamFramer::Append(common::ByteView bytes) {
  // Consumed bytes are removed once they make up at least half the buffer, so no more is moved
  // than is freed: with 600 of 1000 consumed, 400 move; with 400 consumed, nothing does.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// An empty optional means more bytes are needed, an error that the stream is out of step. An error
// consumes nothing, so the next call meets the same bytes. One Append may complete several
// messages, so call this until it comes back empty.
common::Result<std::optional<common::Bytes>> StreamFramer::Next() {
  const size_t have = buf_.size() - start_;
  if (have < 4) return std::optional<common::Bytes>{};
  const uint8_t* p = buf_.data() + start_;
  size_t total = 0;
  // A length of 5 gives 4 + 8 = 12 bytes; the padding is returned too and OnChannelData skips it.
  if ((p[0] & 0xC0) == 0x40) {
    // ChannelData, padded to 4 bytes on a stream.
    total = 4 + ((size_t{Get16(p + 2)} + 3) & ~size_t{3});
  } else if ((p[0] & 0xC0) == 0) {
    const size_t length = Get16(p + 2);
    if ((length & 3) != 0) return common::Fail("invalid TURN stream");
    // The magic cookie is checked as soon as 8 bytes are there, so a bad stream fails now and not
    // after waiting for the length it claims.
    if (have >= 8 && !(p[4] == 0x21 && p[5] == 0x12 && p[6] == 0xA4 && p[7] == 0x42)) {
      return common::Fail("invalid TURN stream");
    }
    total = stun::HeaderSize + length;
  } else {
    return common::Fail("invalid TURN stream");
  }
  if (have < total) return std::optional<common::Bytes>{};
  common::Bytes out(p, p + total);
  start_ += total;
  return std::optional<common::Bytes>(std::move(out));
}

}  // namespace webrtclib::turn
