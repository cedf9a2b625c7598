/*
 * Runs one deadline task with two callbacks: the first asks the receiver when feedback is next
 * due, the second collects it and passes each compound to WriteRTCP.
 */
#include "webrtclib/rtp/feedback_driver.hpp"

namespace webrtclib::rtp {

FeedbackDriver::FeedbackDriver(MediaReceiver& receiver, common::Strand strand, common::Clock& clock)
    : receiver_(receiver), task_(std::move(strand), clock) {}

void FeedbackDriver::Start() {
  started_ = true;
  task_.Start(
      [this] {
        armed_ = receiver_.NextFeedback();
        return armed_;
      },
      [this](common::SteadyTime now) {
        if (!WriteRTCP) return;
        for (const auto& compound : GroupCompounds(receiver_.Feedback(now))) WriteRTCP(compound);
      });
}

void FeedbackDriver::Poke() {
  if (!started_) return;
  const auto next = receiver_.NextFeedback();
  // armed_ is the deadline last given to the task, so packets that bring no earlier one leave it
  // alone.
  if (next && (!armed_ || *next < *armed_)) task_.Reschedule();
}

void FeedbackDriver::Close() { task_.Close(); }

common::Task<void> FeedbackDriver::AsyncClose() { co_await task_.AsyncClose(); }

}  // namespace webrtclib::rtp
