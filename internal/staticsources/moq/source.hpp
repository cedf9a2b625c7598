// The Media over QUIC source: pulls a broadcast from another relay into a
// path whose `source` begins with "moqt://".
//
//   staticsources::SourceFactories clients;
//   staticsources::moq::Register(clients, runtime);
//
// Each run starts from nothing: a client of its own, natively or over
// WebTransport by the path's "moqTransport", pinned to "sourceFingerprint"
// when set, with the URL's user and password as the authorization of every
// subscription. It subscribes to "catalog" and takes the first catalog
// object (later ones are counted and set aside), describes the path from
// it (NTP times replaced unless "useAbsoluteTimestamp"), then subscribes to
// every track and writes its objects into the path in group order. A run
// ends with the client's first asynchronous error (the relay closing the
// connection, a subgroup that does not parse, a write that fails), after
// which the handler starts another; new path settings change nothing in a
// running source. No time-out of its own: a relay that goes silent is
// noticed by the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "internal/staticsources/handler.hpp"

namespace velm::protocols::moq {
class Client;
}

namespace velm::staticsources::moq {

class Source final : public staticsources::Source {
 public:
  // Set by the factory before Run.
  std::chrono::nanoseconds ReadTimeout{};  // not applied
  Handler* Parent = nullptr;               // not owned
  common::Runtime* Runtime = nullptr;      // runs the connection; not owned

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"moqSource", ""}; }
  // While connected: the relay's address, the transport and the payload
  // bytes received in this run (the catalog's included); otherwise empty.
  [[nodiscard]] defs::StaticSourceInfo Info() const override;
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  // Lines go to the handler behind "[MoQ source] ".
  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;

 private:
  // What one run shares with the client's callbacks.
  struct runState;

  // The run from the connected client on: ends with the error that ends
  // the run (the client stays open).
  common::Task<common::Error> runConnected(protocols::moq::Client& client, const defs::StaticSourceRunParams& params,
                                           runState& rs);

  mutable std::shared_mutex mutex_;
  // The connection's address and transport, while connected.
  std::optional<defs::APIStaticSourceTypeSpecificMoQ> info_;
  std::atomic<uint64_t> inbound_bytes_{0};
};

// Registers the source for the Media over QUIC kind ("moqt://").
void Register(SourceFactories& factories, common::Runtime& runtime);

}  // namespace velm::staticsources::moq
