// Helpers of the library's unit tests (included by *_test.cpp files only).
#pragma once

#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/asio.hpp"

namespace marvoth::testing {

// Runs the tasks on one thread until all have ended; an exception of a task
// is rethrown.
inline void RunTasks(boost::asio::io_context& io, std::vector<std::function<common::Task<void>()>> tasks) {
  std::exception_ptr failure;
  for (auto& t : tasks) {
    boost::asio::co_spawn(io, t(), [&failure](std::exception_ptr e) {
      if (e && !failure) failure = e;
    });
  }
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A random source that hands out the bytes of a fixed pattern.
struct PatternRandom {
  uint8_t next = 1;
  common::Status operator()(std::span<uint8_t> out) {
    for (auto& b : out) b = next++ * 31 + 7;
    return common::Ok();
  }
};

// x264's AVC configuration record (hex) for the parameter sets of the
// readers' and writers' fixtures.
inline constexpr std::string_view avcC =
    "0142c00affe100176742c00ad90426c044000003000400000300c83c48992001000568cb83cb20";

}  // namespace marvoth::testing
