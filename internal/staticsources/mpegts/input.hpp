// What the sources fed by a sender's push (MPEG-TS, plain RTP) share: the
// socket they read, and a run that reads it on a thread of its own (the
// listeners block) while the run's task waits for the end.
//
//   auto in = mpegts::OpenInput(url, "unix+rtp", read_buffer_size);
//   if (!in) co_return common::Fail(in.error());
//   co_return co_await mpegts::RunReading(std::move(params), std::make_shared<mpegts::Input>(std::move(*in)),
//                                         [&](mpegts::Input& in) { return ReadPackets(in); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/url.hpp"
#include "internal/staticsources/mpegts/source.hpp"

namespace velm::staticsources::mpegts {

// The socket of a run, whichever kind: read on the reading thread, closed
// from the run's task.
struct Input {
  std::unique_ptr<common::Reader> reader;
  std::function<void(std::optional<common::SteadyTime>)> set_read_deadline;
  std::function<void()> close;
};

// Packet captures of the socket ("dumpPackets"): the file-name prefix for
// each kind of socket, empty for none.
struct Captures {
  std::string Unix;  // the client's stream of a Unix socket
  std::string UDP;   // the datagrams of a UDP socket
};

// The socket that `u` names: for the scheme `unix_scheme` a Unix socket
// listener on the file ("unix+x:///run/feed.sock" and "unix+x://feed.sock"
// both name a file); for any other scheme a UDP socket or multicast group
// ("?source=", "?interface="), with a receive buffer of
// `udp_read_buffer_size` bytes (0 keeps the system's default). Captured as
// `captures` says.
[[nodiscard]] common::Result<Input> OpenInput(const common::URL& u, std::string_view unix_scheme,
                                              uint64_t udp_read_buffer_size, const Captures& captures = {});

// Runs `read` on a thread of its own and waits until it returns (its
// result), or until params.Context is set or this task is cancelled
// (ErrTerminated). Newer path settings change nothing. Either way the input
// is closed and the reading thread ended before the task ends, so `read`
// may still report to the path while the run stops.
[[nodiscard]] common::Task<common::Status> RunReading(RunParams params, std::shared_ptr<Input> in,
                                                      std::function<common::Status(Input&)> read);

}  // namespace velm::staticsources::mpegts
