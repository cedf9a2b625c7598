// The timer of a clock-free engine, run on its owner's strand.
//
// An engine (the RTP receiver's and sender's reports, a protocol session's
// time-outs) is fed the time and says when it next needs it. Its driver
// holds a `DeadlineTask` on the owner's strand, which waits for that instant
// on the clock and calls the engine:
//
//   common::DeadlineTask reports(strand, clock);
//   reports.Start([&] { return engine.NextReport(); },              // nothing: no wait
//                 [&](common::SteadyTime now) { Send(engine.Report(now)); });
//   ... on the strand: engine.ProcessPacket(pkt, clock.Now()); reports.Reschedule();
//   reports.Close();
//
// `next` and `due` run on the strand, as must every call that changes the
// engine; after one that may have moved the engine's instant the owner calls
// `Reschedule` (on the strand). An instant that has already passed is due at
// once. `Close` ends the task and waits for it: once it returns `due` is
// neither running nor called again.
#pragma once

#include <functional>
#include <optional>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/sync.hpp"

namespace common {

class DeadlineTask {
 public:
  // The clock must outlive the task.
  DeadlineTask(Strand strand, Clock& clock);
  ~DeadlineTask();
  DeadlineTask(const DeadlineTask&) = delete;
  DeadlineTask& operator=(const DeadlineTask&) = delete;

  // Starts the task. Once.
  void Start(std::function<std::optional<SteadyTime>()> next, std::function<void(SteadyTime)> due);
  // Reads `next` again. On the strand; nothing before Start or after Close.
  void Reschedule();
  // Ends the task and waits for it: the blocking form for threads outside
  // the runtime's pool, and the form for tasks. Idempotent.
  void Close();
  Task<void> AsyncClose();

 private:
  Task<void> Run();
  void Arm();

  Clock& clock_;
  std::function<std::optional<SteadyTime>()> next_;
  std::function<void(SteadyTime)> due_;
  Timer timer_;
  bool started_ = false;
  Actor actor_;
};

}  // namespace common
