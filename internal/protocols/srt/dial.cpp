#include <srt/srt.h>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/protocols/srt/library.hpp"

namespace velm::protocols::srt {

namespace {

// How often a dial looks at its socket's state even without an event: a
// safety net, the events normally tell first.
constexpr auto stateCheckInterval = std::chrono::milliseconds(500);

// A socket being dialed: closed when the dial fails or is abandoned.
struct Dialing {
  std::shared_ptr<detail::Library> lib;
  SRTSOCKET socket = SRT_INVALID_SOCK;
  std::shared_ptr<detail::Events> events = std::make_shared<detail::Events>();
  bool registered = false;
  Addr remote;

  ~Dialing() {
    if (socket == SRT_INVALID_SOCK) return;
    if (registered) lib->Unregister(socket);
    srt_close(socket);
  }

  // Hands the connected socket over to a Conn.
  std::unique_ptr<Conn> Release() {
    if (registered) lib->Unregister(socket);
    registered = false;
    auto c = std::make_unique<Conn>(lib, socket, &remote);
    socket = SRT_INVALID_SOCK;
    return c;
  }
};

// Validates, resolves and starts a non-blocking connect.
common::Result<std::unique_ptr<Dialing>> startDial(std::string_view address, Config& config) {
  if (auto ok = config.Validate(); !ok) return common::Fail(common::Errorf("dial: invalid config: %w", ok.error()));
  auto resolved = detail::Resolve(address, false);
  if (!resolved) return common::Fail(common::Errorf("dial: invalid address: %w", resolved.error()));
  auto lib = detail::Library::Acquire();
  if (!lib) return common::Fail(common::Errorf("dial: %w", lib.error()));

  auto d = std::make_unique<Dialing>();
  d->lib = std::move(*lib);
  d->socket = srt_create_socket();
  if (d->socket == SRT_INVALID_SOCK) return common::Fail(common::Errorf("dial: %w", detail::LastError()));
  if (auto ok = detail::ApplyConfig(d->socket, config, true); !ok) {
    return common::Fail(common::Errorf("dial: %w", ok.error()));
  }
  if (auto ok = d->lib->Register(d->socket, d->events); !ok) {
    return common::Fail(common::Errorf("dial: %w", ok.error()));
  }
  d->registered = true;
  d->remote = detail::ToAddr(reinterpret_cast<const sockaddr*>(&resolved->storage));
  if (srt_connect(d->socket, reinterpret_cast<const sockaddr*>(&resolved->storage),
                  static_cast<int>(resolved->length)) == SRT_ERROR) {
    return common::Fail(common::Errorf("dial: %w", detail::LastError()));
  }
  return d;
}

// The outcome of a connect so far: nothing while it is in progress.
std::optional<common::Status> connectState(SRTSOCKET s) {
  switch (srt_getsockstate(s)) {
    case SRTS_CONNECTED:
      return common::Ok();
    case SRTS_BROKEN:
    case SRTS_CLOSING:
    case SRTS_CLOSED:
    case SRTS_NONEXIST: {
      const int reason = srt_getrejectreason(s);
      if (reason == SRT_REJ_TIMEOUT) return common::Status(common::Fail(ErrConnectionTimeout));
      return common::Status(
          common::Fail(common::Error(ErrRejected, common::Sprintf("connection rejected: %s (reason %d)",
                                                                  srt_rejectreason_str(reason), reason))));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

common::Result<std::unique_ptr<Conn>> Dialer::Dial(std::string_view address, Config config) {
  auto d = startDial(address, config);
  if (!d) return common::Fail(d.error());
  Dialing& dialing = **d;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return common::Fail(ErrCancelled);
    dialing_ = dialing.events;
  }
  auto attempt = [&]() -> std::optional<common::Status> {
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return common::Status(common::Fail(ErrCancelled));
    }
    return connectState(dialing.socket);
  };
  auto deadline = [] { return common::SteadyClock().Now() + stateCheckInterval; };
  // The deadline only bounds each wait (it moves on with every look).
  auto ok = detail::RunBlocking<void>(*dialing.events, attempt, deadline);
  {
    std::lock_guard lock(mutex_);
    dialing_.reset();
  }
  if (!ok) return common::Fail(ok.error());
  return dialing.Release();
}

bool Dialer::Waiting() {
  std::lock_guard lock(mutex_);
  return dialing_ != nullptr;
}

void Dialer::Cancel() {
  std::shared_ptr<detail::Events> ev;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    ev = dialing_;
  }
  if (ev) ev->Bump();
}

common::Task<common::Result<std::unique_ptr<Conn>>> AsyncDial(std::string address, Config config) {
  auto d = startDial(address, config);
  if (!d) co_return common::Fail(d.error());
  Dialing& dialing = **d;
  while (true) {
    const uint64_t seen = dialing.events->generation.load(std::memory_order_acquire);
    if (auto st = connectState(dialing.socket)) {
      if (!*st) co_return common::Fail(st->error());
      co_return dialing.Release();
    }
    // Cancellation of the task ends this wait with operation_aborted; the
    // socket is closed as the frame unwinds.
    co_await dialing.events->Wait(seen, common::SteadyClock().Now() + stateCheckInterval);
  }
}

}  // namespace velm::protocols::srt
