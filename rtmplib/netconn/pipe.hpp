// Two connected in-memory streams, for tests: what one end writes, the
// other reads. Closing an end makes the other read the end of the stream.
//
//   auto [a, b] = netconn::MakePipe(io.get_executor());
//   co_await a->WriteAll(...);  co_await b->ReadSome(buf);
#pragma once

#include <memory>
#include <utility>

#include "rtmplib/netconn/stream.hpp"

namespace marvoth::netconn {

// Both ends report `ex` as their executor.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MakePipe(boost::asio::any_io_executor ex);

}  // namespace marvoth::netconn
