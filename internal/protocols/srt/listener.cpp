/*
 * Accepts SRT connections. Listen binds a UDP socket, hands it to libsrt and enters the listener's
 * state in a table under an id; libsrt calls hookTrampoline for a connection request, which finds
 * the state by that id and lets the user's hook decide. The listener's own thread takes accepted
 * sockets from libsrt into a bounded queue, from which Accept and AsyncAccept build Conn objects.
 * Close depends on its order: refuse new hooks and wait for running ones, stop the queue, close
 * the socket, join the thread, then wake the waiting accepts.
 */
#include <netinet/in.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "internal/protocols/srt/library.hpp"
#include "rtsplib/readbuffer/readbuffer.hpp"

namespace velm::protocols::srt {

namespace {

// Connections accepted by libsrt that Accept has not taken yet.
constexpr int backlog = 128;

// Listeners by id: libsrt's hook reaches its listener through this table, so
// a request that arrives while a listener closes finds nothing rather than
// a listener that is gone.
std::mutex hooksMutex;
std::unordered_map<intptr_t, std::shared_ptr<detail::ListenerState>> hooks;
// Ids count up and are not reused, so a late callback with an old id cannot reach a newer
// listener. Guarded by hooksMutex.
intptr_t nextHookID = 1;

// Codes from SRT_REJC_PREDEFINED (1000) up are open to applications and pass unchanged, such as
// 1403; a lower decision, such as 3, becomes RejectReasonPeer.
int rejectOf(int decision) { return decision >= SRT_REJC_PREDEFINED ? decision : RejectReasonPeer; }

// Called by libsrt during the handshake, with the listener's id in `opaque` in place of a pointer.
// Returning 0 lets the connection go on; -1 refuses it, with the reason set beforehand.
int hookTrampoline(void* opaque, SRTSOCKET ns, int /*hsversion*/, const sockaddr* peer,
                              const char* streamid) {
  std::shared_ptr<detail::ListenerState> state;
  {
    std::lock_guard lock(hooksMutex);
    auto it = hooks.find(reinterpret_cast<intptr_t>(opaque));
    if (it != hooks.end()) state = it->second;
  }
  if (!state) {
    srt_setrejectreason(ns, RejectReasonClose);
    return -1;
  }
  {
    std::lock_guard lock(state->mutex);
    // The check and the count share one lock with Close: either Close sees this hook running and
    // waits for it, or the hook sees `closing` and refuses.
    if (state->closing) {
      srt_setrejectreason(ns, RejectReasonClose);
      return -1;
    }
    ++state->running;
  }
  int decision = RejectReasonPeer;
  // An exception must not travel through libsrt's frames; a hook that throws counts as a refusal.
  try {
    ConnRequest req(ns, streamid != nullptr ? std::string(streamid) : std::string(), detail::ToAddr(peer));
    decision = state->hook(req);
  } catch (...) {
    decision = RejectReasonPeer;
  }
  {
    std::lock_guard lock(state->mutex);
    --state->running;
  }
  // The local shared pointer keeps the condition variable alive here, even if Close has returned
  // and the listener is gone.
  state->idle.notify_all();
  if (decision == Accept) return 0;
  srt_setrejectreason(ns, rejectOf(decision));
  return -1;
}

// strerror's text in lower case, as our messages are.
std::string systemError(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// Blocks until libsrt has a connection for the listener; ends with an error
// when the listener is closed meanwhile.
common::Result<int> acceptOne(int listener) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  const SRTSOCKET ns = srt_accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  if (ns == SRT_INVALID_SOCK) return common::Fail(detail::LastError());
  return ns;
}

// Closes the descriptor on each early return of Listen; setting fd to -1 gives up ownership.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Works on the pending socket that the hook was called for, so one listener can use a different
// passphrase for each connection.
common::Status ConnRequest::SetPassphrase(std::string_view passphrase) {
  if (srt_setsockflag(socket_, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size())) < 0) {
    return common::Fail(common::Sprintf("unable to set passphrase: %s", detail::LastError()));
  }
  return common::Ok();
}

common::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address, Config config,
                                                           ConnRequestHook hook, int udp_read_buffer_size) {
  if (auto ok = config.Validate(); !ok) return common::Fail(common::Errorf("listen: invalid config: %w", ok.error()));
  auto resolved = detail::Resolve(address, true);
  if (!resolved) return common::Fail(common::Errorf("listen: invalid address: %w", resolved.error()));

  auto lib = detail::Library::Acquire();
  if (!lib) return common::Fail(common::Errorf("listen: %w", lib.error()));

  // The UDP socket is ours until libsrt acquires it.
  FD udp;
  udp.fd = ::socket(resolved->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udp.fd < 0 && resolved->wildcard && errno == EAFNOSUPPORT) {
    // No IPv6 on this system: every IPv4 address.
    auto* sa = reinterpret_cast<sockaddr_in*>(&resolved->storage);
    // The port is read before the storage is cleared, since both views share the same bytes. It is
    // already in network order and is copied as it is.
    const uint16_t port = reinterpret_cast<sockaddr_in6*>(&resolved->storage)->sin6_port;
    resolved->storage = {};
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    sa->sin_port = port;
    resolved->length = sizeof(sockaddr_in);
    udp.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (udp.fd < 0) return common::Fail(common::Sprintf("listen: socket: %s", systemError(errno)));
  if (resolved->storage.ss_family == AF_INET6) {
    // The empty-host wildcard serves IPv4 too; a specific IPv6 address is kept to IPv6.
    const int v6only = resolved->wildcard ? 0 : 1;
    ::setsockopt(udp.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  // Zero keeps the system's buffer size.
  if (udp_read_buffer_size != 0) {
    if (auto ok = rivelka::readbuffer::SetReadBufferRaw(udp.fd, udp_read_buffer_size); !ok) {
      return common::Fail(ok.error());
    }
  }
  if (::bind(udp.fd, reinterpret_cast<const sockaddr*>(&resolved->storage), resolved->length) < 0) {
    return common::Fail(common::Sprintf("listen: bind %s: %s", address, systemError(errno)));
  }

  const SRTSOCKET s = srt_create_socket();
  if (s == SRT_INVALID_SOCK) return common::Fail(common::Errorf("listen: %w", detail::LastError()));
  // From here on the SRT socket exists and must be closed on failure. The UDP descriptor is still
  // closed by `udp` until libsrt has taken it.
  auto fail = [&](common::Error err) {
    srt_close(s);
    return common::Fail(common::Errorf("listen: %w", err));
  };
  if (auto ok = detail::ApplyConfig(s, config, false); !ok) return fail(ok.error());
  // The accept thread blocks in srt_accept; accepted sockets inherit this,
  // and Conn makes them non-blocking again.
  const int on = 1;
  if (srt_setsockflag(s, SRTO_RCVSYN, &on, sizeof on) < 0) return fail(detail::LastError());
  if (srt_bind_acquire(s, udp.fd) < 0) return fail(detail::LastError());
  udp.fd = -1;  // libsrt's now: closed with the listener

  auto state = std::make_shared<detail::ListenerState>();
  state->hook = std::move(hook);
  intptr_t id = 0;
  {
    std::lock_guard lock(hooksMutex);
    id = nextHookID++;
    hooks[id] = state;
  }
  auto forget = [id] {
    std::lock_guard lock(hooksMutex);
    hooks.erase(id);
  };
  // The callback is installed before listening starts, so no request gets in without passing the
  // hook. If installing fails, srt_listen is not called.
  if (srt_listen_callback(s, hookTrampoline, reinterpret_cast<void*>(id)) < 0 || srt_listen(s, backlog) < 0) {
    // Read first, because the clean-up makes further libsrt calls that could replace the error.
    auto err = detail::LastError();
    forget();
    return fail(err);
  }
  return std::make_unique<Listener>(std::move(*lib), s, std::move(state));
}

Listener::Listener(std::shared_ptr<detail::Library> lib, int socket, std::shared_ptr<detail::ListenerState> state)
    : lib_(std::move(lib)),
      socket_(socket),
      state_(std::move(state)),
      events_(std::make_shared<detail::Events>()),
      queue_(std::make_shared<detail::AcceptQueue>()) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  // Asks for the address really bound: with port 0 the system picks one, and local_ then holds the
  // port picked.
  if (srt_getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    local_ = detail::ToAddr(reinterpret_cast<sockaddr*>(&sa));
  }
  // Started last, since AcceptLoop uses the members set up above.
  thread_ = std::thread([this] { AcceptLoop(); });
}

void Listener::AcceptLoop() {
  auto& q = *queue_;
  while (true) {
    {
      std::unique_lock lock(q.mutex);
      // With 128 entries waiting, the thread stops accepting until Accept takes one or Close is
      // called.
      q.changed.wait(lock, [&] { return q.closing || q.ready.size() < static_cast<size_t>(backlog); });
      if (q.closing) return;
    }
    // Blocks without holding the queue's lock, so that Accept and Close can go on meanwhile.
    common::Result<int> taken = acceptOne(socket_);
    {
      std::unique_lock lock(q.mutex);
      // Close may have started during the accept. The new socket is not in the queue, where Close
      // would find it, so it is closed here.
      if (q.closing) {
        if (taken) srt_close(*taken);
        return;
      }
      const bool failed = !taken;
      // Errors are queued like connections, and one call of Accept returns each of them.
      q.ready.push_back(std::move(taken));
      events_->Bump();
      // A failing accept is not tried again at once: it would likely fail
      // the same way, and the loop must not spin.
      if (failed) q.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return q.closing; });
    }
  }
}

Listener::~Listener() { Close(); }

bool Listener::Waiting() const { return events_->Waiting() > 0; }

void Listener::Close() {
  // The first call does the work; the destructor's call after an explicit Close returns here.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    // Waits for hooks already running, so a hook must not close its own listener: it would wait
    // for itself.
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }
  {
    std::lock_guard lock(hooksMutex);
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      // Found by its state, as the listener does not keep the id.
      if (it->second == state_) {
        hooks.erase(it);
        break;
      }
    }
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closing = true;
  }
  queue_->changed.notify_all();
  srt_close(socket_);  // ends the accept thread's srt_accept
  if (thread_.joinable()) thread_.join();
  // Connections that nobody took.
  for (const auto& taken : queue_->ready) {
    if (taken) srt_close(*taken);
  }
  queue_->ready.clear();
  // Wakes the waiting accepts; their next attempt sees closed_ and ends with ErrClosed.
  events_->Bump();
}

namespace {

// Takes the next connection of the accept thread's queue.
struct AcceptAttempt {
  detail::AcceptQueue& queue;
  const std::atomic<bool>& closed;
  const std::shared_ptr<detail::Library>& lib;

  // One try for RunBlocking or RunAsync: nothing while the queue is empty, otherwise a connection
  // or an error. The closed check comes first, so connections still queued at that point are left
  // for Close.
  std::optional<common::Result<std::unique_ptr<Conn>>> operator()() {
    using R = common::Result<std::unique_ptr<Conn>>;
    if (closed.load(std::memory_order_acquire)) return R(common::Fail(ErrClosed));
    std::optional<common::Result<int>> taken;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.ready.empty()) return std::nullopt;
      taken = std::move(queue.ready.front());
      queue.ready.pop_front();
    }
    // Tells the accept thread that there is room again.
    queue.changed.notify_all();
    if (!*taken) return R(common::Fail(taken->error()));
    return R(std::make_unique<Conn>(lib, **taken));
  }
};

}  // namespace

common::Result<std::unique_ptr<Conn>> Listener::Accept() {
  AcceptAttempt attempt{*queue_, closed_, lib_};
  auto deadline = detail::NoDeadline;
  // Without a deadline, the call ends with a connection, a queued error or Close. Several callers
  // may wait at once: a bump wakes them, and those that find the queue empty wait again.
  return detail::RunBlocking<std::unique_ptr<Conn>>(*events_, attempt, deadline);
}

common::Task<common::Result<std::unique_ptr<Conn>>> Listener::AsyncAccept() {
  AcceptAttempt attempt{*queue_, closed_, lib_};
  auto events = events_;
  // RunAsync takes the attempt by value; std::ref makes it use the one in this frame, which lasts
  // through the co_await.
  co_return co_await detail::RunAsync<std::unique_ptr<Conn>>(*events, std::ref(attempt), detail::NoDeadline);
}

}  // namespace velm::protocols::srt
