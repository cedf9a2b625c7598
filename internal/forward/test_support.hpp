// Helpers of the forward tests (included by *_test.cpp files only).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/h264.hpp"

namespace velm::forward::testing {

// An initialized stream of one H.264 video medium (payload type 96,
// packetization mode 1) that logs to `log`; null, with the test failed,
// when it cannot be initialized. The caller closes it.
inline std::shared_ptr<stream::Stream> H264Stream(common::Runtime& rt, logger::Writer& log) {
  auto f = std::make_shared<rivelka::format::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  auto s = std::make_shared<stream::Stream>();
  s->OrigDesc = stream::testing::Desc({{"video", f}});
  s->WriteQueueSize = 512;
  s->RTPMaxPayloadSize = 1450;
  s->Parent = &log;
  s->Runtime = &rt;
  if (auto st = s->Initialize(); !st) {
    ADD_FAILURE() << "stream: " << st.error().Message();
    return nullptr;
  }
  return s;
}

}  // namespace velm::forward::testing
