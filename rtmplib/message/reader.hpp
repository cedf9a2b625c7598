// The reading engine of an RTMP connection's typed layer: it takes
// received bytes and gives records, applying what concerns reading (chunk
// size, abort, acknowledgement window). `ReadWriter` (read_writer.hpp) runs
// it over the connection's stream.
//
//   message::Reader r;
//   r.BCR = &counters.Reader;
//   r.Initialize();
//   auto st = r.Read(received);   // st->Consumed bytes used, maybe a record
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/rawmessage/reader.hpp"

namespace marvoth::message {

class Reader {
 public:
  // The received-byte count, for acknowledgements; set before Initialize.
  const bytecounter::Reader* BCR = nullptr;

  void Initialize();

  struct Step {
    size_t Consumed = 0;
    std::optional<Message> Msg;
    // An acknowledgement carrying this count is due.
    std::optional<uint32_t> AckNeeded;
  };

  // Consumes input until a record is complete, an acknowledgement falls due
  // or the input is used up. Errors: the chunk layer's, the dispatch's and
  // the records' (the message was consumed), and a received set-chunk-size
  // that the chunk layer refuses.
  [[nodiscard]] common::Result<Step> Read(common::ByteView in);

 private:
  rawmessage::Reader raw_;
};

}  // namespace marvoth::message
