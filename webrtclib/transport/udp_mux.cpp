/*
 * Shares one UDP socket among many endpoints: a reading thread receives batches, finds the
 * endpoint a datagram belongs to and copies it into that endpoint's inbox, and a handler on the
 * strand then tells the owner to drain. A batch is routed in two passes: known addresses first,
 * under a shared table lock, then answers and unknown senders, whose admission needs the exclusive
 * lock. Where locks nest, the table lock is taken before an inbox lock. Endpoints reach the mux
 * through a plain pointer, so they must detach before it goes.
 */
#include "webrtclib/transport/udp_mux.hpp"

#include <array>
#include <cassert>
#include <cstring>

#include "platform/readable_wait.hpp"
#include "webrtclib/stun/message.hpp"

namespace webrtclib::transport {

namespace asio = common::asio;

namespace {

// The reading thread waits without a deadline.
constexpr common::ErrorKind ErrNoDeadline{"no deadline"};

}  // namespace

// --- Endpoint -----------------------------------------------------------------------

Endpoint::Endpoint(UDPMux* mux, std::function<void()> wake) : mux_(mux), wake_(std::move(wake)) {}

// Once an address has been admitted, by_address_ holds the endpoint by shared_ptr, so dropping the
// owner's pointer no longer gets here: an explicit Detach has to release it first.
Endpoint::~Endpoint() { Detach(); }

// Entries keep offsets, not pointers, because arena_ may move as it grows: datagrams of 100 and 40
// bytes get offsets 0 and 100. detached_ is read under the inbox lock, so whatever slips in before
// Detach takes that lock is cleared by it.
bool Endpoint::Append(const Address& from, const Address& to, common::ByteView data) {
  std::lock_guard lock(inbox_mutex_);
  if (detached_.load(std::memory_order_relaxed)) return false;
  // A full inbox needs no new wake: the datagram that made it non-empty has already reported true.
  if (entries_.size() >= MaxInboxDatagrams) {
    mux_->inbox_full_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool was_empty = entries_.empty();
  entries_.push_back({from, to, arena_.size(), data.size()});
  arena_.insert(arena_.end(), data.begin(), data.end());
  return was_empty;
}

// Swapping the buffers keeps the lock short and leaves entries_ empty, so the next Append asks for
// a wake again. Both pairs keep their capacity from drain to drain. The draining pair is read
// without the lock, so two drains of one endpoint must not overlap.
void Endpoint::Drain(const std::function<void(const Datagram&)>& fn) {
  {
    std::lock_guard lock(inbox_mutex_);
    draining_entries_.clear();
    draining_arena_.clear();
    std::swap(entries_, draining_entries_);
    std::swap(arena_, draining_arena_);
  }
  for (const auto& e : draining_entries_) {
    fn(Datagram{e.From, e.To, common::ByteView(draining_arena_.data() + e.Offset, e.Size)});
  }
}

// Like the calls below, does nothing once detached, so that mux_ is not used after the mux may
// have gone.
void Endpoint::AddCredentials(const ice::Credentials& creds) {
  if (!detached_.load(std::memory_order_acquire)) mux_->AddUfrag(this, creds);
}

void Endpoint::RemoveCredentials(const std::string& ufrag) {
  if (!detached_.load(std::memory_order_acquire)) mux_->RemoveUfrag(this, ufrag);
}

void Endpoint::Send(std::span<const velm::platform::SendItem> items) {
  if (!detached_.load(std::memory_order_acquire)) mux_->Send(items);
}

void Endpoint::ExpectResponse(const stun::TransactionID& id) {
  if (!detached_.load(std::memory_order_acquire)) mux_->Expect(this, id);
}

void Endpoint::Detach() {
  // The exchange lets one caller through, also when the destructor follows an explicit Detach.
  if (detached_.exchange(true)) return;
  // The table lock is released again before the inbox lock is taken; holding the inbox lock across
  // Forget would reverse the order ReadLoop uses and could deadlock.
  mux_->Forget(this);
  std::lock_guard lock(inbox_mutex_);
  entries_.clear();
  arena_.clear();
}

// --- UDPMux -------------------------------------------------------------------------

UDPMux::UDPMux(common::Strand strand, velm::platform::UDPSocket socket) : strand_(std::move(strand)), socket_(socket) {}

common::Result<std::unique_ptr<UDPMux>> UDPMux::Listen(common::Strand strand, Net& net, const Address& local) {
  auto wake = velm::platform::NewWakeFD();
  if (!wake) return common::Fail(wake.error());
  auto s = net.ListenUDP(local);
  if (!s) {
    // No mux owns the wake descriptor yet, so it is closed by hand.
    velm::platform::CloseSocket(*wake);
    return common::Fail(s.error());
  }
  std::unique_ptr<UDPMux> mux(new UDPMux(strand, *s));
  mux->wake_fd_ = *wake;
  mux->started_ = true;
  // The thread starts last, since ReadLoop uses wake_fd_ from its first wait. It keeps a raw
  // pointer to the mux, which stays valid because the destructor joins the thread.
  mux->reader_ = std::thread([m = mux.get()] { m->ReadLoop(); });
  return mux;
}

UDPMux::~UDPMux() {
  Close();
  // Endpoints must be gone (or detached) before the mux.
  assert(by_address_.empty() && by_ufrag_.empty());
}

Address UDPMux::LocalAddress() const noexcept { return FromPlatform(socket_.Local); }

std::shared_ptr<Endpoint> UDPMux::Attach(const ice::Credentials& creds, std::function<void()> wake) {
  std::shared_ptr<Endpoint> ep(new Endpoint(this, std::move(wake)));
  // This cannot move into the constructor: AddUfrag calls weak_from_this, which works only once a
  // shared_ptr owns the endpoint.
  AddUfrag(ep.get(), creds);
  return ep;
}

// Each counter is read on its own, so a snapshot taken during a batch may show datagrams as
// received that are not yet counted as delivered or dropped.
MuxStats UDPMux::Stats() const {
  MuxStats s;
  s.Received = received_.load(std::memory_order_relaxed);
  s.Delivered = delivered_.load(std::memory_order_relaxed);
  s.UnknownSender = unknown_sender_.load(std::memory_order_relaxed);
  s.Malformed = malformed_.load(std::memory_order_relaxed);
  s.UnknownUfrag = unknown_ufrag_.load(std::memory_order_relaxed);
  s.BadIntegrity = bad_integrity_.load(std::memory_order_relaxed);
  s.Refused = refused_.load(std::memory_order_relaxed);
  s.Answers = answered_.load(std::memory_order_relaxed);
  s.Oversized = oversized_.load(std::memory_order_relaxed);
  s.InboxFull = inbox_full_.load(std::memory_order_relaxed);
  return s;
}

void UDPMux::Close() {
  if (!started_) return;
  if (!closed_.exchange(true)) velm::platform::Wake(wake_fd_);
  // The join comes before the descriptors are closed, so the thread never waits on a closed or
  // reused one. FD = -1 then makes a second Close skip the closing.
  if (reader_.joinable()) reader_.join();
  if (socket_.FD >= 0) {
    velm::platform::CloseSocket(socket_.FD);
    velm::platform::CloseSocket(wake_fd_);
    socket_.FD = -1;
  }
}

void UDPMux::ReadLoop() {
  // One buffer for the batch; each datagram is copied into its endpoint's
  // inbox before the next receive.
  std::vector<uint8_t> storage(ReceiveBatch * MaxDatagramSize);
  std::array<velm::platform::ReceiveSlot, ReceiveBatch> slots;
  for (size_t i = 0; i < ReceiveBatch; ++i) {
    // Slot i owns its own 1500 bytes of the storage: slot 2 starts at byte 3000.
    slots[i].Buffer = {storage.data() + i * MaxDatagramSize, MaxDatagramSize};
  }
  std::vector<size_t> unknown;
  while (!closed_.load(std::memory_order_acquire)) {
    auto end = velm::platform::WaitReadable(socket_.FD, wake_fd_, std::nullopt, ErrNoDeadline);
    if (!end || *end == velm::platform::WaitEnd::Woken) continue;  // closed_ says whether to go on
    // Empties the socket before waiting again: 130 waiting datagrams come as 64, 64 and 2, and the
    // short batch ends the loop.
    while (!closed_.load(std::memory_order_acquire)) {
      auto n = velm::platform::ReceiveMany(socket_, slots);
      if (!n || *n == 0) break;
      received_.fetch_add(*n, std::memory_order_relaxed);
      // Endpoints to wake after the batch, held so that a detach meanwhile
      // cannot free one.
      std::vector<std::shared_ptr<Endpoint>> woken;
      unknown.clear();
      size_t delivered = 0;
      {
        std::shared_lock lock(table_mutex_);
        for (size_t i = 0; i < *n; ++i) {
          const auto& s = slots[i];
          if (s.Truncated) {
            oversized_.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          const Address from = FromPlatform(s.From);
          auto it = by_address_.find(from);
          // Deferred, not handled here, because Admit takes table_mutex_ exclusively and this
          // thread holds it shared. Deferred datagrams therefore enter an inbox after the direct
          // ones of the same batch.
          if (it == by_address_.end() || (s.Buffer[0] == 0x01 && s.Size >= stun::HeaderSize)) {
            unknown.push_back(i);  // or an answer, which goes by its transaction
            continue;
          }
          ++delivered;
          if (it->second->Append(from, FromPlatform(s.To), s.Buffer.first(s.Size))) woken.push_back(it->second);
        }
      }
      for (size_t i : unknown) {
        const auto& s = slots[i];
        const Address from = FromPlatform(s.From);
        auto ep = AnswerOwner(s.Buffer.first(s.Size));
        if (ep) {
          answered_.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::shared_lock lock(table_mutex_);
          // Catches a response from a known address that matches no transaction, and further
          // datagrams from an address admitted earlier in this same pass.
          auto it = by_address_.find(from);
          if (it != by_address_.end()) ep = it->second;
        }
        if (!ep) ep = Admit(from, s.Buffer.first(s.Size));
        if (!ep) continue;
        ++delivered;
        if (ep->Append(from, FromPlatform(s.To), s.Buffer.first(s.Size))) woken.push_back(std::move(ep));
      }
      delivered_.fetch_add(delivered, std::memory_order_relaxed);
      // One hand-over for the batch: a handler on the pool wakes each
      // endpoint from there, so that their drains follow on that thread as
      // continuations instead of waking a thread each.
      if (!woken.empty()) {
        // The handler holds the endpoints but does not look at detached_, so a wake may still run
        // after Detach and must cope with that.
        asio::post(strand_, [woken = std::move(woken)] {
          for (const auto& ep : woken) ep->wake_();
        });
      }
      if (*n < ReceiveBatch) break;
    }
  }
}

std::shared_ptr<Endpoint> UDPMux::Admit(const Address& from, common::ByteView data) {
  if (!stun::IsMessage(data)) {
    unknown_sender_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto m = stun::Parse(data);
  auto username = m ? m->GetString(stun::AttrUsername) : std::nullopt;
  if (!m || !m->Is(stun::MethodBinding, stun::Class::Request) || !username || !m->Has(stun::AttrMessageIntegrity)) {
    malformed_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // "abc:peer" gives "abc"; a name without a colon is taken whole.
  const std::string ufrag(username->substr(0, username->find(':')));
  std::shared_ptr<Endpoint> ep;
  std::string pwd;
  {
    // The password is copied out so that the integrity check runs without the lock.
    std::shared_lock lock(table_mutex_);
    auto it = by_ufrag_.find(ufrag);
    if (it != by_ufrag_.end()) {
      // An expired endpoint yields null and counts as an unknown ufrag.
      ep = it->second.endpoint.lock();
      pwd = it->second.pwd;
    }
  }
  if (!ep) {
    unknown_ufrag_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (!m->VerifyIntegrity(common::AsBytes(pwd))) {
    bad_integrity_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  // One exclusive lock covers the limit and both inserts: addresses_ must list what by_address_
  // holds, as Forget finds the entries through it.
  std::unique_lock lock(table_mutex_);
  auto it = by_address_.find(from);
  if (it != by_address_.end()) {
    if (it->second == ep) return ep;
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (ep->addresses_.size() >= MaxEndpointAddresses) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  by_address_.emplace(from, ep);
  ep->addresses_.push_back(from);
  return ep;
}

void UDPMux::Send(std::span<const velm::platform::SendItem> items) {
  if (closed_.load(std::memory_order_acquire)) return;
  (void)velm::platform::SendSegmented(socket_, items);
}

size_t UDPMux::TransactionHash::operator()(const stun::TransactionID& id) const noexcept {
  // Transaction identifiers are random: their first bytes spread well.
  size_t h;
  std::memcpy(&h, id.data(), sizeof(h));
  return h;
}

void UDPMux::Expect(Endpoint* ep, const stun::TransactionID& id) {
  std::lock_guard lock(answers_mutex_);
  // An id registered again changes its endpoint but is not queued twice, so the queue holds each
  // id once. The 4097th id evicts the oldest. An answer does not remove its entry, so a repeated
  // answer is routed too.
  if (answers_.insert_or_assign(id, ep->weak_from_this()).second) answer_order_.push_back(id);
  while (answer_order_.size() > MaxPendingTransactions) {
    answers_.erase(answer_order_.front());
    answer_order_.pop_front();
  }
}

std::shared_ptr<Endpoint> UDPMux::AnswerOwner(common::ByteView data) {
  // A Binding success or error response (RFC 8489 section 5).
  if (data.size() < stun::HeaderSize || data[0] != 0x01 || (data[1] != 0x01 && data[1] != 0x11)) return nullptr;
  stun::TransactionID id;
  // The transaction id follows the type, length and magic cookie, which take 2 + 2 + 4 bytes.
  std::memcpy(id.data(), data.data() + 8, id.size());
  std::lock_guard lock(answers_mutex_);
  auto it = answers_.find(id);
  if (it == answers_.end()) return nullptr;
  return it->second.lock();
}

void UDPMux::Forget(Endpoint* ep) {
  std::unique_lock lock(table_mutex_);
  for (const auto& a : ep->addresses_) {
    auto it = by_address_.find(a);
    if (it != by_address_.end() && it->second.get() == ep) by_address_.erase(it);
  }
  ep->addresses_.clear();
  for (const auto& u : ep->ufrags_) {
    auto it = by_ufrag_.find(u);
    if (it == by_ufrag_.end()) continue;
    // From the endpoint's destructor its own entries have expired already.
    auto owner = it->second.endpoint.lock();
    if (!owner || owner.get() == ep) by_ufrag_.erase(it);
  }
  ep->ufrags_.clear();
}

void UDPMux::AddUfrag(Endpoint* ep, const ice::Credentials& creds) {
  std::unique_lock lock(table_mutex_);
  auto [it, fresh] = by_ufrag_.try_emplace(creds.Ufrag);
  if (!fresh && !it->second.endpoint.expired() && it->second.endpoint.lock().get() != ep) return;  // taken
  // Reached for a new ufrag, one whose endpoint has expired, or one this endpoint already has,
  // whose password is then replaced.
  it->second = Owner{creds.Pwd, ep->weak_from_this()};
  if (std::find(ep->ufrags_.begin(), ep->ufrags_.end(), creds.Ufrag) == ep->ufrags_.end()) {
    ep->ufrags_.push_back(creds.Ufrag);
  }
}

// Only new requests stop finding the endpoint by this name; addresses admitted through it stay
// until Detach.
void UDPMux::RemoveUfrag(Endpoint* ep, const std::string& ufrag) {
  std::unique_lock lock(table_mutex_);
  auto it = by_ufrag_.find(ufrag);
  if (it != by_ufrag_.end() && it->second.endpoint.lock().get() == ep) by_ufrag_.erase(it);
  std::erase(ep->ufrags_, ufrag);
}

}  // namespace webrtclib::transport
