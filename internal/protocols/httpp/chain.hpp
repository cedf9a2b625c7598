// The wrapper chain of the HTTP server helper, for the servers that share
// it (HTTP/1.1 and HTTP/2 here, HTTP/3 in httpp3). Light: no Asio headers.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"

namespace velm::protocols::httpp::detail {

// Requests inside the wrapper chain, so that Close can wait for them.
struct Tracker {
  std::mutex mu;
  bool closed = false;  // guarded by mu
  common::WaitGroup running;
};

// The wrapper chain around the component's handler, outermost first:
// tracker, write time-out, exit on panic, logger, request filter, "Server"
// header, origin check.
[[nodiscard]] Handler Chain(Handler h, std::vector<std::string> allow_origins, logger::Writer* log,
                            std::chrono::nanoseconds write_timeout, std::shared_ptr<Tracker> tracker);

}  // namespace velm::protocols::httpp::detail
