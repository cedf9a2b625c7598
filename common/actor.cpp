#include "common/actor.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/multiple_exceptions.hpp>

namespace common {
namespace {

std::mutex failure_mutex;
std::function<void(std::string_view)> failure_handler;

// Waits combined with `a || b` fail together when none succeeds (all of them
// do when the task is cancelled), and Asio throws them as one
// multiple_exceptions around the first failure: that one tells what happened.
std::exception_ptr FirstFailure(std::exception_ptr e) {
  while (true) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& all) {
      if (!all.first_exception()) return e;
      e = all.first_exception();
    } catch (...) {
      return e;
    }
  }
}

}  // namespace

void SetTaskFailureHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(failure_mutex);
  failure_handler = std::move(handler);
}

namespace actordetail {

void ReportTaskFailure(std::exception_ptr e) {
  if (!e) return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(FirstFailure(e));
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;  // the task was cancelled
    what = err.what();
  } catch (const std::exception& err) {
    what = err.what();
  } catch (...) {
  }
  std::lock_guard lock(failure_mutex);
  if (failure_handler) {
    failure_handler(what);
    return;
  }
  std::fprintf(stderr, "task failed: %s\n", what.c_str());
  std::abort();
}

}  // namespace actordetail

void Actor::Cancel() {
  if (state_->cancelled_flag.exchange(true, std::memory_order_acq_rel)) return;
  asio::dispatch(state_->strand, [state = state_] {
    state->cancelled = true;
    for (auto& [id, task] : state->running) {
      if (!task.ended) task.signal.emit(asio::cancellation_type::terminal);
    }
  });
}

}  // namespace common
