/*
 * Accepts TCP connections on one strand and sorts them to endpoints by the ufrag in their first
 * STUN request. AcceptLoop spawns a FirstFrame for each connection it admits; that reads one frame
 * against a deadline, finds the endpoint in by_ufrag, checks the integrity with its password and
 * passes on the raw socket with the bytes read. The table has a mutex because endpoints change it
 * from any thread, while pending is left to the strand. An attached endpoint points back to its
 * mux and must be detached before the mux goes.
 */
#include "webrtclib/transport/tcp_mux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cassert>

#include "common/actor.hpp"
#include "common/format.hpp"
#include "platform/udp_socket.hpp"
#include "webrtclib/stun/message.hpp"
#include "webrtclib/transport/asio_address.hpp"

namespace webrtclib::transport {

namespace asio = common::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// --- hand-over ---------------------------------------------------------------------------

TCPHandover::TCPHandover(TCPHandover&& o) noexcept
    : FD(std::exchange(o.FD, -1)), Local(o.Local), Remote(o.Remote), Buffered(std::move(o.Buffered)) {}

// Closes the socket held so far before taking over the other, and leaves -1 in the source so that
// a handle has one owner.
TCPHandover& TCPHandover::operator=(TCPHandover&& o) noexcept {
  if (this != &o) {
    velm::platform::CloseSocket(FD);
    FD = std::exchange(o.FD, -1);
    Local = o.Local;
    Remote = o.Remote;
    Buffered = std::move(o.Buffered);
  }
  return *this;
}

TCPHandover::~TCPHandover() { velm::platform::CloseSocket(FD); }

// Leaves -1 behind, so the destructor no longer closes the handle given out.
int TCPHandover::Take() noexcept { return std::exchange(FD, -1); }

// --- mux -------------------------------------------------------------------------------------

struct TCPMux::Impl {
  Impl(common::Strand s, tcp::acceptor a, TCPMuxConfig c) : strand(s), acceptor(std::move(a)), config(c), actor(s) {}

  common::Task<void> AcceptLoop();
  enum class Read : uint8_t { Whole, Garbage, Closed };
  // Reads until the first frame is whole, or cannot be one.
  common::Task<Read> ReadFirstFrame(tcp::socket& socket, common::Bytes& buf);
  common::Task<void> FirstFrame(tcp::socket socket);

  common::Strand strand;
  tcp::acceptor acceptor;
  const TCPMuxConfig config;
  common::Actor actor;
  size_t pending = 0;  // strand only
  bool closed = false;

  std::mutex table_mutex;
  struct Owner {
    std::string pwd;
    // Weak, so the table keeps no endpoint alive; an entry whose endpoint is gone counts as free.
    std::weak_ptr<TCPEndpoint> endpoint;
  };
  std::unordered_map<std::string, Owner> by_ufrag;

  std::atomic<uint64_t> accepted{0}, matched{0}, garbage{0}, unknown_ufrag{0}, bad_integrity{0}, silent{0}, refused{0};
};

TCPMux::TCPMux(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  boost::system::error_code ec;
  local_ = FromEndpoint(impl_->acceptor.local_endpoint(ec));
}

TCPMux::~TCPMux() {
  Close();
  // An entry left here would mean an endpoint still attached, with a pointer to a mux about to
  // vanish.
  assert(impl_->by_ufrag.empty());
}

common::Result<std::unique_ptr<TCPMux>> TCPMux::Listen(common::Strand strand, const Address& local,
                                                       TCPMuxConfig config) {
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  const auto ep = ToEndpoint(local);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(common::Errorf("listen tcp %s: %s", local.String(), ec.message()));
  std::unique_ptr<TCPMux> mux(new TCPMux(std::make_unique<Impl>(strand, std::move(acceptor), config)));
  Impl* impl = mux->impl_.get();
  impl->actor.Spawn([impl]() -> common::Task<> { co_await impl->AcceptLoop(); });
  return mux;
}

common::Task<void> TCPMux::Impl::AcceptLoop() {
  while (!closed) {
    tcp::socket socket(strand);
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (closed || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;  // a connection that failed on its way in
    accepted.fetch_add(1, std::memory_order_relaxed);
    // A refused connection is counted in accepted as well. With MaxPending at 64, the 65th to wait
    // is closed without a read.
    if (pending >= config.MaxPending) {
      refused.fetch_add(1, std::memory_order_relaxed);
      continue;  // the socket closes here
    }
    ++pending;
    // A socket can only be moved; behind a shared pointer, the lambda that holds it stays
    // copyable.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    actor.Spawn([this, s]() -> common::Task<> {
      co_await FirstFrame(std::move(*s));
      // Reached however FirstFrame returned, so a slot is freed after a hand-over as after a
      // refusal.
      --pending;
    });
  }
}

common::Task<TCPMux::Impl::Read> TCPMux::Impl::ReadFirstFrame(tcp::socket& socket, common::Bytes& buf) {
  // Starts as the two bytes of the length prefix and grows once they are in: 01 2c means 300, so
  // need becomes 302. A read may go past the frame; the surplus stays in buf for the agent.
  size_t need = 2;
  while (buf.size() < need) {
    uint8_t chunk[1024];
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Read::Closed;  // by the peer, or by the mux
    buf.insert(buf.end(), chunk, chunk + n);
    if (buf.size() >= 2) {
      const size_t length = (size_t{buf[0]} << 8) | buf[1];
      // Tested before the body is awaited, so a large length cannot make buf grow: it ends at 3073
      // bytes at most (2049 and one more chunk).
      if (length > MaxFirstFrame || length < stun::HeaderSize) co_return Read::Garbage;
      need = 2 + length;
    }
  }
  co_return Read::Whole;
}

common::Task<void> TCPMux::Impl::FirstFrame(tcp::socket socket) {
  // A connection that has not sent its first frame in time is closed: the
  // reading or the deadline, whichever ends first; the other is cancelled
  // and has ended when the wait returns.
  common::Timer deadline(strand, *config.Clock);
  deadline.Reset(config.FirstFrameTimeout);
  common::Bytes buf;
  auto done = co_await (ReadFirstFrame(socket, buf) || deadline.Wait());
  // Index 1 is the deadline, the second operand of the wait; index 0 holds the result of the
  // reading.
  if (done.index() == 1) {
    silent.fetch_add(1, std::memory_order_relaxed);
    co_return;  // the socket closes here
  }
  const Read read = std::get<0>(done);
  if (read == Read::Closed) co_return;
  const bool garbage_frame = read == Read::Garbage;
  const size_t need = garbage_frame ? 0 : 2 + ((size_t{buf[0]} << 8) | buf[1]);
  // Leaves out the prefix and any bytes after the frame. A rejected frame becomes an empty view,
  // which does not parse and is counted as garbage below.
  const common::ByteView frame = garbage_frame ? common::ByteView{} : common::ByteView(buf).subspan(2, need - 2);
  auto m = stun::Parse(frame);
  auto username = m ? m->GetString(stun::AttrUsername) : std::nullopt;
  if (!m || !m->Is(stun::MethodBinding, stun::Class::Request) || !username || !m->Has(stun::AttrMessageIntegrity)) {
    garbage.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  // The receiver's ufrag comes first: "abcd:wxyz" gives "abcd". Without a colon, find returns npos
  // and the whole name is used.
  const std::string ufrag(username->substr(0, username->find(':')));
  std::shared_ptr<TCPEndpoint> ep;
  std::string pwd;
  {
    // The lock covers just the copying of the password and a strong reference. The callback runs
    // without it, so it may add or remove credentials, which take the same mutex.
    std::lock_guard lock(table_mutex);
    auto it = by_ufrag.find(ufrag);
    if (it != by_ufrag.end()) {
      ep = it->second.endpoint.lock();
      pwd = it->second.pwd;
    }
  }
  if (!ep || ep->detached_.load(std::memory_order_acquire)) {
    unknown_ufrag.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (!m->VerifyIntegrity(common::AsBytes(pwd))) {
    bad_integrity.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  matched.fetch_add(1, std::memory_order_relaxed);
  TCPHandover h;
  boost::system::error_code ec;
  // Read before the release, after which the socket has no descriptor to ask.
  h.Local = FromEndpoint(socket.local_endpoint(ec));
  h.Remote = FromEndpoint(socket.remote_endpoint(ec));
  // The prefix stays in, so the agent can read the stream from its first byte.
  h.Buffered = std::move(buf);
  // Gives up the descriptor without closing it; from here the hand-over closes it unless it is
  // taken.
  h.FD = socket.release(ec);
  if (ec) co_return;
  ep->on_connection_(std::move(h));
}

std::shared_ptr<TCPEndpoint> TCPMux::Attach(const ice::Credentials& creds,
                                            std::function<void(TCPHandover)> on_connection) {
  // Must be held by a shared_ptr before AddUfrag, which stores weak_from_this().
  std::shared_ptr<TCPEndpoint> ep(new TCPEndpoint(this, std::move(on_connection)));
  AddUfrag(ep.get(), creds);
  return ep;
}

const TCPMuxConfig& TCPMux::Config() const noexcept { return impl_->config; }

TCPMuxStats TCPMux::Stats() const {
  TCPMuxStats s;
  s.Accepted = impl_->accepted.load(std::memory_order_relaxed);
  s.Matched = impl_->matched.load(std::memory_order_relaxed);
  s.Garbage = impl_->garbage.load(std::memory_order_relaxed);
  s.UnknownUfrag = impl_->unknown_ufrag.load(std::memory_order_relaxed);
  s.BadIntegrity = impl_->bad_integrity.load(std::memory_order_relaxed);
  s.Silent = impl_->silent.load(std::memory_order_relaxed);
  s.Refused = impl_->refused.load(std::memory_order_relaxed);
  return s;
}

void TCPMux::Close() {
  if (impl_->actor.Cancelled()) return;
  (void)impl_->actor.CallBlocking([this] {
    // Set on the strand before the acceptor closes, so AcceptLoop finds it when its pending accept
    // returns.
    impl_->closed = true;
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->actor.Close();
}

void TCPMux::AddUfrag(TCPEndpoint* ep, const ice::Credentials& creds) {
  std::lock_guard lock(impl_->table_mutex);
  auto [it, fresh] = impl_->by_ufrag.try_emplace(creds.Ufrag);
  if (!fresh) {
    auto owner = it->second.endpoint.lock();
    // A ufrag stays with its living owner and the call changes nothing. The same endpoint may add
    // it again, which replaces the password.
    if (owner && owner.get() != ep) return;  // taken
  }
  it->second = Impl::Owner{creds.Pwd, ep->weak_from_this()};
  if (std::find(ep->ufrags_.begin(), ep->ufrags_.end(), creds.Ufrag) == ep->ufrags_.end()) {
    ep->ufrags_.push_back(creds.Ufrag);
  }
}

void TCPMux::RemoveUfrag(TCPEndpoint* ep, const std::string& ufrag) {
  std::lock_guard lock(impl_->table_mutex);
  auto it = impl_->by_ufrag.find(ufrag);
  if (it != impl_->by_ufrag.end()) {
    auto owner = it->second.endpoint.lock();
    // An entry that has passed to another living endpoint stays.
    if (!owner || owner.get() == ep) impl_->by_ufrag.erase(it);
  }
  std::erase(ep->ufrags_, ufrag);
}

void TCPMux::Forget(TCPEndpoint* ep) {
  std::lock_guard lock(impl_->table_mutex);
  for (const auto& u : ep->ufrags_) {
    auto it = impl_->by_ufrag.find(u);
    if (it == impl_->by_ufrag.end()) continue;
    auto owner = it->second.endpoint.lock();
    // An expired owner has to match too: when the endpoint's destructor calls this, its own weak
    // pointer can no longer be locked.
    if (!owner || owner.get() == ep) impl_->by_ufrag.erase(it);
  }
  ep->ufrags_.clear();
}

// --- endpoint -----------------------------------------------------------------------------------

TCPEndpoint::~TCPEndpoint() { Detach(); }

void TCPEndpoint::AddCredentials(const ice::Credentials& creds) {
  if (!detached_.load(std::memory_order_acquire)) mux_->AddUfrag(this, creds);
}

void TCPEndpoint::RemoveCredentials(const std::string& ufrag) {
  if (!detached_.load(std::memory_order_acquire)) mux_->RemoveUfrag(this, ufrag);
}

void TCPEndpoint::Detach() {
  // The exchange lets one caller through to Forget. Later calls, the destructor's included, do not
  // touch mux_, so a detached endpoint may outlive the mux.
  if (detached_.exchange(true)) return;
  mux_->Forget(this);
}

}  // namespace webrtclib::transport
