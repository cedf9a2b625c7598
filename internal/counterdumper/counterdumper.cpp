/*
 * Keeps two counts that grow together under one mutex: a report empties the first, while the total
 * stays.
 */
#include "internal/counterdumper/counterdumper.hpp"

namespace velm::counterdumper {

void Dumper::Start() { ticker_.Start(Period, [this] { Report(); }); }

void Dumper::Stop() { ticker_.Stop(); }

common::Task<void> Dumper::AsyncStop() { return ticker_.AsyncStop(); }

void Dumper::Add(uint64_t value) {
  {
    std::lock_guard lock(mutex_);
    counter_ += value;
    abs_counter_ += value;
  }
  // Adding zero wakes nothing, so it can't start the task.
  if (value > 0) ticker_.Wake();
}

uint64_t Dumper::Get() const {
  std::lock_guard lock(mutex_);
  return abs_counter_;
}

void Dumper::Report() {
  uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = std::exchange(counter_, 0);
  }
  // Runs after the lock is released, so the handler may call Add itself.
  if (count > 0 && OnReport) OnReport(count);
}

}  // namespace velm::counterdumper
