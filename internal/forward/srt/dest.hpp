// The SRT forward destination: pushes a path's stream as MPEG-TS to an SRT
// listener (forward entries "srt://host:port?streamid=...").
//
//   srt::Lingering lingering(runtime);            // one per process
//   srt::Register(factories, lingering);
//   ...
//   lingering.CloseAll();                         // at shutdown, before libsrt goes
//
// Each run dials with the options of the URL's query, the payload size
// forced to whole MPEG-TS packets of one UDP datagram, and writes the
// stream until a write or the stream fails, or the run is stopped. After a
// stop, a connection with a latency of 3 s or more stays open for that
// latency plus 1 s (at most 120 s), so that the listener still gets what is
// in flight; a new dial to the same address and stream id ends it first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/forward/manager.hpp"
#include "internal/protocols/srt/config.hpp"

namespace velm::stream {
class Reader;
}
namespace velm::protocols::srt {
class Conn;
}

namespace velm::forward::srt {

// How long a stopped connection stays open: 0 below a latency of 3 s,
// otherwise the largest latency plus 1 s, at most 120 s.
[[nodiscard]] std::chrono::milliseconds lingerTime(const protocols::srt::Config& c);

// The connections that outlive their destinations, by address and stream
// id. Any thread.
class Lingering {
 public:
  explicit Lingering(common::Runtime& runtime, common::Clock& clock = common::SteadyClock());
  ~Lingering();
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;

  // Keeps `conn` open under `key` for `d`, ending the one there before.
  void Linger(const std::string& key, std::shared_ptr<protocols::srt::Conn> conn, std::chrono::nanoseconds d);
  // Closes the connection lingering under `key`, if any.
  void EndLingerOf(const std::string& key);
  // Closes every lingering connection and waits for their timers.
  void CloseAll();
  [[nodiscard]] size_t Count() const;

 private:
  struct Entry {
    std::shared_ptr<protocols::srt::Conn> conn;
    std::shared_ptr<common::Signal> cancel;
  };
  common::Runtime& runtime_;
  common::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  common::WaitGroup timers_;
};

class Dest final : public forward::Dest, public logger::Writer {
 public:
  std::shared_ptr<stream::Stream> Stream;
  std::string URL;  // the resolved destination
  std::chrono::nanoseconds WriteTimeout{};
  int UDPMaxPayloadSize = 0;
  logger::Writer* Parent = nullptr;
  Lingering* Linger = nullptr;

  [[nodiscard]] defs::ForwardDestInfo Info() const override;
  common::Task<common::Error> Run() override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

 private:
  mutable std::shared_mutex mutex_;
  std::string address_;
  std::shared_ptr<protocols::srt::Conn> conn_;
  stream::Reader* reader_ = nullptr;
};

// Registers the destination for the type "srt".
void Register(DestFactories& factories, Lingering& lingering);

}  // namespace velm::forward::srt
