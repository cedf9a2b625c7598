#include "webrtclib/transport/udp_mux.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <array>
#include <cassert>

#include "webrtclib/stun/message.hpp"

namespace webrtclib::transport {

namespace asio = common::asio;

struct UDPMux::Reader {
  explicit Reader(const common::Strand& strand, int fd) : descriptor(strand, fd) {}
  asio::posix::stream_descriptor descriptor;
};

// --- Endpoint -----------------------------------------------------------------------

Endpoint::Endpoint(UDPMux* mux, std::function<void()> wake) : mux_(mux), wake_(std::move(wake)) {}

Endpoint::~Endpoint() { Detach(); }

bool Endpoint::Append(const Address& from, const Address& to, common::ByteView data) {
  std::lock_guard lock(inbox_mutex_);
  if (detached_.load(std::memory_order_relaxed)) return false;
  if (entries_.size() >= MaxInboxDatagrams) {
    mux_->inbox_full_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const bool was_empty = entries_.empty();
  entries_.push_back({from, to, arena_.size(), data.size()});
  arena_.insert(arena_.end(), data.begin(), data.end());
  return was_empty;
}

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

void Endpoint::AddCredentials(const ice::Credentials& creds) {
  if (!detached_.load(std::memory_order_acquire)) mux_->AddUfrag(this, creds);
}

void Endpoint::RemoveCredentials(const std::string& ufrag) {
  if (!detached_.load(std::memory_order_acquire)) mux_->RemoveUfrag(this, ufrag);
}

void Endpoint::Send(std::span<const velm::platform::SendItem> items) {
  if (!detached_.load(std::memory_order_acquire)) mux_->Send(items);
}

void Endpoint::Claim(const Address& peer) {
  if (!detached_.load(std::memory_order_acquire)) mux_->Claim(this, peer, false);
}

void Endpoint::Detach() {
  if (detached_.exchange(true)) return;
  mux_->Forget(this);
  std::lock_guard lock(inbox_mutex_);
  entries_.clear();
  arena_.clear();
}

// --- UDPMux -------------------------------------------------------------------------

UDPMux::UDPMux(common::Strand strand, velm::platform::UDPSocket socket) : strand_(std::move(strand)), socket_(socket) {}

common::Result<std::unique_ptr<UDPMux>> UDPMux::Listen(common::Strand strand, Net& net, const Address& local) {
  auto s = net.ListenUDP(local);
  if (!s) return common::Fail(s.error());
  std::unique_ptr<UDPMux> mux(new UDPMux(strand, *s));
  mux->reader_ = std::make_unique<Reader>(strand, s->FD);
  mux->started_ = true;
  asio::co_spawn(mux->strand_, mux->ReadLoop(), asio::detached);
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
  AddUfrag(ep.get(), creds);
  return ep;
}

MuxStats UDPMux::Stats() const {
  MuxStats s;
  s.Received = received_.load(std::memory_order_relaxed);
  s.Delivered = delivered_.load(std::memory_order_relaxed);
  s.UnknownSender = unknown_sender_.load(std::memory_order_relaxed);
  s.Malformed = malformed_.load(std::memory_order_relaxed);
  s.UnknownUfrag = unknown_ufrag_.load(std::memory_order_relaxed);
  s.BadIntegrity = bad_integrity_.load(std::memory_order_relaxed);
  s.Refused = refused_.load(std::memory_order_relaxed);
  s.Oversized = oversized_.load(std::memory_order_relaxed);
  s.InboxFull = inbox_full_.load(std::memory_order_relaxed);
  return s;
}

void UDPMux::Close() {
  if (!started_) return;
  if (!closed_.exchange(true)) asio::dispatch(strand_, [this] { reader_->descriptor.cancel(); });
  done_.WaitBlocking();
  if (reader_) {
    reader_->descriptor.release();
    reader_.reset();
    velm::platform::CloseSocket(socket_.FD);
  }
}

common::Task<void> UDPMux::AsyncClose() {
  if (!started_) co_return;
  if (!closed_.exchange(true)) asio::dispatch(strand_, [this] { reader_->descriptor.cancel(); });
  co_await done_.Wait();
  if (reader_) {
    reader_->descriptor.release();
    reader_.reset();
    velm::platform::CloseSocket(socket_.FD);
  }
}

common::Task<void> UDPMux::ReadLoop() {
  // One buffer for the batch; each datagram is copied into its endpoint's
  // inbox before the next receive.
  std::vector<uint8_t> storage(ReceiveBatch * MaxDatagramSize);
  std::array<velm::platform::ReceiveSlot, ReceiveBatch> slots;
  for (size_t i = 0; i < ReceiveBatch; ++i) slots[i].Buffer = {storage.data() + i * MaxDatagramSize, MaxDatagramSize};
  // Endpoints to wake after the batch, held so that a detach meanwhile
  // cannot free one.
  std::vector<std::shared_ptr<Endpoint>> woken;
  std::vector<size_t> unknown;
  while (!closed_.load(std::memory_order_acquire)) {
    boost::system::error_code ec;
    co_await reader_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_.load(std::memory_order_acquire)) break;
    while (true) {
      auto n = velm::platform::ReceiveMany(socket_, slots);
      if (!n || *n == 0) break;
      received_.fetch_add(*n, std::memory_order_relaxed);
      woken.clear();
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
          if (it == by_address_.end()) {
            unknown.push_back(i);
            continue;
          }
          ++delivered;
          if (it->second.endpoint->Append(from, FromPlatform(s.To), s.Buffer.first(s.Size))) {
            woken.push_back(it->second.endpoint);
          }
        }
      }
      for (size_t i : unknown) {
        const auto& s = slots[i];
        const Address from = FromPlatform(s.From);
        auto ep = Admit(from, s.Buffer.first(s.Size));
        if (!ep) continue;
        ++delivered;
        if (ep->Append(from, FromPlatform(s.To), s.Buffer.first(s.Size))) woken.push_back(std::move(ep));
      }
      delivered_.fetch_add(delivered, std::memory_order_relaxed);
      // Outside the table's lock; a detached endpoint has nothing to drain.
      for (const auto& ep : woken) ep->wake_();
      woken.clear();
      if (*n < ReceiveBatch) break;
    }
  }
  done_.Set();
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
  const std::string ufrag(username->substr(0, username->find(':')));
  std::shared_ptr<Endpoint> ep;
  std::string pwd;
  {
    std::shared_lock lock(table_mutex_);
    auto it = by_ufrag_.find(ufrag);
    if (it != by_ufrag_.end()) {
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
  std::unique_lock lock(table_mutex_);
  auto it = by_address_.find(from);
  if (it != by_address_.end() && it->second.endpoint != ep && it->second.validated) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (it != by_address_.end() && it->second.endpoint == ep) {
    it->second.validated = true;
    return ep;
  }
  if (ep->addresses_.size() >= MaxEndpointAddresses) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (it != by_address_.end()) {
    // A claim by a check sent there gives way to the endpoint the peer proved it talks to.
    std::erase(it->second.endpoint->addresses_, from);
    it->second = Peer{ep, true};
  } else {
    by_address_.emplace(from, Peer{ep, true});
  }
  ep->addresses_.push_back(from);
  return ep;
}

void UDPMux::Send(std::span<const velm::platform::SendItem> items) {
  if (closed_.load(std::memory_order_acquire)) return;
  (void)velm::platform::SendMany(socket_, items);
}

void UDPMux::Claim(Endpoint* ep, const Address& peer, bool validated) {
  std::unique_lock lock(table_mutex_);
  auto it = by_address_.find(peer);
  if (it != by_address_.end()) {
    if (it->second.endpoint.get() != ep) refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (ep->addresses_.size() >= MaxEndpointAddresses) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  by_address_.emplace(peer, Peer{ep->shared_from_this(), validated});
  ep->addresses_.push_back(peer);
}

void UDPMux::Forget(Endpoint* ep) {
  std::unique_lock lock(table_mutex_);
  for (const auto& a : ep->addresses_) {
    auto it = by_address_.find(a);
    if (it != by_address_.end() && it->second.endpoint.get() == ep) by_address_.erase(it);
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
  it->second = Owner{creds.Pwd, ep->weak_from_this()};
  if (std::find(ep->ufrags_.begin(), ep->ufrags_.end(), creds.Ufrag) == ep->ufrags_.end()) {
    ep->ufrags_.push_back(creds.Ufrag);
  }
}

void UDPMux::RemoveUfrag(Endpoint* ep, const std::string& ufrag) {
  std::unique_lock lock(table_mutex_);
  auto it = by_ufrag_.find(ufrag);
  if (it != by_ufrag_.end() && it->second.endpoint.lock().get() == ep) by_ufrag_.erase(it);
  std::erase(ep->ufrags_, ufrag);
}

}  // namespace webrtclib::transport
