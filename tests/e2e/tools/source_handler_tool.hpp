// What the tools that run a static-source handler share: JSON lines on
// standard output, and the handler's run from start until standard input
// ends.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/conf/path.hpp"
#include "internal/staticsources/handler.hpp"

namespace e2e {

// Held while a line goes to standard output or standard error.
inline std::mutex out_mutex;

// One JSON line on standard output, whole even when threads print at once.
inline void Print(const nlohmann::json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

// Runs the handler of a path with configuration `conf` (its source is
// `conf->Source`) under `parent`, with the clients of `factories`, until
// standard input ends, then stops it. `tune` sets the handler's other
// settings (time-outs...) before it is initialized; `at_end`, when set, runs
// once input has ended, before the handler stops.
inline void RunHandlerUntilEndOfInput(common::Runtime& rt, const velm::staticsources::SourceFactories& factories,
                                      velm::staticsources::Parent& parent, std::shared_ptr<const velm::conf::Path> conf,
                                      const std::function<void(velm::staticsources::Handler&)>& tune,
                                      const std::function<void()>& at_end = {}) {
  velm::staticsources::Handler h;
  h.Conf = std::move(conf);
  h.Parent = &parent;
  h.Runtime = &rt;
  h.Factories = &factories;
  tune(h);
  h.Initialize();
  h.Start(false, "");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  if (at_end) at_end();
  boost::asio::co_spawn(rt.MakeStrand(), h.Stop("end of input"), boost::asio::use_future).get();
}

}  // namespace e2e
