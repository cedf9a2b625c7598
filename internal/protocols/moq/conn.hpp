// The connection of a Media over QUIC session, whatever carries it: native
// QUIC (`ConnQUIC`) or a WebTransport session over HTTP/3
// (`ConnWebTransport`). The client, the server's listeners and its sessions
// see only `Conn` and its `Stream`s:
//
//   auto s = co_await conn->OpenStreamSync();           // waits for the peer's credit
//   co_await (*s)->Write(parts); (*s)->Close();         // FIN after the data
//   StreamReader r(*co_await conn->AcceptUniStream());
//   auto m = co_await r.ReadMessage();                  // one control message
//   conn->CloseWithError(0, "");
//
// Every operation is an awaitable: cancelling the awaiting task cancels the
// wait (the stack's waits end with operation_aborted). Errors are the
// stack's, unchanged. A `Conn` may be used from any task.
//
// `StreamReader` feeds what a stream's reads give to the wire's incremental
// parsers and keeps what a structure left over for the next one; no thread
// ever waits inside a parser.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/protocols/moq/controlmessage/controlmessage.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/tls/tls.hpp"
#include "platform/udp_batch.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace velm::protocols::quic {
class Conn;
class Endpoint;
class Stream;
}  // namespace velm::protocols::quic

namespace velm::protocols::moq {

// One stream of a connection. A stream the peer opened one way is not
// writable; one this side opened one way is not readable.
class Stream {
 public:
  virtual ~Stream() = default;

  // What has arrived, at least one byte: ErrEOF after the peer's FIN, or
  // the stack's error.
  virtual common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Queues the parts (kept by reference, never copied) as one write.
  virtual common::Task<common::Status> Write(std::span<const common::SharedBytes> parts) = 0;
  // Ends the sending side after what was written (FIN). Never waits.
  virtual common::Status Close() = 0;
  // Write, then Close (also when the write failed); a stack that can sends
  // the FIN in the data's packets.
  virtual common::Task<common::Status> WriteAndClose(std::span<const common::SharedBytes> parts);
  // Asks the peer to stop sending, for a stream nobody reads any more.
  virtual void CancelRead(uint64_t code) = 0;
  // True once everything the peer sends on the stream has arrived (its FIN
  // or its reset): reads up to the end then never wait. A stack that cannot
  // tell says false.
  [[nodiscard]] virtual bool Arrived() const { return false; }
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The next bidirectional stream the peer opened.
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  // The next unidirectional stream the peer opened (readable).
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() = 0;
  // Closes the connection with an application code and reason. Idempotent;
  // never waits.
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  // A new bidirectional stream, waiting while the peer's limit is reached.
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() = 0;
  // A new unidirectional stream (writable), waiting likewise.
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() = 0;
  // A whole unidirectional stream (the parts, kept by reference, then FIN)
  // for callers that must never wait, a stream reader's callback: written
  // at once or queued by the transport. Fails when the connection ended,
  // or with quic::ErrSendQueueFull when the transport's cap of queued
  // writes is reached (the peer gives no stream credit): the caller drops
  // the object.
  virtual common::Status WriteUniStream(std::span<const common::SharedBytes> parts) = 0;
  [[nodiscard]] virtual platform::SocketAddress RemoteAddr() const = 0;

  // After CloseWithError: completes once what this side made for the
  // connection (a dialer's socket and tasks) is gone. Nothing to wait for
  // on the server side.
  virtual common::Task<void> Release() = 0;
};

// A QUIC connection as a `Conn`. On the dialing side it also owns the
// endpoint (the UDP socket) it was dialed from, which `Release` closes.
class ConnQUIC final : public Conn {
 public:
  explicit ConnQUIC(std::shared_ptr<quic::Conn> conn, std::shared_ptr<quic::Endpoint> dialer = nullptr);
  ~ConnQUIC() override;

  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() override;
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() override;
  void CloseWithError(uint64_t code, std::string_view reason) override;
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() override;
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() override;
  common::Status WriteUniStream(std::span<const common::SharedBytes> parts) override;
  [[nodiscard]] platform::SocketAddress RemoteAddr() const override;
  common::Task<void> Release() override;

  // The QUIC connection.
  std::shared_ptr<quic::Conn> Conn;

 private:
  std::shared_ptr<quic::Endpoint> dialer_;
};

// A QUIC stream as a moq `Stream`.
[[nodiscard]] std::shared_ptr<Stream> WrapQUICStream(std::shared_ptr<quic::Stream> s);

// What Media over QUIC asks of the WebTransport layer (HTTP/3 with extended
// CONNECT): a session with the stream operations of a connection, the
// response body that keeps the session's request open, and the dialer that
// made both.
class WebTransportSession {
 public:
  virtual ~WebTransportSession() = default;
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() = 0;
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() = 0;
  virtual common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() = 0;
  // As Conn::WriteUniStream.
  virtual common::Status WriteUniStream(std::span<const common::SharedBytes> parts) = 0;
  // Closes the session (CLOSE_WEBTRANSPORT_SESSION). Never waits.
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  // The address of the QUIC connection under the session.
  [[nodiscard]] virtual platform::SocketAddress RemoteAddr() const = 0;
};

class WebTransportBody {
 public:
  virtual ~WebTransportBody() = default;
  virtual void Close() = 0;
};

struct WebTransportResponse {
  int StatusCode = 0;
  // The value of the "WT-Protocol" header, if present.
  std::optional<std::string> Protocol;
  std::shared_ptr<WebTransportBody> Body;
};

class WebTransportDialer {
 public:
  virtual ~WebTransportDialer() = default;
  // Sends the CONNECT request for `url` and waits for the response: the
  // response and the session, or the stack's error.
  virtual common::Task<common::Result<std::pair<WebTransportResponse, std::shared_ptr<WebTransportSession>>>> Dial(
      std::string url) = 0;
  // Ends the dialer's connection and tasks. Idempotent.
  virtual common::Task<void> Stop() = 0;
};

struct WebTransportDialerConfig {
  common::Runtime* Runtime = nullptr;
  // SNI and the host-name check; empty: none given.
  std::string ServerName;
  std::optional<tls::Config> TLSConfig;
  // The application protocols offered to the server ("WT-Available-Protocols").
  std::vector<std::string> ApplicationProtocols;
  // QUIC DATAGRAM frames.
  bool EnableDatagrams = true;
};

// Makes a dialer; the HTTP/3 layer provides it.
using WebTransportDialerFactory =
    std::function<common::Result<std::shared_ptr<WebTransportDialer>>(WebTransportDialerConfig)>;

// A WebTransport session as a `Conn`. `Transport` and `ResponseBody` are
// set on the dialing side only.
class ConnWebTransport final : public Conn {
 public:
  ConnWebTransport(std::shared_ptr<WebTransportSession> session, std::shared_ptr<WebTransportDialer> transport,
                   std::shared_ptr<WebTransportBody> response_body);

  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() override;
  common::Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() override;
  // Closes the session, then the response body, then lets `Release` stop
  // the dialer.
  void CloseWithError(uint64_t code, std::string_view reason) override;
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() override;
  common::Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() override;
  common::Status WriteUniStream(std::span<const common::SharedBytes> parts) override;
  [[nodiscard]] platform::SocketAddress RemoteAddr() const override;
  common::Task<void> Release() override;

  std::shared_ptr<WebTransportSession> Session;
  std::shared_ptr<WebTransportDialer> Transport;
  std::shared_ptr<WebTransportBody> ResponseBody;
};

// Reads the structures of one stream in order. Used by one task at a time.
class StreamReader {
 public:
  // Bytes asked of the stream per read, at most.
  static constexpr size_t kReadSize = 16384;

  // A reader of short messages (a request stream, idle most of its life)
  // starts with a smaller buffer, which grows towards kReadSize whenever a
  // read fills it.
  explicit StreamReader(std::shared_ptr<Stream> stream, size_t first_read = kReadSize)
      : stream_(std::move(stream)), read_size_(std::clamp<size_t>(first_read, 1, kReadSize)) {}

  // One framed control message: its error, or the stream's (ErrEOF at a
  // boundary, ErrUnexpectedEOF inside the message).
  common::Task<common::Result<controlmessage::Message>> ReadMessage();
  // One subgroup (see subgroup.hpp), likewise.
  common::Task<common::Result<subgroup::SubGroup>> ReadSubGroup();
  // The first byte of what comes next, without consuming it: ErrEOF when
  // the stream ends first.
  common::Task<common::Result<uint8_t>> PeekByte();
  // The header of the subgroup that comes next (type, track alias, group
  // id), without consuming it, so that a receiver can decide on the track
  // before the payload is read: at most one read of kReadSize bytes is
  // buffered. ErrEOF when the stream ends first, ErrUnexpectedEOF inside
  // the header.
  common::Task<common::Result<subgroup::Header>> PeekSubGroupHeader();
  // Reads and drops everything up to the stream's end; returns how it ended
  // (ErrEOF for a FIN).
  common::Task<common::Error> Discard();

  [[nodiscard]] const std::shared_ptr<Stream>& Get() const { return stream_; }

 private:
  // Runs a parser (Parse, SourceError) until its structure is complete.
  template <typename P>
  common::Task<common::Status> Run(P& p);
  // Reads until at least n bytes are buffered (n is small).
  common::Task<common::Status> Fill(size_t n);
  // The buffer holds at least the read size (and n bytes).
  void Reserve(size_t n = 0);
  // A read of `asked` bytes brought `got`: a full one grows the read size.
  void Grow(size_t got, size_t asked);

  std::shared_ptr<Stream> stream_;
  size_t read_size_;
  common::Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace velm::protocols::moq
