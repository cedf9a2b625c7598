#include "internal/protocols/httpp3/conn.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "internal/protocols/httpp3/frame_reader.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::protocols::httpp3 {

namespace {

const common::ErrorKind ErrSessionClosed{"session closed"};

common::SharedBytes VarintBytes(std::initializer_list<uint64_t> values) {
  common::Bytes b;
  for (uint64_t v : values) AppendVarint(b, v);
  return common::SharedBytes(std::move(b));
}

// The first varint of a stream, read without taking a byte past it (the
// rest of a WebTransport stream belongs to the application).
common::Task<Checked<uint64_t>> ReadExactVarint(quic::Stream& s) {
  std::array<uint8_t, 8> b{};
  if (auto st = co_await s.ReadFull(std::span(b).first(1)); !st) {
    co_return StreamError(h3error::kRequestIncomplete, std::string(st.error().Message()));
  }
  const size_t n = VarintSizeOf(b[0]);
  if (n > 1) {
    if (auto st = co_await s.ReadFull(std::span(b).subspan(1, n - 1)); !st) {
      co_return StreamError(h3error::kRequestIncomplete, std::string(st.error().Message()));
    }
  }
  co_return ReadVarint(std::span(b).first(n))->Value;
}

}  // namespace

// --- Session --------------------------------------------------------------

Session::Session(Private, std::shared_ptr<Conn> conn, std::shared_ptr<quic::Stream> connect)
    : conn_(std::move(conn)), quic_(conn_->quic_), connect_(std::move(connect)), id_(connect_->ID()) {}

Session::~Session() = default;

common::Task<common::Result<std::shared_ptr<quic::Stream>>> Session::Open(bool bidi) {
  if (ended_.IsSet()) co_return common::Fail(ErrSessionClosed);
  // Not a conditional of two co_await expressions: g++ 12 releases the
  // result of such an expression once too often, freeing the stream the
  // connection still holds.
  common::Result<std::shared_ptr<quic::Stream>> s = common::Fail(ErrSessionClosed);
  if (bidi) {
    s = co_await quic_->OpenStream();
  } else {
    s = co_await quic_->OpenUniStream();
  }
  if (!s) co_return s;
  // (Made in a statement of its own: g++ 12 cannot keep an initializer
  // list's array across the suspension of a co_await expression.)
  auto prefix = VarintBytes({bidi ? frame::kWebTransportStream : stream_type::kWebTransport, id_});
  if (bidi) {
    // Sent at once: the opener of a bidirectional stream may read first,
    // and the peer knows the stream only by its prefix.
    if (auto st = co_await (*s)->Write(std::move(prefix)); !st) co_return common::Fail(st.error());
  } else if (auto st = (*s)->Queue(std::move(prefix)); !st) {
    // A unidirectional one is only written: the prefix leaves with the
    // application's first bytes, in their packet, without a send of its own.
    co_return common::Fail(st.error());
  }
  co_return s;
}

common::Task<common::Result<std::shared_ptr<quic::Stream>>> Session::OpenStream() { return Open(true); }
common::Task<common::Result<std::shared_ptr<quic::Stream>>> Session::OpenUniStream() { return Open(false); }

common::Task<common::Result<std::shared_ptr<quic::Stream>>> Session::AcceptStream() {
  auto s = co_await bidi_.Receive();
  if (!s) co_return common::Fail(ErrSessionClosed);
  co_return std::move(*s);
}

common::Task<common::Result<std::shared_ptr<quic::Stream>>> Session::AcceptUniStream() {
  auto s = co_await uni_.Receive();
  if (!s) co_return common::Fail(ErrSessionClosed);
  co_return std::move(*s);
}

common::Status Session::WriteUniStream(std::span<const common::SharedBytes> parts) {
  if (ended_.IsSet()) return common::Fail(ErrSessionClosed);
  std::vector<common::SharedBytes> all;
  all.reserve(parts.size() + 1);
  all.push_back(VarintBytes({stream_type::kWebTransport, id_}));
  all.insert(all.end(), parts.begin(), parts.end());
  return quic_->WriteUniStream(all);
}

bool Session::Deliver(std::shared_ptr<quic::Stream> s) {
  if (ended_.IsSet()) return false;
  return s->Bidirectional() ? bidi_.TrySend(std::move(s)) : uni_.TrySend(std::move(s));
}

void Session::CloseWithError(uint32_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_by_us_) return;
    closed_by_us_ = true;
  }
  if (!ended_.IsSet()) {
    // One DATA frame holding the capsule, then FIN. The stream's queue takes
    // it at once: a write of a fresh stream buffer never waits.
    common::Bytes capsule = EncodeCloseSession(code, reason);
    common::Bytes frame;
    AppendFrameHeader(frame, frame::kData, capsule.size());
    frame.insert(frame.end(), capsule.begin(), capsule.end());
    conn_->Spawn([](std::shared_ptr<quic::Stream> stream, common::SharedBytes data) -> common::Task<void> {
      (void)co_await stream->Write(data);
      (void)stream->Close();
    }(connect_, common::SharedBytes(std::move(frame))));
  }
  End();
}

void Session::End() {
  if (ended_.IsSet()) return;
  ended_.Set();
  bidi_.Close();
  uni_.Close();
  conn_->Forget(id_);
}

common::Task<void> Session::Wait() { co_await ended_.Wait(); }

std::optional<CloseSession> Session::PeerClose() const {
  std::lock_guard lock(mu_);
  return peer_close_;
}

common::Task<void> Session::ReadConnect(std::shared_ptr<FrameReader> reader) {
  auto self = shared_from_this();
  CapsuleReader capsules(kMaxCapsule);
  std::optional<CloseSession> close;
  while (!close) {
    auto h = co_await reader->NextHeader();
    if (!h || !*h) break;  // FIN, reset, or the connection's end
    if ((*h)->Type != frame::kData) {
      // Only DATA may follow the headers of a CONNECT stream here; unknown
      // frame types are skipped (RFC 9114 9).
      if ((*h)->Type == frame::kHeaders || (*h)->Type == frame::kSettings || frame::IsReservedHTTP2((*h)->Type)) {
        connect_->StopSending(h3error::kFrameUnexpected);
        connect_->Reset(h3error::kFrameUnexpected);
        break;
      }
      if (!co_await reader->Skip((*h)->Length)) break;
      continue;
    }
    uint64_t left = (*h)->Length;
    while (left > 0 && !close) {
      auto piece = co_await reader->ReadPayload(std::min<uint64_t>(left, 16 * 1024));
      if (!piece) {
        left = 0;
        break;
      }
      left -= piece->size();
      for (const Capsule& c : capsules.Feed(*piece)) {
        if (c.Type != capsule::kCloseSession) continue;  // others (drain, flow control) are ignored
        auto parsed = ParseCloseSession(c.Payload);
        close = parsed ? *parsed : CloseSession{};
      }
    }
    if (!close && left > 0) break;
  }
  {
    std::lock_guard lock(mu_);
    peer_close_ = close.value_or(CloseSession{});
  }
  // Our side of the CONNECT stream ends too.
  {
    bool ours = false;
    {
      std::lock_guard lock(mu_);
      ours = closed_by_us_;
      closed_by_us_ = true;
    }
    if (!ours) (void)connect_->Close();
  }
  End();
}

// --- Conn -----------------------------------------------------------------

Conn::Conn(Private, std::shared_ptr<quic::Conn> conn, bool server, ConnOptions options, common::Strand strand)
    : quic_(std::move(conn)), server_(server), options_(std::move(options)), strand_(std::move(strand)) {}

Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::Start(std::shared_ptr<quic::Conn> conn, bool server, ConnOptions options,
                                  common::Strand strand) {
  auto c = std::make_shared<Conn>(Private{}, std::move(conn), server, std::move(options), strand);
  // Each task holds the connection from its spawn on, not only from its
  // first step: a task that ends at once (its QUIC connection already
  // closed) must not free it before the next one has started.
  common::asio::co_spawn(
      strand, [c]() { return c->OpenControl(); }, common::asio::detached);
  common::asio::co_spawn(
      strand, [c]() { return c->AcceptUni(); }, common::asio::detached);
  common::asio::co_spawn(
      strand, [c]() { return c->AcceptBidi(); }, common::asio::detached);
  return c;
}

common::Task<void> Conn::OpenControl() {
  auto self = shared_from_this();
  auto s = co_await quic_->OpenUniStream();
  if (!s) co_return;
  Settings settings = {{setting::kQPACKMaxTableCapacity, 0},
                       {setting::kQPACKBlockedStreams, 0},
                       {setting::kMaxFieldSectionSize, kMaxFieldSection}};
  if (options_.WebTransport) {
    settings.insert(settings.end(), {{setting::kEnableConnectProtocol, 1},
                                     {setting::kH3Datagram, 1},
                                     {setting::kEnableWebTransport, 1},
                                     {setting::kWebTransportFlowControl, 1},
                                     {setting::kWebTransportMaxSessions, kMaxVarint}});
  }
  const common::Bytes payload = EncodeSettings(settings);
  common::Bytes out;
  AppendVarint(out, stream_type::kControl);
  AppendFrameHeader(out, frame::kSettings, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  {
    std::lock_guard lock(mu_);
    control_ = *s;
  }
  (void)co_await (*s)->Write(common::SharedBytes(std::move(out)));
}

common::Task<void> Conn::AcceptUni() {
  auto self = shared_from_this();
  while (true) {
    auto s = co_await quic_->AcceptUniStream();
    if (!s) co_return;
    if (SortArrived(*s)) continue;
    common::asio::co_spawn(
        strand_, [self, s = std::move(*s)]() mutable { return self->ReadUni(std::move(s)); }, common::asio::detached);
  }
}

bool Conn::SortArrived(const std::shared_ptr<quic::Stream>& s) {
  // The stream's first packet normally holds the whole prefix (type 0x54
  // and the session id: at most 10 bytes).
  std::array<uint8_t, 10> head{};
  const common::ByteView got(head.data(), s->Peek(head));
  const auto type = ReadVarint(got);
  if (!type || type->Value != stream_type::kWebTransport) return false;
  const auto id = ReadVarint(got.subspan(type->Size));
  if (!id) return false;
  s->Skip(type->Size + id->Size);
  ToSession(s, id->Value);
  return true;
}

void Conn::ToSession(const std::shared_ptr<quic::Stream>& s, uint64_t session_id) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) session = it->second.lock();
  }
  if (!session || !session->Deliver(s)) s->StopSending(h3error::kWebTransportBufferedStreamRejected);
}

common::Task<void> Conn::AcceptBidi() {
  auto self = shared_from_this();
  while (true) {
    auto s = co_await quic_->AcceptStream();
    if (!s) co_return;
    common::asio::co_spawn(
        strand_, [self, s = std::move(*s)]() mutable { return self->ReadBidi(std::move(s)); }, common::asio::detached);
  }
}

void Conn::Fail(const ProtocolError& e, quic::Stream* s) {
  if (e.Connection) {
    quic_->CloseWithError(e.Code, e.Message);
  } else if (s != nullptr) {
    s->StopSending(e.Code);
    s->Reset(e.Code);
  }
}

common::Task<void> Conn::ReadUni(std::shared_ptr<quic::Stream> s) {
  auto self = shared_from_this();
  auto type = co_await ReadExactVarint(*s);
  if (!type) co_return;
  bool* once = nullptr;
  switch (*type) {
    case stream_type::kControl: co_await ReadControl(s); co_return;
    case stream_type::kQPACKEncoder: once = &peer_encoder_; break;
    case stream_type::kQPACKDecoder: once = &peer_decoder_; break;
    case stream_type::kWebTransport: {
      auto id = co_await ReadExactVarint(*s);
      if (!id) co_return;
      ToSession(s, *id);
      co_return;
    }
    default:
      // Push streams (never allowed: no MAX_PUSH_ID is sent) and unknown
      // types are refused (RFC 9114 6.2).
      s->StopSending(*type == stream_type::kPush ? h3error::kID : h3error::kStreamCreation);
      if (*type == stream_type::kPush && !server_) Fail(ProtocolError{h3error::kID, true, "push stream"}, nullptr);
      co_return;
  }
  {
    std::lock_guard lock(mu_);
    if (*once) {
      Fail(ProtocolError{h3error::kStreamCreation, true, "second QPACK stream"}, nullptr);
      co_return;
    }
    *once = true;
  }
  // With no dynamic table, the peer's encoder may only set its capacity to
  // 0 and its decoder has nothing to acknowledge: the bytes are read and
  // dropped. The end of either is a connection error.
  std::array<uint8_t, 256> sink{};
  while (true) {
    auto n = co_await s->Read(sink);
    if (!n) break;
  }
  if (!quic_->Closed()) Fail(ProtocolError{h3error::kClosedCriticalStream, true, "QPACK stream closed"}, nullptr);
}

common::Task<void> Conn::ReadControl(std::shared_ptr<quic::Stream> s) {
  {
    std::lock_guard lock(mu_);
    if (peer_control_) {
      Fail(ProtocolError{h3error::kStreamCreation, true, "second control stream"}, nullptr);
      co_return;
    }
    peer_control_ = true;
  }
  auto reader = std::make_shared<FrameReader>(s);
  bool first = true;
  while (true) {
    auto h = co_await reader->NextHeader();
    if (!h) {
      if (!quic_->Closed()) Fail(h.error(), nullptr);
      co_return;
    }
    if (!*h) {
      Fail(ProtocolError{h3error::kClosedCriticalStream, true, "control stream closed"}, nullptr);
      co_return;
    }
    const FrameHeader f = **h;
    if (first != (f.Type == frame::kSettings)) {
      Fail(first ? ProtocolError{h3error::kMissingSettings, true, "first frame is not SETTINGS"}
                 : ProtocolError{h3error::kFrameUnexpected, true, "second SETTINGS"},
           nullptr);
      co_return;
    }
    if (f.Type == frame::kData || f.Type == frame::kHeaders || f.Type == frame::kPushPromise ||
        frame::IsReservedHTTP2(f.Type)) {
      Fail(ProtocolError{h3error::kFrameUnexpected, true, "frame not allowed on the control stream"}, nullptr);
      co_return;
    }
    if (f.Type != frame::kSettings && f.Type != frame::kGoaway) {
      // MAX_PUSH_ID, CANCEL_PUSH and unknown types: nothing to do.
      if (!co_await reader->Skip(f.Length)) co_return;
      continue;
    }
    if (f.Length > kMaxControlFrame) {
      Fail(ProtocolError{h3error::kExcessiveLoad, true, "control frame too large"}, nullptr);
      co_return;
    }
    auto payload = co_await reader->ReadPayload(static_cast<size_t>(f.Length));
    if (!payload || payload->size() != f.Length) co_return;
    if (f.Type == frame::kSettings) {
      first = false;
      auto settings = ParseSettings(*payload);
      if (!settings) {
        Fail(settings.error(), nullptr);
        co_return;
      }
      settings_waiters_.Update([&] {
        std::lock_guard lock(mu_);
        peer_settings_ = std::move(*settings);
      });
    }
    // GOAWAY: this side opens no further request anyway.
  }
}

std::optional<Settings> Conn::PeerSettings() const {
  std::lock_guard lock(mu_);
  return peer_settings_;
}

common::Task<void> Conn::ReadBidi(std::shared_ptr<quic::Stream> s) {
  auto self = shared_from_this();
  auto type = co_await ReadExactVarint(*s);
  if (!type) co_return;
  if (*type == frame::kWebTransportStream) {
    auto id = co_await ReadExactVarint(*s);
    if (!id) co_return;
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(*id); it != sessions_.end()) session = it->second.lock();
    }
    if (!session || !session->Deliver(s)) {
      s->StopSending(h3error::kWebTransportBufferedStreamRejected);
      s->Reset(h3error::kWebTransportBufferedStreamRejected);
    }
    co_return;
  }
  if (!server_) {
    // A server opens no bidirectional stream of HTTP/3 (RFC 9114 6.1).
    Fail(ProtocolError{h3error::kStreamCreation, true, "server opened a request stream"}, nullptr);
    co_return;
  }
  {
    std::lock_guard lock(mu_);
    next_request_ = std::max<uint64_t>(next_request_, static_cast<uint64_t>(s->ID()) + 4);
  }
  auto reader = std::make_shared<FrameReader>(s);
  auto len = co_await reader->ReadVarintAfter(*type);
  if (!len) {
    Fail(len.error(), s.get());
    co_return;
  }
  FrameHeader f = *len;
  // Unknown frame types before the headers are skipped (RFC 9114 9).
  while (f.Type != frame::kHeaders) {
    if (f.Type == frame::kData || f.Type == frame::kSettings || f.Type == frame::kGoaway ||
        f.Type == frame::kMaxPushID || f.Type == frame::kCancelPush || frame::IsReservedHTTP2(f.Type)) {
      Fail(ProtocolError{h3error::kFrameUnexpected, true, "frame before the request's HEADERS"}, s.get());
      co_return;
    }
    if (!co_await reader->Skip(f.Length)) co_return;
    auto next = co_await reader->NextHeader();
    if (!next || !*next) co_return;
    f = **next;
  }
  if (f.Length > kMaxFieldSection) {
    Fail(ProtocolError{h3error::kExcessiveLoad, false, "HEADERS frame too large"}, s.get());
    co_return;
  }
  auto block = co_await reader->ReadPayload(static_cast<size_t>(f.Length));
  if (!block || block->size() != f.Length) co_return;
  auto fields = qpack_.Decode(static_cast<int64_t>(s->ID()), *block, kMaxFieldSection);
  if (!fields) {
    Fail(fields.error(), s.get());
    co_return;
  }
  if (!options_.OnRequest) co_return;
  // Named, not a braced temporary of the co_await expression: g++ 12
  // destroys such a temporary twice.
  IncomingRequest req{std::move(*fields), s, reader};
  co_await options_.OnRequest(self, std::move(req));
}

common::Bytes Conn::EncodeHeaders(const std::vector<Field>& fields) {
  common::Bytes block = qpack_.Encode(fields);
  common::Bytes out;
  AppendFrameHeader(out, frame::kHeaders, block.size());
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

common::Task<common::Status> Conn::WriteHeaders(quic::Stream& s, int status, std::vector<Field> fields, bool end) {
  fields.insert(fields.begin(), Field{":status", std::to_string(status)});
  auto st = co_await s.Write(common::SharedBytes(EncodeHeaders(fields)));
  if (st && end) st = s.Close();
  co_return st;
}

common::Task<common::Status> Conn::WriteData(quic::Stream& s, common::SharedBytes payload, bool end) {
  common::Bytes head;
  AppendFrameHeader(head, frame::kData, payload.size());
  const std::array<common::SharedBytes, 2> parts{common::SharedBytes(std::move(head)), std::move(payload)};
  auto st = co_await s.Write(parts);
  if (st && end) st = s.Close();
  co_return st;
}

std::shared_ptr<Session> Conn::AcceptSession(const IncomingRequest& req) {
  auto session = std::make_shared<Session>(Session::Private{}, shared_from_this(), req.Stream);
  {
    std::lock_guard lock(mu_);
    sessions_[req.Stream->ID()] = session;
  }
  common::asio::co_spawn(strand_, session->ReadConnect(req.Reader), common::asio::detached);
  return session;
}

void Conn::Spawn(common::Task<void> task) { common::asio::co_spawn(strand_, std::move(task), common::asio::detached); }

void Conn::Forget(uint64_t session) {
  std::lock_guard lock(mu_);
  sessions_.erase(session);
}

void Conn::Close(uint64_t code, std::string_view reason) {
  std::shared_ptr<quic::Stream> control;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    control = control_;
  }
  if (code != h3error::kNoError || !control) {
    quic_->CloseWithError(code, reason);
    return;
  }
  // GOAWAY first: a server names the first request it will not serve (the
  // next after every stream so far, all of which were taken), a client the
  // push id 0.
  common::Bytes goaway;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = server_ ? next_request_ : 0;
  }
  AppendFrameHeader(goaway, frame::kGoaway, VarintSize(id));
  AppendVarint(goaway, id);
  common::asio::co_spawn(
      strand_,
      [self = shared_from_this(), control, data = common::SharedBytes(std::move(goaway)), code,
       reason = std::string(reason)]() -> common::Task<void> {
        (void)co_await control->Write(data);
        self->quic_->CloseWithError(code, reason);
      },
      common::asio::detached);
}

common::Task<common::Result<Dialed>> Conn::ConnectWebTransport(std::string authority, std::string path,
                                                               std::vector<Field> extra) {
  auto self = shared_from_this();
  // The server's SETTINGS tell whether it takes extended CONNECT.
  co_await settings_waiters_.WaitUntil([this] {
    std::lock_guard lock(mu_);
    return peer_settings_.has_value() || quic_->Closed().has_value();
  });
  auto settings = PeerSettings();
  if (!settings) co_return common::Fail("connection closed before the server's SETTINGS");
  if (SettingValue(*settings, setting::kEnableConnectProtocol) != 1u ||
      (SettingValue(*settings, setting::kEnableWebTransport) != 1u &&
       !SettingValue(*settings, setting::kWebTransportMaxSessions).value_or(0))) {
    co_return common::Fail("server does not support WebTransport");
  }
  auto s = co_await quic_->OpenStream();
  if (!s) co_return common::Fail(s.error());
  // The server may open streams of the session as soon as it answered, and
  // they may come before the answer: the session is known before the
  // request leaves, and keeps them until it is handed out (or ends with
  // the request's failure).
  auto session = std::make_shared<Session>(Session::Private{}, shared_from_this(), *s);
  {
    std::lock_guard lock(mu_);
    sessions_[(*s)->ID()] = session;
  }
  struct EndUnlessAnswered {
    std::shared_ptr<Session> session;
    ~EndUnlessAnswered() {
      if (session) session->End();
    }
  } pending{session};
  std::vector<Field> fields = {{":method", "CONNECT"},
                               {":protocol", "webtransport"},
                               {":scheme", "https"},
                               {":authority", std::move(authority)},
                               {":path", std::move(path)}};
  fields.insert(fields.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  if (auto st = co_await (*s)->Write(common::SharedBytes(EncodeHeaders(fields))); !st)
    co_return common::Fail(st.error());

  auto reader = std::make_shared<FrameReader>(*s);
  std::optional<FrameHeader> f;
  while (true) {
    auto h = co_await reader->NextHeader();
    if (!h || !*h) {
      (*s)->Reset(h3error::kRequestCancelled);
      co_return common::Fail("no response to CONNECT");
    }
    if ((*h)->Type == frame::kHeaders) {
      f = **h;
      break;
    }
    if (!co_await reader->Skip((*h)->Length)) co_return common::Fail("no response to CONNECT");
  }
  auto fail = [&](std::string message) {
    (*s)->StopSending(h3error::kRequestCancelled);
    (*s)->Reset(h3error::kRequestCancelled);
    return common::Fail(std::move(message));
  };
  if (f->Length > kMaxFieldSection) co_return fail("response header too large");
  auto block = co_await reader->ReadPayload(static_cast<size_t>(f->Length));
  if (!block || block->size() != f->Length) co_return fail("no response to CONNECT");
  auto decoded = qpack_.Decode(static_cast<int64_t>((*s)->ID()), *block, kMaxFieldSection);
  if (!decoded) {
    Fail(decoded.error(), s->get());
    co_return fail(decoded.error().Message);
  }
  Response resp;
  for (auto& fld : *decoded) {
    if (fld.Name == ":status") {
      resp.Status = std::atoi(fld.Value.c_str());
    } else {
      resp.Fields.push_back(std::move(fld));
    }
  }
  if (resp.Status < 200 || resp.Status > 299) {
    co_return fail(common::Sprintf("server answered CONNECT with %d", resp.Status));
  }
  pending.session = nullptr;
  common::asio::co_spawn(strand_, session->ReadConnect(reader), common::asio::detached);
  co_return Dialed{std::move(session), std::move(resp), nullptr};
}

common::Task<common::Result<Dialed>> DialWebTransport(quic::Endpoint& endpoint, std::string address, std::string path,
                                                      std::optional<tls::Config> pin,
                                                      std::vector<std::string> protocols, common::Strand strand) {
  quic::DialConfig dial{.ServerName = "", .ALPN = {"h3"}, .Pin = std::move(pin)};
  auto q = co_await endpoint.Dial(address, std::move(dial));
  if (!q) co_return common::Fail(q.error());
  auto conn = Conn::Start(*q, false, {}, std::move(strand));
  std::string offer;
  for (const auto& p : protocols) {
    if (!offer.empty()) offer += ", ";
    offer += "\"" + p + "\"";
  }
  std::vector<Field> extra = {{"sec-webtransport-http3-draft02", "1"}};
  if (!offer.empty()) extra.push_back(Field{"wt-available-protocols", offer});
  // The call's arguments are made in a statement of their own: g++ 12
  // frees the fields twice when they are made inside the co_await
  // expression.
  std::string target = path.empty() ? "/" : path;
  auto connect = conn->ConnectWebTransport(address, std::move(target), std::move(extra));
  auto dialed = co_await std::move(connect);
  if (!dialed) {
    conn->Close(h3error::kNoError, "");
    co_await (*q)->Wait();
    co_return common::Fail(dialed.error());
  }
  dialed->Conn = conn;
  co_return dialed;
}

}  // namespace velm::protocols::httpp3
