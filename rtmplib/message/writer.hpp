// The writing engine of an RTMP connection's typed layer: it turns records
// into chunks under its lock and applies what concerns writing (chunk size,
// acknowledgement window). `ReadWriter` (read_writer.hpp) sends its output
// over the connection's stream.
//
//   message::Writer w;
//   w.BCW = &counters.Writer;
//   w.Initialize();
//   if (auto ok = w.Write(message::SetChunkSize{65536}); !ok) ...
//   auto out = w.TakeOutput();   // the chunks, for one gathered write
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "rtmplib/bytecounter/bytecounter.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace marvoth::message {

class Writer {
 public:
  const bytecounter::Writer* BCW = nullptr;
  bool CheckAcknowledge = false;

  void Initialize();

  // Queues the record's chunks; then a SetWindowAckSize or SetChunkSize
  // applies to the writing direction (the set-chunk-size itself still goes
  // out in chunks of the old size). Errors: the record's encoder's, and the
  // chunk writer's. Any task.
  [[nodiscard]] common::Status Write(const Message& m);
  // Queues a message prepared for several connections (by reference).
  // Only audio, video and data messages: nothing here applies to them.
  [[nodiscard]] common::Status Write(std::shared_ptr<const rawmessage::Prepared> p);
  void SetAcknowledgeValue(uint32_t v) { raw_.SetAcknowledgeValue(v); }
  // The queued output, for the connection's gathered write.
  rawmessage::Output TakeOutput() { return raw_.TakeOutput(); }
  void TakeOutput(rawmessage::Output& into) { raw_.TakeOutput(into); }

 private:
  std::mutex mutex_;
  rawmessage::Writer raw_;
};

}  // namespace marvoth::message
