// Sending the objects of one track from a stream reader's callback, which
// must never wait: what a reading session of the server and a forward
// destination share.
//
// Every object goes out as a subgroup of its own (group ids counting from
// 0 per track, object id 0, one Timestamp property with the PTS, closed by
// an end-of-group status) on a unidirectional stream of its own, written
// whole with Conn::WriteUniStream. When the peer gives no more stream
// credit and the transport's queue of such writes is full, objects are
// dropped (video until its next key frame; every audio object is one) and
// counted by the connection's `DropCounter`, which warns at most once a
// second. A dropped object takes no group id.
//
//   moq::DropCounter drops;
//   drops.Log = this;
//   moq::TrackSender t;                      // one per track, used by one reader
//   t.Alias = i + 1;
//   t.Drops = &drops;
//   t.SentBytes = &outbound_bytes;           // payload bytes, headers not counted
//   setup(reader, [&t, conn](moq::ObjectPayload p, int64_t pts, bool random_access) {
//     return t.Write(*conn, std::move(p), pts, random_access);
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/moq/from_stream.hpp"

namespace velm::protocols::moq {

class Conn;

// Objects dropped on one connection for lack of stream credit.
class DropCounter {
 public:
  // Receives "connection is out of stream credit, %d objects dropped" at
  // warning level, at most once a second; not owned.
  logger::Writer* Log = nullptr;
  // The steady clock when null.
  common::Clock* Clock = nullptr;

  // Counts one dropped object; safe from any thread.
  void Add();

 private:
  std::mutex mu_;
  uint64_t dropped_ = 0;
  std::optional<common::SteadyTime> last_warning_;
};

// The sending state of one track; used by one reader's callbacks, one at a
// time, so it needs no lock.
struct TrackSender {
  uint64_t Alias = 0;
  // The group id of the next object sent.
  uint64_t NextGroup = 0;
  // Objects are dropped until a key frame (set once one was dropped).
  bool Dropping = false;
  DropCounter* Drops = nullptr;                // not owned
  std::atomic<uint64_t>* SentBytes = nullptr;  // payload bytes sent; may be null

  // Sends one object, or drops it (see the banner): fails only when the
  // connection ended, with the transport's error.
  common::Status Write(Conn& conn, ObjectPayload payload, int64_t pts, bool random_access);
};

}  // namespace velm::protocols::moq
