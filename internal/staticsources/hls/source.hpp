// The HLS source: pulls a remote HLS stream (a path whose `source` begins
// with "http://" or "https://") into the path.
//
//   staticsources::SourceFactories clients;
//   staticsources::hls::Register(clients, runtime);
//
// Each run starts from nothing: a new HLS client with an HTTP client of its
// own (connections, cookies), every request bounded by `ReadTimeout`, HTTPS
// pinned to the path's "sourceFingerprint" when it is set, and captures of
// every connection with "dumpPackets" ("hls_source_conn" or
// "hlss_source_conn"). Once the client knows its tracks, the path gets their
// medias (the units keep their absolute times) and every unit the client
// delivers. A run ends with the client's error ("bad status code: 404",
// "end of stream", ...), after which the handler starts another, or with
// the handler's stop; either way the path hears that the stream is gone.
// Decode errors do not end a run: they are logged at most once a second.
// Logged URLs never show a password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::staticsources::hls {

class Source final : public staticsources::Source {
 public:
  // Set by the factory before Run.
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{};
  Handler* Parent = nullptr;            // not owned
  common::Runtime* Runtime = nullptr;   // runs the client and the decode-error reports; not owned

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"hlsSource", ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override { return {}; }
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  // Lines go to the handler behind "[HLS source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;
};

// The capture prefix of a source URL: "hlss_source_conn" for "https",
// "hls_source_conn" otherwise.
[[nodiscard]] std::string CapturePrefix(std::string_view url);

// Registers the source for the HLS kind ("http://", "https://").
void Register(SourceFactories& factories, common::Runtime& runtime);

}  // namespace velm::staticsources::hls
