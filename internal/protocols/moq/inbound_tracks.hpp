// The received media tracks of one broadcast, on their way into a path:
// what a publishing session of the server and a source share.
//
// Every object of a track arrives on a stream of its own, so subgroups
// overtake each other: each track has its own `Reorderer`, all on one
// `Orchestrator` that caps what they hold back together, and the write
// function of `ToStream` receives the subgroups in group order.
//
//   auto b = moq::ToStream(catalog, cell);
//   moq::InboundTracks tracks(this, b->Writes);   // warnings go to this log
//   ... from any stream task:
//   if (auto st = tracks.Push(i + 1, std::move(sg)); !st) ...   // the write's error
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/reorderer/reorderer.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/moq/to_stream.hpp"

namespace velm::protocols::moq {

class InboundTracks {
 public:
  // One track per write function, under the same key; the reorderers hold
  // back at most reorderer::DefaultMaxPendingSubGroups subgroups each and
  // reorderer::DefaultMaxPendingBytes together. `log` is not owned and
  // outlives the tracks.
  InboundTracks(logger::Writer* log, const std::unordered_map<uint64_t, TrackWriteFunc>& writes);
  InboundTracks(const InboundTracks&) = delete;
  InboundTracks& operator=(const InboundTracks&) = delete;

  [[nodiscard]] bool Has(uint64_t key) const { return tracks_.contains(key); }

  // Takes a subgroup of the track and writes those now ready, in group
  // order; returns the first error of the write function. Safe from
  // several tasks at once. The key must be one of Has.
  [[nodiscard]] common::Status Push(uint64_t key, subgroup::SubGroup sg);

 private:
  struct track {
    TrackWriteFunc write;
    reorderer::Reorderer reorderer;
  };

  reorderer::Orchestrator orchestrator_;
  std::unordered_map<uint64_t, std::unique_ptr<track>> tracks_;
};

// The payload bytes of a subgroup's objects, as received-byte counters
// count them.
[[nodiscard]] uint64_t PayloadBytes(const subgroup::SubGroup& sg);

}  // namespace velm::protocols::moq
