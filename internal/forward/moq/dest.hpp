// The Media over QUIC destination: pushes a path's stream to another relay
// (forward entries "moqt://...", type "moq").
//
//   forward::DestFactories factories;
//   forward::moq::Register(factories, runtime);
//
// Each run makes the broadcast of the stream (a stream of which nothing
// can be sent fails before any connection, in the words of the other
// destinations), connects natively or over WebTransport by the entry's
// "moqTransport", pinned to its "destFingerprint" when set, publishes the
// track "catalog" (alias 0) while writing the catalog as its one object,
// then the tracks "0", "1", ... (aliases 1, 2, ...) one after the other,
// and from then on sends every unit of the stream as an object: one
// subgroup each, groups counting from 0 per track and per run, with the
// PTS in a Timestamp property. Sending never waits: objects the relay gives
// no stream credit for are dropped (video until its next key frame). A run
// ends with the first failed write (the relay closed the connection) or
// when stopped; no time-out of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/runtime.hpp"
#include "internal/conf/words.hpp"
#include "internal/forward/manager.hpp"

namespace velm::protocols::moq {
class Client;
struct Broadcast;
}  // namespace velm::protocols::moq

namespace velm::forward::moq {

class Dest final : public forward::Dest, public logger::Writer {
 public:
  std::shared_ptr<stream::Stream> Stream;
  std::string URL;  // the resolved destination
  std::string DestFingerprint;
  conf::MoQTransport Transport;        // "quic" (also empty) or "webtransport"
  logger::Writer* Parent = nullptr;    // not owned
  common::Runtime* Runtime = nullptr;  // runs the connection; not owned

  // While connected: the payload bytes sent in this run (catalog included,
  // headers not) and the relay's address and transport; otherwise zero and
  // none.
  [[nodiscard]] defs::ForwardDestInfo Info() const override;
  common::Task<common::Error> Run() override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override { Parent->LogText(level, text); }

 private:
  // What one run shares with the reader's callbacks.
  struct runState;

  // The run from the connected client on: ends with the error that ends
  // the run (the client stays open, the reader may have been added).
  common::Task<common::Error> runConnected(protocols::moq::Client& client, protocols::moq::Broadcast& b, runState& rs);

  mutable std::shared_mutex mutex_;
  std::optional<defs::APIForwardDestTypeSpecificMoQ> info_;
  std::atomic<uint64_t> outbound_bytes_{0};
};

// Registers the destination for the type "moq".
void Register(DestFactories& factories, common::Runtime& runtime);

}  // namespace velm::forward::moq
