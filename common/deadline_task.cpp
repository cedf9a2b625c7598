#include "common/deadline_task.hpp"

namespace common {

DeadlineTask::DeadlineTask(Strand strand, Clock& clock) : clock_(clock), timer_(strand, clock), actor_(strand) {}

DeadlineTask::~DeadlineTask() {
  // An owner that forgot Close: end the task here (off the pool).
  if (started_ && !actor_.Cancelled()) actor_.Close();
}

void DeadlineTask::Start(std::function<std::optional<SteadyTime>()> next, std::function<void(SteadyTime)> due) {
  next_ = std::move(next);
  due_ = std::move(due);
  started_ = true;
  actor_.Spawn([this]() -> Task<> { co_await Run(); });
}

void DeadlineTask::Arm() {
  if (const auto at = next_()) {
    timer_.ResetAt(*at);
  } else {
    timer_.Stop();
  }
}

void DeadlineTask::Reschedule() {
  if (started_ && !actor_.Cancelled()) Arm();
}

void DeadlineTask::Close() { actor_.Close(); }

Task<void> DeadlineTask::AsyncClose() { co_await actor_.AsyncClose(); }

Task<void> DeadlineTask::Run() {
  while (true) {
    Arm();
    co_await timer_.Wait();  // ends with the stop request
    due_(clock_.Now());
  }
}

}  // namespace common
