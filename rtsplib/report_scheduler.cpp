/*
 * Calls report sources when they fall due, from a schedule ordered by time whose earliest instant
 * drives one timer task. Add, Reschedule and Remove do their schedule work on the strand. Source
 * and schedule share an Entry, whose atomic pointer turns null once the source is removed or
 * destroyed.
 */
#include "rtsplib/report_scheduler_driver.hpp"

#include <vector>

namespace rivelka::detail {

namespace asio = common::asio;

ReportSource::~ReportSource() {
  // A source that was not removed is at least never called again.
  if (entry_) entry_->src.store(nullptr, std::memory_order_release);
}

ReportScheduler::ReportScheduler(common::Strand strand, common::Clock& clock)
    : strand_(std::move(strand)), task_(strand_, clock) {
  task_.Start(
      [this]() -> std::optional<common::SteadyTime> {
        if (schedule_.empty()) return std::nullopt;
        return schedule_.begin()->first;
      },
      [this](common::SteadyTime now) { Due(now); });
}

ReportScheduler::~ReportScheduler() { Close(); }

void ReportScheduler::Add(ReportSource* src) {
  auto e = std::make_shared<ReportSource::Entry>();
  e->src.store(src, std::memory_order_relaxed);
  src->entry_ = e;
  asio::post(strand_, [this, e = std::move(e)] {
    Place(e);
    task_.Reschedule();
  });
}

void ReportScheduler::Reschedule(ReportSource* src) {
  if (!src->entry_) return;
  asio::post(strand_, [this, e = src->entry_] {
    // The source may have gone between the post and this run.
    if (e->src.load(std::memory_order_acquire) == nullptr) return;
    // The old slot must go first: Place overwrites `at`, and the source would then stand in the
    // schedule twice.
    Unplace(*e);
    Place(e);
    task_.Reschedule();
  });
}

common::Task<void> ReportScheduler::Remove(ReportSource* src) {
  auto e = src->entry_;
  if (!e) co_return;
  auto out = [this, e]() -> common::Task<void> {
    e->src.store(nullptr, std::memory_order_release);
    Unplace(*e);
    co_return;
  };
  // The caller resumes only after the strand has cleared the pointer and the slot.
  co_await asio::co_spawn(strand_, std::move(out), asio::use_awaitable);
}

void ReportScheduler::Close() { task_.Close(); }

common::Task<void> ReportScheduler::AsyncClose() { co_await task_.AsyncClose(); }

void ReportScheduler::Place(const std::shared_ptr<ReportSource::Entry>& e) {
  ReportSource* src = e->src.load(std::memory_order_acquire);
  if (src == nullptr) return;
  // A source with no next instant stays out of the schedule until it is rescheduled.
  if (const auto next = src->NextReport()) e->at = schedule_.emplace(*next, e);
}

void ReportScheduler::Unplace(ReportSource::Entry& e) {
  if (!e.at) return;
  schedule_.erase(*e.at);
  e.at.reset();
}

void ReportScheduler::Due(common::SteadyTime now) {
  // Take out everything due first: a source put back at an instant that has
  // already passed waits for the next turn instead of running twice.
  std::vector<std::shared_ptr<ReportSource::Entry>> due;
  while (!schedule_.empty() && schedule_.begin()->first <= now) {
    auto e = std::move(schedule_.begin()->second);
    schedule_.erase(schedule_.begin());
    // The erase has just invalidated this iterator; left set, a later Unplace would erase through
    // it.
    e->at.reset();
    due.push_back(std::move(e));
  }
  for (const auto& e : due) {
    if (ReportSource* src = e->src.load(std::memory_order_acquire)) src->ReportDue(now);
    // Placed after the report, so that NextReport can answer the following instant.
    Place(e);
  }
}

}  // namespace rivelka::detail
