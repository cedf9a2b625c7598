// One timer for the RTCP reports of every session of a server.
//
// Each format of a session has a sender (or receiver) whose reports are due
// at instants of its own. Instead of a timer and a task per format, the
// server keeps them all in one schedule ordered by instant and one task that
// waits for the earliest, calls the formats that are due and puts them back
// at their next instant. A reader then costs one small entry here.
//
//   class Format : public detail::ReportSource { ... NextReport, ReportDue ... };
//   scheduler.Add(&format);                   // any task
//   ... the format's next instant moved:  scheduler.Reschedule(&format);
//   co_await scheduler.Remove(&format);       // before the format goes away
//
// Every change runs on the scheduler's strand, where the calls of
// `NextReport` and `ReportDue` are made too, so once Remove has completed the
// source is neither called nor referred to again.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"

namespace rivelka::detail {

class ReportScheduler;

// What sends reports on a schedule.
class ReportSource {
 public:
  ReportSource() = default;
  virtual ~ReportSource();
  ReportSource(const ReportSource&) = delete;
  ReportSource& operator=(const ReportSource&) = delete;

  // When the next report is due; nothing: none is planned yet.
  [[nodiscard]] virtual std::optional<common::SteadyTime> NextReport() = 0;
  // Sends what is due at `now`; afterwards NextReport has moved past it (or
  // says nothing).
  virtual void ReportDue(common::SteadyTime now) = 0;

 private:
  friend class ReportScheduler;
  struct Entry;
  std::shared_ptr<Entry> entry_;
};

class ReportScheduler {
 public:
  // The clock must outlive the scheduler.
  ReportScheduler(common::Strand strand, common::Clock& clock);
  ~ReportScheduler();
  ReportScheduler(const ReportScheduler&) = delete;
  ReportScheduler& operator=(const ReportScheduler&) = delete;

  // Any task; once per source.
  void Add(ReportSource* src);
  // Any task: the source's next instant may have moved. Nothing once the
  // source was removed.
  void Reschedule(ReportSource* src);
  // Takes the source out; once it has returned the source is not called
  // again. A source that was never added is fine.
  common::Task<void> Remove(ReportSource* src);
  // Ends the task (every source should have been removed). Idempotent.
  void Close();
  common::Task<void> AsyncClose();

  // The sources scheduled (for tests). On the strand.
  [[nodiscard]] size_t Scheduled() const noexcept { return schedule_.size(); }
  [[nodiscard]] const common::Strand& GetStrand() const noexcept { return strand_; }

  using Schedule = std::multimap<common::SteadyTime, std::shared_ptr<ReportSource::Entry>>;

 private:
  // On the strand.
  void Place(const std::shared_ptr<ReportSource::Entry>& e);
  void Unplace(ReportSource::Entry& e);
  void Due(common::SteadyTime now);

  common::Strand strand_;
  Schedule schedule_;
  common::DeadlineTask task_;
};

struct ReportSource::Entry {
  std::atomic<ReportSource*> src{nullptr};                // null once removed
  std::optional<ReportScheduler::Schedule::iterator> at;  // where it is scheduled (strand)
};

}  // namespace rivelka::detail
