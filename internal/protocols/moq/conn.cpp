/*
 * Adapts native QUIC and WebTransport connections to the one `Conn` interface, and turns the byte
 * reads of a stream into control messages and subgroups. The connection classes mostly forward
 * calls; the QUIC one also wraps the streams it hands out. `StreamReader` keeps unread bytes in
 * buf_ between begin_ and end_, a window shared by parsing, peeking and discarding, so a read
 * after a peek sees the same bytes again. Its methods suspend while that window is in flux, so
 * calls on one reader must not overlap.
 */
#include "internal/protocols/moq/conn.hpp"

#include <algorithm>
#include <cstring>

#include "common/io.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::protocols::moq {

namespace {

class QUICStream final : public Stream {
 public:
  explicit QUICStream(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}

  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override { return s_->Read(buf); }
  common::Task<common::Status> Write(std::span<const common::SharedBytes> parts) override { return s_->Write(parts); }
  common::Status Close() override { return s_->Close(); }
  common::Task<common::Status> WriteAndClose(std::span<const common::SharedBytes> parts) override {
    return s_->WriteAndClose(parts);
  }
  void CancelRead(uint64_t code) override { s_->StopSending(code); }
  [[nodiscard]] bool Arrived() const override { return s_->Arrived(); }

 private:
  std::shared_ptr<quic::Stream> s_;
};

common::Task<common::Result<std::shared_ptr<Stream>>> Wrap(
    common::Task<common::Result<std::shared_ptr<quic::Stream>>> op) {
  // `op` is a by-value parameter, so the pending operation lives in this coroutine's frame for as
  // long as it is awaited.
  auto s = co_await std::move(op);
  if (!s) co_return common::Fail(std::move(s.error()));
  co_return WrapQUICStream(std::move(*s));
}

}  // namespace

common::Task<common::Status> Stream::WriteAndClose(std::span<const common::SharedBytes> parts) {
  // Only the span is copied into the coroutine's frame, not the array it views: the caller keeps
  // that array alive until the task completes. The result is the write's status alone.
  auto st = co_await Write(parts);
  (void)Close();
  co_return st;
}

std::shared_ptr<Stream> WrapQUICStream(std::shared_ptr<quic::Stream> s) {
  return std::make_shared<QUICStream>(std::move(s));
}

// ConnQUIC.

ConnQUIC::ConnQUIC(std::shared_ptr<quic::Conn> conn, std::shared_ptr<quic::Endpoint> dialer)
    : Conn(std::move(conn)), dialer_(std::move(dialer)) {}

ConnQUIC::~ConnQUIC() = default;

// Within this class `Conn` names the member, which hides the base class of the same name.
common::Task<common::Result<std::shared_ptr<Stream>>> ConnQUIC::AcceptStream() { return Wrap(Conn->AcceptStream()); }

common::Task<common::Result<std::shared_ptr<Stream>>> ConnQUIC::AcceptUniStream() {
  return Wrap(Conn->AcceptUniStream());
}

void ConnQUIC::CloseWithError(uint64_t code, std::string_view reason) { Conn->CloseWithError(code, reason); }

common::Task<common::Result<std::shared_ptr<Stream>>> ConnQUIC::OpenStreamSync() { return Wrap(Conn->OpenStream()); }

common::Task<common::Result<std::shared_ptr<Stream>>> ConnQUIC::OpenUniStreamSync() {
  return Wrap(Conn->OpenUniStream());
}

common::Status ConnQUIC::WriteUniStream(std::span<const common::SharedBytes> parts) {
  return Conn->WriteUniStream(parts);
}

platform::SocketAddress ConnQUIC::RemoteAddr() const { return Conn->RemoteAddr(); }

common::Task<void> ConnQUIC::Release() {
  if (dialer_) co_await dialer_->AsyncClose();
}

// ConnWebTransport.

ConnWebTransport::ConnWebTransport(std::shared_ptr<WebTransportSession> session,
                                   std::shared_ptr<WebTransportDialer> transport,
                                   std::shared_ptr<WebTransportBody> response_body)
    : Session(std::move(session)), Transport(std::move(transport)), ResponseBody(std::move(response_body)) {}

common::Task<common::Result<std::shared_ptr<Stream>>> ConnWebTransport::AcceptStream() {
  return Session->AcceptStream();
}

common::Task<common::Result<std::shared_ptr<Stream>>> ConnWebTransport::AcceptUniStream() {
  return Session->AcceptUniStream();
}

void ConnWebTransport::CloseWithError(uint64_t code, std::string_view reason) {
  // No flag guards a second call: it is forwarded again, so idempotence rests on the session and
  // the body.
  Session->CloseWithError(code, reason);
  if (ResponseBody) ResponseBody->Close();
}

common::Task<common::Result<std::shared_ptr<Stream>>> ConnWebTransport::OpenStreamSync() {
  return Session->OpenStreamSync();
}

common::Task<common::Result<std::shared_ptr<Stream>>> ConnWebTransport::OpenUniStreamSync() {
  return Session->OpenUniStreamSync();
}

common::Status ConnWebTransport::WriteUniStream(std::span<const common::SharedBytes> parts) {
  return Session->WriteUniStream(parts);
}

platform::SocketAddress ConnWebTransport::RemoteAddr() const { return Session->RemoteAddr(); }

common::Task<void> ConnWebTransport::Release() {
  if (Transport) co_await Transport->Stop();
}

// StreamReader.

template <typename P>
common::Task<common::Status> StreamReader::Run(P& p) {
  while (true) {
    // Parsing comes before reading, so a structure already left in the buffer is returned without
    // waiting. Parsers add to `used`, hence the fresh zero each round.
    size_t used = 0;
    auto done = p.Parse(common::ByteView(buf_).subspan(begin_, end_ - begin_), used);
    // Advanced before the error check, so that the bytes a failed structure consumed are not
    // parsed again.
    begin_ += used;
    if (!done) co_return common::Fail(std::move(done.error()));
    if (*done) co_return common::Ok();
    // The parser took everything buffered: read on into the whole buffer.
    Reserve();
    begin_ = end_ = 0;
    auto n = co_await stream_->Read(buf_);
    // Only the parser knows whether the stream stopped between structures or within one, so it
    // chooses the error to report.
    if (!n) co_return common::Fail(p.SourceError(std::move(n.error())));
    end_ = *n;
    Grow(*n, buf_.size());
  }
}

void StreamReader::Reserve(size_t n) {
  const size_t want = std::max(n, read_size_);
  // Only ever enlarges. Resizing can move the storage, so callers take their spans into buf_
  // afterwards.
  if (buf_.size() < want) buf_.resize(want);
}

void StreamReader::Grow(size_t got, size_t asked) {
  // Starting from 1024, full reads give 4096, then 16384, where it stops. The buffer itself
  // follows at the next Reserve.
  if (got == asked && read_size_ < kReadSize) read_size_ = std::min(kReadSize, read_size_ * 4);
}

common::Task<common::Result<controlmessage::Message>> StreamReader::ReadMessage() {
  controlmessage::Parser p;
  // The parser lasts for this call only. Bytes after the message stay buffered, but a message cut
  // short is lost with the parser, which has already taken its first bytes.
  if (auto st = co_await Run(p); !st) co_return common::Fail(std::move(st.error()));
  co_return p.Take();
}

common::Task<common::Result<subgroup::SubGroup>> StreamReader::ReadSubGroup() {
  subgroup::Parser p;
  if (auto st = co_await Run(p); !st) co_return common::Fail(std::move(st.error()));
  co_return p.Take();
}

common::Task<common::Status> StreamReader::Fill(size_t n) {
  while (end_ - begin_ < n) {
    // Unlike Run, this must keep the unread bytes, so they move to the front to make room. The two
    // ranges may overlap, hence memmove.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // After the move end_ is below n and the buffer holds at least n bytes, so the read below
    // never gets an empty span.
    Reserve(n);
    const size_t asked = buf_.size() - end_;
    auto got = co_await stream_->Read(std::span<uint8_t>(buf_).subspan(end_));
    if (!got) {
      if (got.error().Is(common::ErrEOF) && end_ > begin_) co_return common::Fail(common::ErrUnexpectedEOF);
      co_return common::Fail(std::move(got.error()));
    }
    end_ += *got;
    Grow(*got, asked);
  }
  co_return common::Ok();
}

common::Task<common::Result<uint8_t>> StreamReader::PeekByte() {
  if (auto st = co_await Fill(1); !st) co_return common::Fail(std::move(st.error()));
  co_return buf_[begin_];
}

common::Task<common::Result<subgroup::Header>> StreamReader::PeekSubGroupHeader() {
  // The type byte, then two varints whose first byte tells their length.
  // Once a byte is buffered, an end is ErrUnexpectedEOF (Fill).
  if (auto st = co_await Fill(1); !st) co_return common::Fail(std::move(st.error()));
  size_t pos = 1;
  uint64_t fields[2] = {0, 0};
  for (auto& field : fields) {
    // One byte is enough to learn the varint's length, and only then is the rest requested. With a
    // two-byte track alias, pos goes from 1 to 3, where the group id starts.
    if (auto st = co_await Fill(pos + 1); !st) co_return common::Fail(std::move(st.error()));
    const size_t n = varint::SizeOf(buf_[begin_ + pos]);
    if (auto st = co_await Fill(pos + n); !st) co_return common::Fail(std::move(st.error()));
    field = varint::Get(common::ByteView(buf_).subspan(begin_ + pos, n));
    pos += n;
  }
  // Offsets are relative to begin_ and the type is read last, because each Fill may have shifted
  // the data. begin_ itself is not advanced, so ReadSubGroup parses this header again.
  const uint8_t type = buf_[begin_];
  subgroup::Header h;
  h.HasProperties = (type & 0x01) != 0;
  h.IsFirstObject = (type & 0x40) != 0;
  h.TrackAlias = fields[0];
  h.GroupID = fields[1];
  co_return h;
}

common::Task<common::Error> StreamReader::Discard() {
  begin_ = end_ = 0;
  Reserve();
  while (true) {
    auto n = co_await stream_->Read(buf_);
    // A failed read is the only way out, so even a normal FIN comes back as an error value.
    if (!n) co_return std::move(n.error());
  }
}

}  // namespace velm::protocols::moq
