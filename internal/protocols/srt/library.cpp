/*
 * Runs libsrt for as long as something holds the shared Library, and turns its socket events into
 * wake-ups. Register ties a socket to an Events object, the Poll thread bumps that object when
 * libsrt reports the socket, and the bump wakes the threads and tasks waiting for a new
 * generation. Sockets are held as weak references, so being watched does not keep an Events alive.
 * The rest translates between libsrt and this module: Resolve and ToAddr for addresses,
 * ApplyConfig for settings, LastError for failures.
 */
#include "internal/protocols/srt/library.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <srt/srt.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

#include "common/format.hpp"

namespace velm::protocols::srt {

// A colon in IP marks an IPv6 address, which needs brackets to keep the port apart: "::1" with
// port 8890 gives "[::1]:8890", a form that Resolve can parse again.
std::string Addr::String() const {
  if (IP.find(':') != std::string::npos) return common::Sprintf("[%s]:%d", IP, Port);
  return common::Sprintf("%s:%d", IP, Port);
}

namespace detail {

void Events::Bump() {
  {
    // The generation is atomic, yet it changes under the mutex: otherwise a thread in WaitBlocking
    // could check the old value, miss the notification that follows, and sleep on.
    std::lock_guard lock(mutex);
    generation.fetch_add(1, std::memory_order_acq_rel);
  }
  changed.notify_all();
  // The change itself is already made, so the update is empty; it is there for the tasks suspended
  // in Wait, whose condition reads the generation.
  waiters.Update([] {});
}

// Returns at once if the generation has already moved: with `seen` 4 and a Bump to 5 before this
// call, nothing sleeps. The return does not tell a bump from a passed deadline, so the caller
// tries its operation again and checks the clock itself.
void Events::WaitBlocking(uint64_t seen, TimePoint deadline) {
  std::unique_lock lock(mutex);
  ++blocked;
  // Takes this thread off the count however the function ends. It is destroyed before `lock`, so
  // the count drops while the mutex is still held.
  struct Leave {
    std::atomic<int>& count;
    ~Leave() { --count; }
  } leave{blocked};
  auto moved = [&] { return generation.load(std::memory_order_acquire) != seen; };
  if (deadline == TimePoint{}) {
    changed.wait(lock, moved);
  } else {
    changed.wait_until(lock, deadline, moved);
  }
}

common::Task<void> Events::Wait(uint64_t seen, TimePoint deadline) {
  auto moved = [this, seen] { return generation.load(std::memory_order_acquire) != seen; };
  if (deadline == TimePoint{}) {
    co_await waiters.WaitUntil(moved);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // The timer lives in this coroutine's frame and must outlast the wait on it below.
  common::asio::steady_timer timer(co_await common::asio::this_coro::executor);
  timer.expires_at(deadline);
  auto wait = waiters.WaitUntil(moved);
  auto expiry = timer.async_wait(common::asio::use_awaitable);
  try {
    // Whichever finishes first cancels the other, and the await resumes once both have ended, so
    // no operation is left using the timer.
    co_await (std::move(wait) || std::move(expiry));
  } catch (const boost::asio::multiple_exceptions& e) {
    // Both ended by the cancellation of the task: end as it.
    std::rethrow_exception(e.first_exception());
  }
}

namespace {

// Guards `instance` and also start-up and clean-up of libsrt, which must not interleave.
std::mutex instanceMutex;
// Weak, so that the last user's release ends the library; a later Acquire then starts a new one.
std::weak_ptr<Library> instance;

// How long the epoll thread waits in libsrt before it looks at its stop flag
// and at whether any socket is left to watch.
constexpr int64_t pollIntervalMs = 100;

}  // namespace

common::Result<std::shared_ptr<Library>> Library::Acquire() {
  std::lock_guard lock(instanceMutex);
  if (auto lib = instance.lock()) return lib;
  if (srt_startup() < 0) return common::Fail(LastError());
  // libsrt logs to standard error by default; our errors say what matters.
  srt_setloglevel(LOG_CRIT);
  const int eid = srt_epoll_create();
  if (eid < 0) {
    // Taken before srt_cleanup, so that the error reported is the one of the failed epoll
    // creation.
    auto err = LastError();
    srt_cleanup();
    return common::Fail(err);
  }
  // Without this flag a wait on an epoll with no sockets is an error. Poll can get there when the
  // last socket is unregistered between its check of the map and its wait.
  srt_epoll_set(eid, SRT_EPOLL_ENABLE_EMPTY);
  auto lib = std::make_shared<Library>(eid);
  instance = lib;
  return lib;
}

// The thread works through a plain `this`, so the destructor has to join it before any member goes
// away.
Library::Library(int epoll) : epoll_(epoll), thread_([this] { Poll(); }) {}

Library::~Library() {
  // Serialised with Acquire: a new instance starts only after this one's
  // clean-up, or its srt_startup counts before our srt_cleanup.
  std::lock_guard lock(instanceMutex);
  {
    // Setting the flag under mutex_ keeps Poll from checking it, missing the notification and then
    // sleeping for good. The lock is released before the join, because Poll needs it to finish.
    std::lock_guard watched(mutex_);
    stop_.store(true, std::memory_order_release);
  }
  watched_.notify_all();
  // Can take about one poll interval when the thread is inside libsrt's wait. The epoll is
  // released after the join since the thread uses it until then, and libsrt itself goes last.
  thread_.join();
  srt_epoll_release(epoll_);
  srt_cleanup();
}

common::Status Library::Register(int socket, const std::shared_ptr<Events>& events) {
  {
    std::lock_guard lock(mutex_);
    // The entry goes in before libsrt knows the socket. Events are edge-triggered, so one that
    // Poll fetched without finding an entry would be dropped and might not be reported again.
    sockets_[socket] = events;
  }
  watched_.notify_all();
  const int flags = SRT_EPOLL_IN | SRT_EPOLL_OUT | SRT_EPOLL_ERR | SRT_EPOLL_ET;
  if (srt_epoll_add_usock(epoll_, socket, &flags) < 0) {
    auto err = LastError();
    std::lock_guard lock(mutex_);
    // Takes the entry back, or Poll would stay awake for a socket that the epoll does not hold.
    sockets_.erase(socket);
    return common::Fail(err);
  }
  return common::Ok();
}

// An event that Poll has already fetched may still arrive after this. It then finds no entry and
// is skipped, or bumps an Events that Poll's own reference keeps alive.
void Library::Unregister(int socket) {
  srt_epoll_remove_usock(epoll_, socket);
  std::lock_guard lock(mutex_);
  sockets_.erase(socket);
}

// Sleeps while the map is empty, otherwise waits in libsrt for at most one interval, then wakes
// the waiters of the sockets reported. A wait that times out gives n = 0 and leads back to the
// stop check.
void Library::Poll() {
  SRT_EPOLL_EVENT events[64];
  while (true) {
    {
      // libsrt's wait looks at its sockets every 10 ms: with nothing to
      // watch (a server with no connection) the thread sleeps here instead.
      std::unique_lock lock(mutex_);
      watched_.wait(lock, [this] { return stop_.load(std::memory_order_acquire) || !sockets_.empty(); });
      if (stop_.load(std::memory_order_acquire)) return;
    }
    const int n = srt_epoll_uwait(epoll_, events, 64, pollIntervalMs);
    if (n < 0) {
      // Not expected with an epoll that may be empty; never spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(pollIntervalMs));
      continue;
    }
    // The returned count can exceed the array when more sockets are ready than fit: with n = 65,
    // entries 0 to 63 are read and no more.
    for (int i = 0; i < n && i < 64; ++i) {
      std::shared_ptr<Events> ev;
      {
        std::lock_guard lock(mutex_);
        auto it = sockets_.find(events[i].fd);
        if (it != sockets_.end()) ev = it->second.lock();
      }
      // Called with mutex_ released, so that waking waiters does not hold up Register and
      // Unregister.
      if (ev) ev->Bump();
    }
  }
}

int LastErrorCode() { return srt_getlasterror(nullptr); }

// Three codes become this module's own errors, which callers can tell apart; the others carry
// libsrt's text. The code belongs to the calling thread, so ask before making another libsrt call
// there.
common::Error LastError() {
  switch (srt_getlasterror(nullptr)) {
    case SRT_ECONNLOST:
      return common::Error(ErrBroken);
    case SRT_EINVSOCK:
      return common::Error(ErrClosed);
    case SRT_ETIMEOUT:
      return common::Error(ErrDeadlineExceeded);
    default: {
      // libsrt's own words, as a lower-case sentence without the final dot.
      std::string msg = srt_getlasterror_str();
      while (!msg.empty() && (msg.back() == '.' || msg.back() == ' ')) msg.pop_back();
      // The cast to unsigned char is required: tolower is undefined for negative values, which a
      // plain char may hold.
      if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
      return common::Error("srt: " + msg);
    }
  }
}

namespace {

// The value comes in as 64 bits and must survive the trip through int: 3000000000 would turn into
// -1294967296, so it is refused instead of being passed on changed.
common::Status setInt(int s, SRT_SOCKOPT opt, const char* name, int64_t value) {
  const int v = static_cast<int>(value);
  if (static_cast<int64_t>(v) != value) {
    return common::Fail(common::Sprintf("unable to set option %s: value %d out of range", name, value));
  }
  if (srt_setsockflag(s, opt, &v, sizeof v) < 0) {
    return common::Fail(common::Sprintf("unable to set option %s: %s", name, LastError()));
  }
  return common::Ok();
}

// For the bandwidth options, which libsrt takes as 64-bit integers; the size passed has to match
// the option's type.
common::Status setInt64(int s, SRT_SOCKOPT opt, const char* name, int64_t value) {
  if (srt_setsockflag(s, opt, &value, sizeof value) < 0) {
    return common::Fail(common::Sprintf("unable to set option %s: %s", name, LastError()));
  }
  return common::Ok();
}

common::Status setBool(int s, SRT_SOCKOPT opt, const char* name, bool value) {
  const int v = value ? 1 : 0;  // libsrt takes booleans as int or bool
  if (srt_setsockflag(s, opt, &v, sizeof v) < 0) {
    return common::Fail(common::Sprintf("unable to set option %s: %s", name, LastError()));
  }
  return common::Ok();
}

// The length is passed explicitly, so the text needs no terminating zero.
common::Status setString(int s, SRT_SOCKOPT opt, const char* name, const std::string& value) {
  if (srt_setsockflag(s, opt, value.data(), static_cast<int>(value.size())) < 0) {
    return common::Fail(common::Sprintf("unable to set option %s: %s", name, LastError()));
  }
  return common::Ok();
}

}  // namespace

common::Status ApplyConfig(int s, const Config& c, bool caller) {
  // Transmission type first: it resets what live mode needs. Then the sizes
  // that others are checked against (MSS before payload size, flow window
  // before buffer sizes, key refresh rate before pre-announce).
  const int live = SRTT_LIVE;
  if (srt_setsockflag(s, SRTO_TRANSTYPE, &live, sizeof live) < 0) {
    return common::Fail(common::Sprintf("unable to set option %s: %s", "transtype", LastError()));
  }
  common::Status ok;
  // Keeps the first error. The argument is evaluated before step runs, so the options after a
  // failed one are still set, but their errors are dropped.
  auto step = [&ok](common::Status st) {
    if (ok && !st) ok = std::move(st);
  };
  step(setString(s, SRTO_CONGESTION, "congestion", c.Congestion));
  step(setInt(s, SRTO_MSS, "mss", c.MSS));
  step(setInt(s, SRTO_PAYLOADSIZE, "payloadsize", c.PayloadSize));
  step(setInt(s, SRTO_FC, "fc", c.FC));
  // Zero leaves libsrt's own buffer size in place, here and for the send buffer.
  if (c.ReceiverBufferSize != 0) step(setInt(s, SRTO_RCVBUF, "rcvbuf", c.ReceiverBufferSize));
  if (c.SendBufferSize != 0) step(setInt(s, SRTO_SNDBUF, "sndbuf", c.SendBufferSize));
  // Durations are passed as bare counts, and libsrt reads these options in milliseconds.
  step(setInt(s, SRTO_CONNTIMEO, "conntimeo", c.ConnectionTimeout.count()));
  step(setInt(s, SRTO_PEERIDLETIMEO, "peeridletimeo", c.PeerIdleTimeout.count()));
  step(setBool(s, SRTO_DRIFTTRACER, "drifttracer", c.DriftTracer));
  step(setBool(s, SRTO_ENFORCEDENCRYPTION, "enforcedencryption", c.EnforcedEncryption));
  step(setInt64(s, SRTO_INPUTBW, "inputbw", c.InputBW));
  step(setInt64(s, SRTO_MININPUTBW, "mininputbw", c.MinInputBW));
  step(setInt64(s, SRTO_MAXBW, "maxbw", c.MaxBW));
  step(setInt(s, SRTO_OHEADBW, "oheadbw", c.OverheadBW));
  step(setInt(s, SRTO_IPTOS, "iptos", c.IPTOS));
  step(setInt(s, SRTO_IPTTL, "ipttl", c.IPTTL));
  step(setInt(s, SRTO_KMREFRESHRATE, "kmrefreshrate", static_cast<int64_t>(c.KMRefreshRate)));
  step(setInt(s, SRTO_KMPREANNOUNCE, "kmpreannounce", static_cast<int64_t>(c.KMPreAnnounce)));
  step(setInt(s, SRTO_LOSSMAXTTL, "lossmaxttl", c.LossMaxTTL));
  step(setInt(s, SRTO_PBKEYLEN, "pbkeylen", c.PBKeylen));
  // With no passphrase the option stays untouched. On a listener, a hook can still set one for a
  // single connection through ConnRequest::SetPassphrase.
  if (!c.Passphrase.empty()) step(setString(s, SRTO_PASSPHRASE, "passphrase", c.Passphrase));
  step(setInt(s, SRTO_RCVLATENCY, "rcvlatency", c.ReceiverLatency.count()));
  step(setInt(s, SRTO_PEERLATENCY, "peerlatency", c.PeerLatency.count()));
  step(setInt(s, SRTO_SNDDROPDELAY, "snddropdelay", c.SendDropDelay.count()));
  step(setBool(s, SRTO_TLPKTDROP, "tlpktdrop", c.TooLatePacketDrop));
  step(setBool(s, SRTO_TSBPDMODE, "tsbpdmode", c.TSBPDMode));
  step(setBool(s, SRTO_NAKREPORT, "nakreport", c.NAKReport));
  step(setInt(s, SRTO_MINVERSION, "minversion", c.MinVersion));
  // The stream ID travels from caller to listener, so a listener's own setting is ignored.
  if (caller && !c.StreamId.empty()) step(setString(s, SRTO_STREAMID, "streamid", c.StreamId));
  step(setBool(s, SRTO_SNDSYN, "sndsyn", false));
  // This option governs srt_connect and srt_accept as well as reads. Off, a dial returns at once
  // and waits for events; Listen turns it on again for its accept thread.
  step(setBool(s, SRTO_RCVSYN, "rcvsyn", false));
  return ok;
}

common::Result<ResolvedAddr> Resolve(std::string_view address, bool passive) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with the
  // host: "[::1]:8890" splits into "[::1]" and "8890". A bare "[::1]" splits into "[:" and "1]"
  // and fails on the missing bracket.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return common::Fail(common::Sprintf("address %s: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return common::Fail(common::Sprintf("address %s: missing ']' in address", address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return common::Fail(common::Sprintf("address %s: too many colons in address", address));
  }
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number that fits 16 bits: an empty port, "80x" and "70000" are all
  // refused. Port 0 passes.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return common::Fail(common::Sprintf("address %s: invalid port", address));
  }

  ResolvedAddr out;
  if (host.empty()) {
    if (!passive) return common::Fail(common::Sprintf("address %s: missing host", address));
    // Every address: IPv6 and IPv4 on one socket where the system has IPv6.
    out.wildcard = true;
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_any;
    sa->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type is asked for, so that the same address is not listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string host_text(host);
  const std::string port_str = std::to_string(port);
  if (const int rc = getaddrinfo(host_text.c_str(), port_str.c_str(), &hints, &list); rc != 0) {
    return common::Fail(common::Sprintf("lookup %s: %s", host_text, gai_strerror(rc)));
  }
  const addrinfo* chosen = nullptr;
  // Stops at the first IPv4 result and keeps the first IPv6 one as a fallback: for IPv6, IPv4,
  // IPv4 the second entry is chosen.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && chosen == nullptr) chosen = ai;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return common::Fail(common::Sprintf("lookup %s: no IP address", host_text));
  }
  // Copied because the address belongs to the list, which is freed below.
  std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
  out.length = chosen->ai_addrlen;
  // An IPv4 any-address given as text counts as a wildcard. "[::]" does not, and Listen then keeps
  // that socket to IPv6.
  out.wildcard = (chosen->ai_family == AF_INET &&
                  reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY));
  freeaddrinfo(list);
  return out;
}

// For a family other than IPv4 and IPv6 the result stays as default-constructed.
Addr ToAddr(const sockaddr* sa) {
  Addr out;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out.IP = text;
    out.Port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // A socket serving both families reports IPv4 peers as mapped IPv6 addresses. The last four of
    // the sixteen bytes are the IPv4 address, so such a peer is shown in plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    out.IP = text;
    out.Port = ntohs(in6->sin6_port);
  }
  return out;
}

}  // namespace detail
}  // namespace velm::protocols::srt
