/*
 * Restores group order in two stages. Push decides under mu_ whether a subgroup is dropped, handed
 * on at once or stored in pending_, and FlushUpTo empties a run of pending_ and moves the current
 * group forward. Each stored payload is counted in the Orchestrator shared between tracks and
 * subtracted when it leaves the map. PushAndDeliver wraps Push in a second lock that also covers
 * the callbacks.
 */
#include "internal/protocols/moq/reorderer/reorderer.hpp"

namespace velm::protocols::moq::reorderer {

namespace {

// The bytes a subgroup holds back: the payloads of its objects.
int64_t SizeOf(const subgroup::SubGroup& sg) {
  int64_t n = 0;
  for (const auto& o : sg.Objects) n += static_cast<int64_t>(o.Payload.size());
  return n;
}

}  // namespace

void Orchestrator::Initialize() {
  if (MaxPendingBytes == 0) MaxPendingBytes = DefaultMaxPendingBytes;
}

bool Orchestrator::AddPendingBytes(int64_t n) {
  std::lock_guard lock(mu_);
  // Counted even when the limit is passed: Push stores the subgroup either way, and FlushUpTo
  // subtracts the same size later.
  pending_bytes_ += n;
  return pending_bytes_ <= MaxPendingBytes;
}

void Orchestrator::RemovePendingBytes(int64_t n) {
  std::lock_guard lock(mu_);
  pending_bytes_ -= n;
}

int64_t Orchestrator::PendingBytes() const {
  std::lock_guard lock(mu_);
  return pending_bytes_;
}

void Reorderer::Initialize() {
  if (MaxPendingSubGroups == 0) MaxPendingSubGroups = DefaultMaxPendingSubGroups;
}

std::vector<subgroup::SubGroup> Reorderer::Push(subgroup::SubGroup sg) {
  std::lock_guard lock(mu_);
  const uint64_t group = sg.Header.GroupID;
  std::vector<subgroup::SubGroup> ready;

  if (!initialized_) {
    initialized_ = true;
    cur_group_id_ = group;
    ready.push_back(std::move(sg));
    return ready;
  }
  if (group <= cur_group_id_) {
    Warn("skipping out-of-order subgroup");
    return ready;
  }
  // With groups pending, the next group has to go through the map instead, so that FlushUpTo also
  // releases those that follow it.
  if (group == cur_group_id_ + 1 && pending_.empty()) {
    cur_group_id_ = group;
    ready.push_back(std::move(sg));
    return ready;
  }

  // A repeated group replaces the stored one, so the old size is subtracted first. Parent must be
  // set by now, unlike in Warn, which accepts null.
  if (auto it = pending_.find(group); it != pending_.end()) Parent->RemovePendingBytes(SizeOf(it->second));
  const bool within_bytes = Parent->AddPendingBytes(SizeOf(sg));
  pending_.insert_or_assign(group, std::move(sg));

  // Every group between the current one and this one is here.
  const auto up_to = static_cast<uint64_t>(std::distance(pending_.begin(), pending_.upper_bound(group)));
  // Keys are unique and above the current group, so equal counts mean no gap. With 8 current and
  // 10 pending, pushing 9 gives 1 == 9 - 8 and flushes; pushing 10 earlier gave 1 against 2 and
  // was held.
  if (up_to == group - cur_group_id_) return FlushUpTo(group);
  if (pending_.size() > static_cast<size_t>(MaxPendingSubGroups)) {
    Warn("too many reordered subgroups, flushing");
    return FlushUpTo(group);
  }
  if (!within_bytes) {
    Warn("too many reordered bytes, flushing");
    return FlushUpTo(group);
  }
  return ready;
}

std::vector<subgroup::SubGroup> Reorderer::FlushUpTo(uint64_t limit) {
  std::vector<subgroup::SubGroup> ready;
  // Every pending key is above the current group, so the range runs from
  // the first key to `limit`; the groups missing in it are given up.
  auto it = pending_.begin();
  while (it != pending_.end() && it->first <= limit) {
    Parent->RemovePendingBytes(SizeOf(it->second));
    ready.push_back(std::move(it->second));
    it = pending_.erase(it);
  }
  // Missing groups up to the limit now count as passed, so Push drops them if they arrive later.
  cur_group_id_ = limit;
  for (it = pending_.find(cur_group_id_ + 1); it != pending_.end(); it = pending_.find(cur_group_id_ + 1)) {
    Parent->RemovePendingBytes(SizeOf(it->second));
    ready.push_back(std::move(it->second));
    pending_.erase(it);
    ++cur_group_id_;
  }
  return ready;
}

common::Status Reorderer::PushAndDeliver(subgroup::SubGroup sg, const DeliverFunc& deliver) {
  std::lock_guard lock(deliver_mu_);
  // Push has released mu_ before the first callback runs, but deliver_mu_ stays held and is not
  // recursive: deliver must not call PushAndDeliver on the same track.
  for (const auto& ready : Push(std::move(sg))) COMMON_RETURN_IF_ERROR(deliver(ready));
  return common::Ok();
}

size_t Reorderer::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Reorderer::Warn(std::string_view message) const {
  if (Parent != nullptr && Parent->Parent != nullptr) Parent->Parent->Log(logger::Level::Warn, "%s", message);
}

}  // namespace velm::protocols::moq::reorderer
