#include "internal/staticsources/mpegts/input.hpp"

#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "internal/protocols/udp/listener.hpp"
#include "internal/protocols/unix/listener.hpp"

namespace velm::staticsources::mpegts {
namespace {

template <typename L>
Input InputOf(std::unique_ptr<L> l) {
  Input in;
  auto* raw = l.get();
  in.set_read_deadline = [raw](std::optional<common::SteadyTime> at) { raw->SetReadDeadline(at); };
  in.close = [raw] { (void)raw->Close(); };
  in.reader = std::move(l);
  return in;
}

}  // namespace

common::Result<Input> OpenInput(const common::URL& u, std::string_view unix_scheme, uint64_t udp_read_buffer_size,
                                const Captures& captures) {
  if (u.Scheme == unix_scheme) {
    auto l = std::make_unique<protocols::unix::Listener>();
    l->Path = u.Path.empty() ? u.Host : u.Path;
    l->CapturePrefix = captures.Unix;
    if (auto st = l->Initialize(); !st) return common::Fail(st.error());
    return InputOf(std::move(l));
  }
  const auto params = protocols::udp::URLToParams(u);
  auto l = std::make_unique<protocols::udp::Listener>();
  l->Address = params.Address;
  l->Source = params.Source;
  l->IntfName = params.IntfName;
  l->UDPReadBufferSize = static_cast<int>(udp_read_buffer_size);
  l->CapturePrefix = captures.UDP;
  if (auto st = l->Initialize(); !st) return common::Fail(st.error());
  return InputOf(std::move(l));
}

common::Task<common::Status> RunReading(RunParams params, std::shared_ptr<Input> in,
                                        std::function<common::Status(Input&)> read) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The reading thread fills the result once, then sets `done`. Whatever
  // ends this task (the run's end, or the task's own cancellation), the
  // socket is closed and the thread joined before the frame goes.
  auto done = std::make_shared<common::Signal>();
  auto result = std::make_shared<common::Status>(common::Ok());
  struct Reading {
    std::shared_ptr<Input> in;
    std::thread thread;
    ~Reading() {
      in->close();
      if (thread.joinable()) thread.join();
    }
  } reading{in, std::thread([in, done, result, read = std::move(read)] {
              *result = read(*in);
              done->Set();
            })};

  auto reload = params.ReloadConf;
  size_t which = 0;
  bool cancelled = false;
  try {
    while (true) {
      if (reload != nullptr) {
        auto w = co_await (params.Context->Wait() || done->Wait() || reload->Receive());
        which = w.index();
        if (which == 2 && !std::get<2>(w)) reload = nullptr;  // no more settings will come
      } else {
        which = (co_await (params.Context->Wait() || done->Wait())).index();
      }
      if (which != 2) break;  // new path settings change nothing here
    }
  } catch (const std::exception&) {
    // The task itself was cancelled: end as a stopped run.
    cancelled = true;
  }
  if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
  // The reading thread may still report the end to the path: wait for it
  // without holding a thread of the pool.
  in->close();
  co_await done->Wait();
  if (cancelled || which == 0) co_return common::Fail(ErrTerminated);
  co_return *result;
}

}  // namespace velm::staticsources::mpegts
