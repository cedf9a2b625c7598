// Puts the subgroups of a received track back into group order.
//
// Every object of a media track arrives on a unidirectional stream of its
// own, one group each, so objects overtake each other and a group can go
// missing. A `Reorderer` serves one track: it hands on the subgroups that
// continue the track's run of groups, holds back those that arrive ahead of
// a gap, and gives the gap up when too much is held back (more than
// MaxPendingSubGroups subgroups of the track, or more bytes than the
// orchestrator allows). An `Orchestrator` serves all tracks of one
// publishing session or source and caps the payload bytes that all its
// reorderers hold back together. A subgroup that arrives after its group
// was handed on or given up is dropped ("skipping out-of-order subgroup").
//
//   reorderer::Orchestrator o;
//   o.Parent = this;                         // the owner's log: warnings carry its prefix
//   o.Initialize();
//   reorderer::Reorderer r;                  // one per track
//   r.Parent = &o;
//   r.Initialize();
//   ... on each subgroup received, from any task:
//   if (auto st = r.PushAndDeliver(std::move(sg), write); !st) ...   // write: the track's write function
//
// `PushAndDeliver` hands the subgroups that became ready to the write
// function in order, under a delivery lock of the track, so that concurrent
// pushes of one track deliver their groups strictly in order. `Push` returns
// them to a caller that hands them on itself (lists returned to two
// concurrent calls are not ordered against each other).
//
// Locks: the delivery lock, then the reorderer's, then the orchestrator's;
// never the other way. Warnings are logged under the reorderer's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"

namespace velm::protocols::moq::reorderer {

inline constexpr int64_t DefaultMaxPendingBytes = 104857600;
inline constexpr int DefaultMaxPendingSubGroups = 50;

class Orchestrator {
 public:
  // Receives the warnings of every reorderer; not owned, outlives them.
  logger::Writer* Parent = nullptr;
  // Payload bytes that the reorderers may hold back together; 0 becomes
  // DefaultMaxPendingBytes at Initialize.
  int64_t MaxPendingBytes = 0;

  void Initialize();

  // Adds n held-back bytes; true while the total stays within the limit.
  bool AddPendingBytes(int64_t n);
  void RemovePendingBytes(int64_t n);
  [[nodiscard]] int64_t PendingBytes() const;

 private:
  mutable std::mutex mu_;
  int64_t pending_bytes_ = 0;
};

// Hands one ready subgroup on; the first error stops the delivery.
using DeliverFunc = std::function<common::Status(const subgroup::SubGroup& sg)>;

class Reorderer {
 public:
  // Byte accounting and logging; shared, not owned.
  Orchestrator* Parent = nullptr;
  // Subgroups of this track held back before a gap is given up; 0 becomes
  // DefaultMaxPendingSubGroups at Initialize.
  int MaxPendingSubGroups = 0;

  void Initialize();

  // Takes a subgroup of the track and returns those now ready, in the order
  // in which they must be handed on (possibly none). Never fails.
  [[nodiscard]] std::vector<subgroup::SubGroup> Push(subgroup::SubGroup sg);

  // Push, then hand each ready subgroup to `deliver` in order, all under the
  // track's delivery lock; returns the first error of `deliver` (the
  // subgroups after it are dropped).
  [[nodiscard]] common::Status PushAndDeliver(subgroup::SubGroup sg, const DeliverFunc& deliver);

  // Subgroups held back now.
  [[nodiscard]] size_t Pending() const;

 private:
  // Hands on the pending groups after the current one up to `limit`, gives
  // up the missing ones, then whatever follows `limit` without a gap.
  std::vector<subgroup::SubGroup> FlushUpTo(uint64_t limit);
  void Warn(std::string_view message) const;

  std::mutex deliver_mu_;
  mutable std::mutex mu_;  // over the fields below, for the whole of Push
  bool initialized_ = false;
  uint64_t cur_group_id_ = 0;                       // the last group handed on or given up
  std::map<uint64_t, subgroup::SubGroup> pending_;  // every key above cur_group_id_
};

}  // namespace velm::protocols::moq::reorderer
