/*
 * Gives each write function a heap-allocated track whose reorderer points back at the one shared
 * orchestrator, then routes pushed subgroups by key. The map is filled only in the constructor, so
 * a push just looks its track up.
 */
#include "internal/protocols/moq/inbound_tracks.hpp"

#include <utility>

namespace velm::protocols::moq {

InboundTracks::InboundTracks(logger::Writer* log, const std::unordered_map<uint64_t, TrackWriteFunc>& writes) {
  orchestrator_.Parent = log;
  orchestrator_.MaxPendingBytes = reorderer::DefaultMaxPendingBytes;
  orchestrator_.Initialize();
  for (const auto& [key, write] : writes) {
    auto t = std::make_unique<track>();
    t->write = write;
    t->reorderer.Parent = &orchestrator_;
    t->reorderer.MaxPendingSubGroups = reorderer::DefaultMaxPendingSubGroups;
    t->reorderer.Initialize();
    tracks_.emplace(key, std::move(t));
  }
}

common::Status InboundTracks::Push(uint64_t key, subgroup::SubGroup sg) {
  // An unknown key makes at() throw std::out_of_range rather than return an error status.
  track& t = *tracks_.at(key);
  return t.reorderer.PushAndDeliver(std::move(sg), t.write);
}

uint64_t PayloadBytes(const subgroup::SubGroup& sg) {
  uint64_t n = 0;
  for (const auto& o : sg.Objects) n += o.Payload.size();
  return n;
}

}  // namespace velm::protocols::moq
