/*
 * Wraps each object in a one-object subgroup and hands it to the connection as a single write. The
 * outcome of that write drives the track's state: success advances the group, a full queue starts
 * dropping, and other errors go to the caller.
 */
#include "internal/protocols/moq/track_sender.hpp"

#include <utility>

#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/quic/conn.hpp"

namespace velm::protocols::moq {

void DropCounter::Add() {
  uint64_t n = 0;
  {
    std::lock_guard lock(mu_);
    ++dropped_;
    const auto now = (Clock != nullptr ? *Clock : common::SteadyClock()).Now();
    // An early return keeps the count for the next warning: drops at 0, 0, 999 and 1000 ms warn
    // with 1, then 3.
    if (last_warning_ && now - *last_warning_ < std::chrono::seconds(1)) return;
    last_warning_ = now;
    n = std::exchange(dropped_, 0);
  }
  if (Log != nullptr) {
    Log->Log(logger::Level::Warn, "connection is out of stream credit, %d %s dropped", n,
             n == 1 ? "object" : "objects");
  }
}

common::Status TrackSender::Write(Conn& conn, ObjectPayload payload, int64_t pts, bool random_access) {
  if (Dropping) {
    if (!random_access) {
      if (Drops != nullptr) Drops->Add();
      return common::Ok();
    }
    Dropping = false;
  }
  // Sizes are summed now because the payload is moved into the subgroup below.
  uint64_t n = 0;
  for (const auto& p : payload) n += p.size();
  subgroup::Header h;
  h.HasProperties = true;
  h.IsFirstObject = true;
  h.TrackAlias = Alias;
  h.GroupID = NextGroup;
  const auto parts = subgroup::Gather(h, {property::Timestamp{pts}}, std::move(payload)).Parts();
  if (auto st = conn.WriteUniStream(parts); !st) {
    if (!st.error().Is(quic::ErrSendQueueFull)) return st;
    Dropping = true;
    if (Drops != nullptr) Drops->Add();
    return common::Ok();
  }
  ++NextGroup;
  if (SentBytes != nullptr) SentBytes->fetch_add(n, std::memory_order_relaxed);
  return common::Ok();
}

}  // namespace velm::protocols::moq
