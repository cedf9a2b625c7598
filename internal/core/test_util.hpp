// Helpers of the core's unit tests (included by *_test.cpp files only).
#pragma once

#include <memory>
#include <utility>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/g711.hpp"

namespace velm::core::test_util {

// The result of a task, run to its end on rt.
template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::RunBlocking(rt, std::move(task));
}

// A description of one audio media: G.711 mu-law, 8 kHz, mono (payload type 0).
inline std::shared_ptr<rivelka::description::Session> G711Desc() {
  auto f = std::make_shared<rivelka::format::G711>();
  f->PayloadTyp = 0;
  f->MULaw = true;
  f->SampleRate = 8000;
  f->ChannelCount = 1;
  auto m = std::make_shared<rivelka::description::Media>();
  m->Type = "audio";
  m->Formats.push_back(f);
  auto d = std::make_shared<rivelka::description::Session>();
  d->Medias.push_back(m);
  return d;
}

}  // namespace velm::core::test_util
