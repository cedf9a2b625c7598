// The SRT source: a path pulled from another SRT listener (an encoder,
// another server, the VPS edge) as MPEG-TS.
//
//   factories[staticsources::Kind::SRT] = srt::Factory(runtime);
//
// A run dials the URL's host as an SRT caller with the options of its query
// ("srt://host:9000?streamid=read:cam&latency=500"), reads MPEG-TS on a
// thread of its own (the MPEG-TS reader pulls with blocking reads), offers
// the medias to the path with NTP times replaced, and writes units until a
// read fails. Decode errors are counted and logged at most once a second.
// While connected, `Info` reports the listener's address and the
// connection's statistics.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>

#include "common/runtime.hpp"
#include "internal/defs/api_sources.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::protocols::srt {
class Conn;
}

namespace velm::staticsources::srt {

class Source final : public staticsources::Source {
 public:
  Source(const staticsources::SourceParams& p, common::Runtime& runtime);
  ~Source() override;

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"srtSource", ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override;
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  // Lines go to the handler behind "[SRT source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return parent_.Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  common::Error runReader(protocols::srt::Conn& conn);

  staticsources::Handler& parent_;
  common::Runtime& runtime_;
  std::chrono::steady_clock::duration read_timeout_;
  mutable std::shared_mutex mutex_;
  std::shared_ptr<protocols::srt::Conn> conn_;  // while connected
};

[[nodiscard]] staticsources::SourceFactory Factory(common::Runtime& runtime);

}  // namespace velm::staticsources::srt
