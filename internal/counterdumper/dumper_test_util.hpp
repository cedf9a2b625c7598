// The fixture of the dumpers' tests: a manual clock, a runtime and the
// reports collected for the test thread to wait on.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::counterdumper {

template <typename Report>
class DumperTest : public ::testing::Test {
 protected:
  // Moves the clock one period on once the dumper waits for it, and tells
  // whether the dumper's timer fired.
  template <typename Dumper>
  size_t Tick(const Dumper& d) {
    if (clock.AwaitArmed(1) != 1) return 0;
    return clock.Advance(d.Period);
  }

  common::ManualClock clock;
  common::Runtime rt{2};
  common::testing::Collected<Report> reports;
};

}  // namespace velm::counterdumper
