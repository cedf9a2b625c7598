#include "internal/protocols/quic/engine.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/format.hpp"
#include "common/random.hpp"

namespace velm::protocols::quic {

namespace {

// TLS 1.3 only, with the cipher suites and groups QUIC uses (RFC 9001 5.3),
// and without the middlebox compatibility mode that QUIC forbids (8.4).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Datagrams this side sends at most (and takes: the endpoint's slots are larger).
constexpr size_t kMaxUDPPayload = 1452;
// The most packets of one Write: a segmented send takes at most 64.
constexpr size_t kMaxBurst = 64;
// Bytes, in packets, sent with nothing left waiting before the pacer hears
// of them (see Write).
constexpr size_t kUnpacedPackets = 4;
// Datagrams waiting for a packet.
constexpr size_t kMaxQueuedDatagrams = 256;
// What a packet holding one DATAGRAM frame adds to it at most: the short
// header (1 byte, a connection id of up to 20, a packet number of up to 4),
// the frame's type and length (1 + 8) and the AEAD tag (16).
constexpr size_t kDatagramOverhead = 50;

ngtcp2_tstamp Ts(common::SteadyTime t) {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

common::SteadyTime FromTs(ngtcp2_tstamp ts) {
  return common::SteadyTime(
      std::chrono::duration_cast<common::SteadyTime::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ts))));
}

ngtcp2_addr Addr(const platform::SocketAddress& a) {
  return ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(const_cast<uint8_t*>(a.Bytes.data())),
                     static_cast<ngtcp2_socklen>(a.Size)};
}

platform::SocketAddress FromAddr(const ngtcp2_addr& a) {
  platform::SocketAddress out;
  if (a.addrlen <= out.Bytes.size()) {
    std::memcpy(out.Bytes.data(), a.addr, a.addrlen);
    out.Size = static_cast<uint32_t>(a.addrlen);
  }
  return out;
}

ngtcp2_cid RandomCID(size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  common::RandomBytes(std::span<uint8_t>(cid.data, len));
  return cid;
}

std::string Hex(uint64_t v) { return common::Sprintf("0x%x", v); }

// The address without its port ("127.0.0.1", "::1").
std::string HostText(const platform::SocketAddress& a) {
  std::string text = a.String();
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) text.resize(colon);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::string CloseInfo::String() const {
  if (Idle) return "timeout: no recent network activity";
  const char* who = Remote ? "remote" : "local";
  std::string text;
  if (Application) {
    text = common::Sprintf("application error %s (%s)", Hex(Code), who);
  } else if (Code >= 0x100 && Code <= 0x1ff) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(Code - 0x100));
    text = common::Sprintf("crypto error %s (%s)", Hex(Code), who);
    if (Reason.empty() && alert != nullptr) return text + ": tls: " + alert;
  } else {
    text = common::Sprintf("transport error %s (%s)", Hex(Code), who);
  }
  if (!Reason.empty()) text += ": " + Reason;
  return text;
}

struct Engine::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

// The library's allocations for one connection, counted: each block carries
// its size in a header of the alignment malloc gives.
struct Engine::Memory {
  static constexpr size_t kHeader = alignof(std::max_align_t);

  ngtcp2_mem mem{this, Malloc, Free, Calloc, Realloc};
  size_t bytes = 0;

  static Memory* Of(void* user_data) { return static_cast<Memory*>(user_data); }
  static void* Malloc(size_t size, void* user_data) {
    auto* p = static_cast<uint8_t*>(std::malloc(kHeader + size));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof(size));
    Of(user_data)->bytes += size;
    return p + kHeader;
  }
  static void Free(void* ptr, void* user_data) {
    if (ptr == nullptr) return;
    auto* p = static_cast<uint8_t*>(ptr) - kHeader;
    size_t size = 0;
    std::memcpy(&size, p, sizeof(size));
    Of(user_data)->bytes -= size;
    std::free(p);
  }
  static void* Calloc(size_t n, size_t size, void* user_data) {
    if (size != 0 && n > SIZE_MAX / size) return nullptr;
    void* p = Malloc(n * size, user_data);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
  }
  static void* Realloc(void* ptr, size_t size, void* user_data) {
    if (ptr == nullptr) return Malloc(size, user_data);
    auto* p = static_cast<uint8_t*>(ptr) - kHeader;
    size_t old = 0;
    std::memcpy(&old, p, sizeof(old));
    auto* q = static_cast<uint8_t*>(std::realloc(p, kHeader + size));
    if (q == nullptr) return nullptr;
    std::memcpy(q, &size, sizeof(size));
    Of(user_data)->bytes = Of(user_data)->bytes - old + size;
    return q + kHeader;
  }
};

// The library's callbacks: each finds its engine in user_data.
struct Engine::Callbacks {
  static Engine* Of(void* user_data) { return static_cast<Engine*>(user_data); }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return Of(ref->user_data)->conn_; }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    common::RandomBytes(std::span<uint8_t>(dest, len));
  }

  static int NewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
    Engine* e = Of(user_data);
    *cid = RandomCID(cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, e->reset_secret_.data(), e->reset_secret_.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    e->handler_->OnConnectionID(common::ByteView(cid->data, cid->datalen), true);
    return 0;
  }

  static int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Of(user_data)->rx_wants_write_ = true;  // a retired id: the library issues another
    Of(user_data)->handler_->OnConnectionID(common::ByteView(cid->data, cid->datalen), false);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Engine* e = Of(user_data);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(e->session_), &proto) == 0) {
      e->alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    e->state_ = EngineState::Open;
    // A server's handshake is confirmed as it completes (RFC 9001 4.1.2); a
    // client's with HANDSHAKE_DONE (HandshakeConfirmed).
    if (e->server_) e->confirmed_ = true;
    e->rx_wants_write_ = true;
    e->handler_->OnHandshakeDone();
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
    Of(user_data)->confirmed_ = true;
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* user_data, void*) {
    Engine* e = Of(user_data);
    const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
    e->rx_wants_write_ = true;
    e->handler_->OnStreamData(id, common::ByteView(data, len), fin);
    if (fin && e->PeerUni(id)) e->PeerUniDone(id, std::nullopt);
    return 0;
  }

  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
    Engine* e = Of(user_data);
    auto it = e->send_.find(id);
    if (it == e->send_.end()) return 0;
    SendState& s = it->second;
    // Acknowledgements are reported as the growing prefix of the stream.
    const uint64_t acked = offset + len;
    while (s.head < s.chunks.size() && s.base + s.chunks[s.head].size() <= acked) {
      s.base += s.chunks[s.head].size();
      s.chunks[s.head++] = {};
    }
    if (s.head == s.chunks.size()) {
      s.chunks.clear();
      s.head = 0;
    } else if (s.head >= 32 && s.head * 2 >= s.chunks.size()) {
      s.chunks.erase(s.chunks.begin(), s.chunks.begin() + static_cast<std::ptrdiff_t>(s.head));
      s.head = 0;
    }
    if (!s.quiet) e->handler_->OnStreamSent(id);
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, int64_t id, void* user_data) {
    Engine* e = Of(user_data);
    e->rx_wants_write_ = true;
    if (e->PeerUni(id)) {
      ++e->uni_opened_;
      // Little left to open: the peer hears of what was held back.
      if (e->uni_held_ > 0 && e->uni_announced_ - e->uni_opened_ < e->uni_step_) e->ReleaseHeldUni();
    }
    e->handler_->OnStreamOpen(id);
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user_data, void*) {
    Engine* e = Of(user_data);
    if (e->PeerUni(id)) return 0;  // reported when its FIN or reset came
    if (auto it = e->send_.find(id); it != e->send_.end()) {
      const bool quiet = it->second.quiet;
      e->DropSendState(it);
      if (quiet) return 0;
    }
    std::optional<uint64_t> c;
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) c = code;
    e->handler_->OnStreamClose(id, c);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user_data, void*) {
    Engine* e = Of(user_data);
    e->rx_wants_write_ = true;
    e->handler_->OnStreamReset(id, code);
    if (e->PeerUni(id)) e->PeerUniDone(id, code);
    return 0;
  }

  static int StopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* user_data, void*) {
    Engine* e = Of(user_data);
    e->rx_wants_write_ = true;
    // The library answers with RESET_STREAM itself; nothing more of ours
    // goes out (the data stays referenced until the stream closes).
    if (auto it = e->send_.find(id); it != e->send_.end()) {
      it->second.written = it->second.queued;
      it->second.fin = it->second.fin_written = true;
    }
    e->handler_->OnStopSending(id, code);
    return 0;
  }

  static int ExtendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user_data) {
    Of(user_data)->handler_->OnStreamCredit(true);
    return 0;
  }
  static int ExtendMaxLocalStreamsUni(ngtcp2_conn*, uint64_t, void* user_data) {
    Of(user_data)->handler_->OnStreamCredit(false);
    return 0;
  }

  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user_data, void*) {
    Engine* e = Of(user_data);
    if (auto it = e->send_.find(id); it != e->send_.end()) {
      it->second.blocked = false;
      e->Activate(id, it->second);
    }
    return 0;
  }

  static int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
    Of(user_data)->rx_wants_write_ = true;
    Of(user_data)->handler_->OnDatagram(common::ByteView(data, len));
    return 0;
  }

  // The client's pin, checked once the server's certificate arrived.
  static int VerifyPin(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Engine* e = Of(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    const common::ByteView leaf =
        (certs != nullptr && n > 0) ? common::ByteView(certs[0].data, certs[0].size) : common::ByteView();
    if (auto st = tls::VerifyLeaf(*e->pin_, leaf); !st) {
      e->handshake_error_ = st.error();
      return -1;
    }
    return 0;
  }

  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = NewConnectionID;
    cb.remove_connection_id = RemoveConnectionID;
    cb.handshake_completed = HandshakeCompleted;
    cb.handshake_confirmed = HandshakeConfirmed;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = AckedStreamData;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.stream_stop_sending = StopSending;
    cb.extend_max_local_streams_bidi = ExtendMaxLocalStreamsBidi;
    cb.extend_max_local_streams_uni = ExtendMaxLocalStreamsUni;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.recv_datagram = RecvDatagram;
    return cb;
  }
};

namespace {

void FillSettings(ngtcp2_settings& settings, const TransportConfig& t, common::SteadyTime now) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Ts(now);
  settings.max_tx_udp_payload_size = kMaxUDPPayload;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(t.HandshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  // Window auto-tuning: windows grow as the application reads.
  settings.max_window = t.MaxConnectionWindow;
  settings.max_stream_window = t.MaxStreamWindow;
  // Every ack-eliciting packet is acknowledged in the write that follows
  // its read, as RFC 9000 13.2.2 allows. With the library's threshold of two
  // the odd packet armed a delayed-ACK timer of an eighth of the RTT: on a
  // short path it fired at once, and a timer re-armed and fired for every
  // other packet cost more than the ACK it saved. Packets read in one batch
  // still share one ACK.
  settings.ack_thresh = 1;
}

void FillParams(ngtcp2_transport_params& params, const TransportConfig& t) {
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.StreamWindow;
  params.initial_max_stream_data_bidi_remote = t.StreamWindow;
  params.initial_max_stream_data_uni = t.StreamWindow;
  params.initial_max_data = t.ConnectionWindow;
  params.initial_max_streams_bidi = t.MaxStreamsBidi;
  params.initial_max_streams_uni = std::min(t.MaxStreamsUni, t.MaxPeerUniStreamsTotal);
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = 1500;
  params.active_connection_id_limit = 7;
  params.max_datagram_frame_size = t.Datagrams ? 65535 : 0;
}

}  // namespace

Engine::Engine(EngineHandler* handler, bool server)
    : handler_(handler), server_(server), memory_(std::make_unique<Memory>()) {}

size_t Engine::LibraryMemory() const { return memory_->bytes; }

uint64_t Engine::Stamp(common::SteadyTime now) {
  last_ts_ = std::max<uint64_t>(last_ts_, Ts(now));
  return last_ts_;
}

Engine::~Engine() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(static_cast<gnutls_session_t>(session_));
  if (client_creds_ != nullptr) {
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(client_creds_));
  }
}

common::Result<std::unique_ptr<Engine>> Engine::NewServer(common::ByteView first, ServerParams params,
                                                          EngineHandler* handler, common::SteadyTime now) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, first.data(), first.size()) != 0) return common::Fail("not a client's initial packet");
  std::unique_ptr<Engine> e(new Engine(handler, true));
  e->local_ = params.Local;
  e->remote_ = params.Remote;
  e->reset_secret_.assign(params.ResetSecret.begin(), params.ResetSecret.end());
  e->original_dcid_.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  e->alpn_offer_ = params.ALPN;
  e->server_creds_ = params.Credentials;
  e->InitBudget(params.Transport);

  ngtcp2_settings settings;
  FillSettings(settings, params.Transport, now);
  e->last_ts_ = settings.initial_ts;
  ngtcp2_transport_params tp;
  FillParams(tp, params.Transport);
  tp.original_dcid = hd.dcid;
  const ngtcp2_cid scid = RandomCID(kConnectionIDLength);
  tp.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, e->reset_secret_.data(),
                                                   e->reset_secret_.size(), &scid) != 0) {
    return common::Fail("unable to make a stateless reset token");
  }
  const ngtcp2_callbacks cb = Callbacks::Make(true);
  const ngtcp2_path path{Addr(e->local_), Addr(e->remote_), nullptr};
  if (int rv = ngtcp2_conn_server_new(&e->conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &tp,
                                      &e->memory_->mem, e.get());
      rv != 0) {
    e->conn_ = nullptr;
    return common::Fail(std::string("unable to make a connection: ") + ngtcp2_strerror(rv));
  }
  e->handler_->OnConnectionID(common::ByteView(scid.data, scid.datalen), true);
  COMMON_RETURN_IF_ERROR(e->InitTLS(&params, nullptr));
  return e;
}

common::Result<std::unique_ptr<Engine>> Engine::NewClient(ClientParams params, EngineHandler* handler,
                                                          common::SteadyTime now) {
  std::unique_ptr<Engine> e(new Engine(handler, false));
  e->local_ = params.Local;
  e->remote_ = params.Remote;
  e->reset_secret_.assign(params.ResetSecret.begin(), params.ResetSecret.end());
  e->alpn_offer_ = params.ALPN;
  e->server_name_ = params.ServerName;
  e->InitBudget(params.Transport);
  e->pin_ = params.Pin;

  ngtcp2_settings settings;
  FillSettings(settings, params.Transport, now);
  e->last_ts_ = settings.initial_ts;
  ngtcp2_transport_params tp;
  FillParams(tp, params.Transport);
  const ngtcp2_cid dcid = RandomCID(18);
  const ngtcp2_cid scid = RandomCID(kConnectionIDLength);
  const ngtcp2_callbacks cb = Callbacks::Make(false);
  const ngtcp2_path path{Addr(e->local_), Addr(e->remote_), nullptr};
  if (int rv = ngtcp2_conn_client_new(&e->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &tp,
                                      &e->memory_->mem, e.get());
      rv != 0) {
    e->conn_ = nullptr;
    return common::Fail(std::string("unable to make a connection: ") + ngtcp2_strerror(rv));
  }
  e->handler_->OnConnectionID(common::ByteView(scid.data, scid.datalen), true);
  COMMON_RETURN_IF_ERROR(e->InitTLS(nullptr, &params));
  return e;
}

common::Status Engine::InitTLS(const ServerParams* sp, const ClientParams*) {
  const auto fail = [](const char* what, int rv) {
    return common::Fail(common::Sprintf("tls: %s: %s", what, gnutls_strerror(rv)));
  };
  gnutls_session_t s = nullptr;
  const unsigned flags =
      (sp != nullptr ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv != 0) return fail("init", rv);
  session_ = s;
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv != 0) return fail("priority", rv);
  const int configured = sp != nullptr ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                       : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (configured != 0) return common::Fail("tls: unable to configure the session for QUIC");
  conn_ref_ = std::make_unique<ConnRef>();
  conn_ref_->ref.get_conn = Callbacks::GetConn;
  conn_ref_->ref.user_data = this;
  gnutls_session_set_ptr(s, &conn_ref_->ref);

  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn_offer_) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }

  if (sp != nullptr) {
    if (!sp->Credentials) return common::Fail("tls: no certificate");
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE,
                                        static_cast<gnutls_certificate_credentials_t>(sp->Credentials->Handle()));
        rv != 0) {
      return fail("credentials", rv);
    }
    // A client that offers none of our protocols is refused with
    // no_application_protocol (RFC 9001 8.1).
    if (int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        rv != 0) {
      return fail("alpn", rv);
    }
  } else {
    gnutls_certificate_credentials_t creds = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&creds); rv != 0) return fail("credentials", rv);
    client_creds_ = creds;
    if (!pin_) {
      if (int rv = gnutls_certificate_set_x509_system_trust(creds); rv < 0) return fail("system roots", rv);
    }
    if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds); rv != 0) return fail("credentials", rv);
    if (int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), 0); rv != 0) {
      return fail("alpn", rv);
    }
    if (!server_name_.empty()) {
      gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
    }
    if (pin_) {
      gnutls_session_set_verify_function(s, Callbacks::VerifyPin);
    } else {
      // The certificate must name the server: its host name, or the address
      // dialed when there is none (an IP address, matched against the
      // certificate's IP addresses).
      verify_name_ = server_name_.empty() ? HostText(remote_) : server_name_;
      gnutls_session_set_verify_cert(s, verify_name_.c_str(), 0);
    }
  }
  ngtcp2_conn_set_tls_native_handle(conn_, s);
  return common::Ok();
}

bool Engine::PeerUni(StreamID id) const {
  return !ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id);
}

std::vector<common::Bytes> Engine::SourceIDs() const {
  std::vector<common::Bytes> out;
  if (conn_ == nullptr) return out;
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  const size_t n = ngtcp2_conn_get_scid(conn_, cids.data());
  for (size_t i = 0; i < n; ++i) out.emplace_back(cids[i].data, cids[i].data + cids[i].datalen);
  return out;
}

common::Bytes Engine::OriginalDestinationID() const { return original_dcid_; }

void Engine::Receive(common::ByteView datagram, const platform::SocketAddress& from, common::SteadyTime now) {
  if (state_ == EngineState::Closed || state_ == EngineState::Draining) return;
  if (state_ == EngineState::Closing) {
    // Answer the peer's packets with our close again, ever less often.
    ++close_repeats_;
    if ((close_repeats_ & (close_repeats_ - 1)) == 0) resend_close_ = true;
    return;
  }
  ++counters_.PacketsReceived;
  const ngtcp2_path path{Addr(local_), Addr(from), nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), Stamp(now));
  if (rv == 0) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      RecordRemoteClose();
      state_ = EngineState::Draining;
      closed_at_ = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
      return;
    case NGTCP2_ERR_DISCARD_PKT: return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      close_ = CloseInfo{.Remote = false, .Application = false, .Idle = false, .Code = 0, .Reason = "dropped"};
      EnterClosed();
      return;
    default: Fail(rv, now);
  }
}

void Engine::Received(common::SteadyTime now) {
  const bool wants = rx_wants_write_;
  rx_wants_write_ = false;
  // Until the handshake is confirmed the peer may still send Handshake
  // packets, which are acknowledged at once (RFC 9000 13.2.1).
  if (state_ != EngineState::Open || !confirmed_ || conn_ == nullptr || pending_close_) {
    ack_hold_.reset();
    return;
  }
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  // A loss declared (retransmissions wait) or a probe due: no hold.
  const bool lost = cstat.congestion_recovery_start_ts != recovery_start_ || cstat.pto_count > 0;
  recovery_start_ = cstat.congestion_recovery_start_ts;
  if (wants || lost || !write_queue_.empty() || !datagrams_.empty()) {
    ack_hold_.reset();
    return;
  }
  if (ack_hold_) return;  // keeps its end: the oldest packet held sets it
  if (!RunPassedPace(now)) return;
  // Held only when the library means to send before the hold would end (the
  // acknowledgement it owes): after ACK frames alone it owes nothing, and
  // the pacer's instant sends nothing.
  const common::SteadyTime end = now + kAckHold;
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  if (t != UINT64_MAX && t != idle_pace_ && FromTs(t) < end) ack_hold_ = end;
}

bool Engine::RunPassedPace(common::SteadyTime now) {
  if (idle_pace_ == UINT64_MAX) return true;
  const ngtcp2_tstamp ts = Stamp(now);
  if (ngtcp2_conn_get_expiry(conn_) > ts) return true;
  // The instant passed while left out of Expiry: the library's timers run
  // now, as a wake-up would have run them.
  idle_pace_ = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv == 0) return true;
  HandleExpiryError(rv, now);
  return false;
}

std::optional<common::SteadyTime> Engine::LossDetection() const {
  ngtcp2_conn_stat cstat;
  ngtcp2_conn_get_conn_stat(conn_, &cstat);
  if (cstat.loss_detection_timer == UINT64_MAX) return std::nullopt;
  return FromTs(cstat.loss_detection_timer);
}

bool Engine::AckHeld() const {
  if (!ack_hold_ || state_ != EngineState::Open || pending_close_) return false;
  const auto loss = LossDetection();
  return !loss || *ack_hold_ <= *loss;
}

void Engine::RecordRemoteClose() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  CloseInfo info;
  info.Remote = true;
  info.Application = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  info.Code = cc.error_code;
  if (cc.reason != nullptr) info.Reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  close_ = std::move(info);
}

void Engine::Fail(int liberr, common::SteadyTime) {
  if (pending_close_ || close_) return;
  if (liberr == NGTCP2_ERR_CRYPTO && !handshake_error_ && !server_ && !pin_) {
    const unsigned status = gnutls_session_get_verify_cert_status(static_cast<gnutls_session_t>(session_));
    if (status != 0) {
      gnutls_datum_t out{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        handshake_error_ = common::Error(std::string("tls: failed to verify certificate: ") +
                                         std::string(reinterpret_cast<const char*>(out.data), out.size));
        gnutls_free(out.data);
      }
    }
  }
  pending_close_ = std::make_pair(false, uint64_t{0});
  pending_liberr_ = liberr;
}

void Engine::Close(uint64_t code, std::string_view reason) {
  if (pending_close_ || state_ == EngineState::Closing || state_ == EngineState::Draining ||
      state_ == EngineState::Closed) {
    return;
  }
  pending_close_ = std::make_pair(true, code);
  pending_reason_.assign(reason);
}

void Engine::StartClosing(common::SteadyTime now, const PacketSink* sink) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  CloseInfo info;
  if (pending_close_ && pending_close_->first) {
    ngtcp2_connection_close_error_set_application_error(
        &cc, pending_close_->second, reinterpret_cast<const uint8_t*>(pending_reason_.data()), pending_reason_.size());
    info.Application = true;
    info.Code = pending_close_->second;
    info.Reason = pending_reason_;
  } else {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    if (pending_liberr_ == 0) {
      // A clean end of ours (NO_ERROR) with its reason.
      ngtcp2_connection_close_error_set_transport_error(
          &cc, NGTCP2_NO_ERROR, reinterpret_cast<const uint8_t*>(pending_reason_.data()), pending_reason_.size());
    } else if (pending_liberr_ == NGTCP2_ERR_CRYPTO && alert != 0) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, pending_liberr_, nullptr, 0);
    }
    info.Code = cc.error_code;
    info.Reason = pending_liberr_ == 0 ? pending_reason_
                  : handshake_error_   ? handshake_error_->String()
                                       : std::string();
    if (info.Reason.empty() && !(cc.error_code >= 0x100 && cc.error_code <= 0x1ff)) {
      info.Reason = ngtcp2_strerror(pending_liberr_);
    }
  }
  close_ = std::move(info);
  pending_close_.reset();
  close_packet_.resize(kMaxUDPPayload);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                            close_packet_.size(), &cc, Stamp(now));
  if (n <= 0) {
    close_packet_.clear();
    EnterClosed();
    return;
  }
  close_packet_.resize(static_cast<size_t>(n));
  if (sink != nullptr) {
    (*sink)(remote_, close_packet_, close_packet_.size());
    ++counters_.Batches;
    ++counters_.PacketsSent;
  }
  state_ = EngineState::Closing;
  closed_at_ = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
}

void Engine::EnterClosed() {
  state_ = EngineState::Closed;
  closed_at_.reset();
  write_queue_.clear();
  datagrams_.clear();
}

std::optional<common::SteadyTime> Engine::Expiry() const {
  switch (state_) {
    case EngineState::Closed: return std::nullopt;
    case EngineState::Closing:
    case EngineState::Draining: return closed_at_;
    default: break;
  }
  if (pending_close_) return common::SteadyTime::min();
  if (ack_hold_) {
    // The library's timers wait for the hold, its loss detection excepted.
    const auto loss = LossDetection();
    return loss ? std::min(*ack_hold_, *loss) : *ack_hold_;
  }
  const ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  if (t == UINT64_MAX) return std::nullopt;
  if (t == idle_pace_ && write_queue_.empty() && datagrams_.empty()) {
    // The pacer's instant after a burst that left nothing waiting: a
    // wake-up then found nothing to do (for most video frames of every
    // reader). The library's other instants, which it does not tell apart,
    // are its loss detection, kept, and ones that may come a little late
    // (idle time-out, its record of lost packets); the next Write runs
    // them once the instant passed.
    const auto loss = LossDetection();
    const common::SteadyTime late = FromTs(t) + kIdlePaceDelay;
    return loss ? std::min(*loss, late) : late;
  }
  return FromTs(t);
}

void Engine::HandleExpiry(common::SteadyTime now) {
  if (state_ == EngineState::Closed) return;
  if (state_ == EngineState::Closing || state_ == EngineState::Draining) {
    if (closed_at_ && now >= *closed_at_) EnterClosed();
    return;
  }
  if (pending_close_) return;  // the next Write closes
  ack_hold_.reset();           // the next Write sends what waited
  idle_pace_ = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn_, Stamp(now));
  if (rv != 0) HandleExpiryError(rv, now);
}

void Engine::HandleExpiryError(int rv, common::SteadyTime now) {
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    close_ = CloseInfo{.Remote = false, .Application = false, .Idle = true, .Code = 0, .Reason = {}};
    EnterClosed();
    return;
  }
  Fail(rv, now);
}

common::Result<StreamID> Engine::OpenStream(bool bidi) {
  auto opened = Open(bidi);
  if (!opened) return common::Fail(opened.error());
  return opened->first;
}

common::Result<std::pair<StreamID, Engine::SendState*>> Engine::Open(bool bidi) {
  if (close_ || pending_close_ || state_ == EngineState::Closed) {
    return common::Fail(common::Error(ErrConnectionClosed, close_ ? close_->String() : "connection closed"));
  }
  int64_t id = -1;
  const int rv =
      bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return common::Fail(ErrStreamLimit);
  if (rv != 0) return common::Fail(std::string("unable to open a stream: ") + ngtcp2_strerror(rv));
  return std::make_pair(StreamID{id}, &AddSendState(id));
}

common::Result<StreamID> Engine::SendStream(std::span<const common::SharedBytes> data) {
  auto opened = Open(false);
  if (!opened) return common::Fail(opened.error());
  auto [id, s] = *opened;
  s->quiet = true;
  Queue(id, *s, data, true);
  return id;
}

Engine::SendState& Engine::AddSendState(StreamID id) {
  if (spare_send_.empty()) return send_.try_emplace(id).first->second;
  auto node = std::move(spare_send_.back());
  spare_send_.pop_back();
  node.key() = id;
  return send_.insert(std::move(node)).position->second;
}

void Engine::DropSendState(std::unordered_map<StreamID, SendState>::iterator it) {
  // A handful covers the streams of a connection that come and go at once.
  constexpr size_t kSpareStates = 8;
  auto node = send_.extract(it);
  if (spare_send_.size() >= kSpareStates) return;
  std::vector<common::SharedBytes> room = std::move(node.mapped().chunks);
  room.clear();  // lets go of the data at once
  node.mapped() = SendState{};
  node.mapped().chunks = std::move(room);
  spare_send_.push_back(std::move(node));
}

void Engine::Activate(StreamID id, SendState& s) {
  if (s.active || s.blocked) return;
  if (s.written == s.queued && (!s.fin || s.fin_written)) return;
  s.active = true;
  write_queue_.push_back(id);
}

common::Status Engine::Send(StreamID id, std::span<const common::SharedBytes> data, bool fin) {
  if (close_ || pending_close_ || state_ == EngineState::Closed) {
    return common::Fail(common::Error(ErrConnectionClosed, close_ ? close_->String() : "connection closed"));
  }
  SendState& s = send_[id];
  if (s.fin) return common::Fail("stream closed for writing");
  Queue(id, s, data, fin);
  return common::Ok();
}

void Engine::Queue(StreamID id, SendState& s, std::span<const common::SharedBytes> data, bool fin) {
  if (s.head == s.chunks.size()) {
    s.chunks.clear();
    s.head = 0;
  }
  if (s.chunks.empty()) s.chunks.reserve(data.size());
  for (const auto& d : data) {
    if (d.empty()) continue;
    s.chunks.push_back(d);
    s.queued += d.size();
  }
  if (fin) s.fin = true;
  Activate(id, s);
}

uint64_t Engine::Unsent(StreamID id) const {
  auto it = send_.find(id);
  return it == send_.end() ? 0 : it->second.queued - it->second.written;
}

void Engine::Reset(StreamID id, uint64_t code) {
  if (conn_ == nullptr || state_ == EngineState::Closed) return;
  ack_hold_.reset();
  ngtcp2_conn_shutdown_stream_write(conn_, id, code);
  if (auto it = send_.find(id); it != send_.end()) {
    it->second.written = it->second.queued;
    it->second.fin = it->second.fin_written = true;
  }
}

void Engine::StopSending(StreamID id, uint64_t code) {
  if (conn_ == nullptr || state_ == EngineState::Closed) return;
  ack_hold_.reset();
  ngtcp2_conn_shutdown_stream_read(conn_, id, code);
}

void Engine::Consumed(StreamID id, uint64_t n) {
  if (conn_ == nullptr || n == 0 || state_ == EngineState::Closed) return;
  ack_hold_.reset();  // new credit is not held back
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void Engine::InitBudget(const TransportConfig& t) {
  uni_budget_ = t.MaxPeerUniStreamsTotal;
  uni_granted_ = std::min(t.MaxStreamsUni, t.MaxPeerUniStreamsTotal);
  uni_announced_ = uni_granted_;
  uni_step_ = std::max<uint64_t>(1, uni_granted_ / 4);
}

void Engine::ReleaseHeldUni() {
  ack_hold_.reset();
  ngtcp2_conn_extend_max_streams_uni(conn_, uni_held_);
  uni_announced_ += uni_held_;
  uni_held_ = 0;
}

void Engine::PeerUniDone(StreamID id, std::optional<uint64_t> code) {
  ++uni_done_;
  handler_->OnStreamClose(id, code);
}

void Engine::EndUniBudget() { CloseTransport(kUniBudgetUsed); }

void Engine::CloseTransport(std::string_view reason) {
  if (pending_close_ || state_ == EngineState::Closing || state_ == EngineState::Draining ||
      state_ == EngineState::Closed) {
    return;
  }
  pending_close_ = std::make_pair(false, uint64_t{0});
  pending_liberr_ = 0;
  pending_reason_.assign(reason);
}

void Engine::AllowStreams(bool bidi, uint64_t n) {
  if (conn_ == nullptr || n == 0 || state_ == EngineState::Closed) return;
  if (bidi) {
    ack_hold_.reset();
    ngtcp2_conn_extend_max_streams_bidi(conn_, n);
    return;
  }
  n = std::min(n, uni_budget_ - uni_granted_);
  if (n == 0) return;
  uni_granted_ += n;
  uni_held_ += n;
  // The library announces a raised limit (MAX_STREAMS) in the next packet,
  // which the peer must then acknowledge: a peer that opens a stream per
  // object, told of each stream as it closed, had nearly every packet of
  // this side (its ACKs too) answered by an ACK packet. The limit rises in
  // steps of a quarter of it, at once when the peer has less than that
  // left to open, and at the budget's end.
  if (uni_held_ < uni_step_ && uni_announced_ - uni_opened_ >= uni_step_ && uni_granted_ < uni_budget_) return;
  ReleaseHeldUni();
}

common::Status Engine::SendDatagram(common::SharedBytes data) {
  if (close_ || pending_close_ || state_ == EngineState::Closed) {
    return common::Fail(common::Error(ErrConnectionClosed, close_ ? close_->String() : "connection closed"));
  }
  if (state_ == EngineState::Open) {
    const ngtcp2_transport_params* tp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (tp == nullptr || tp->max_datagram_frame_size == 0) return common::Fail("the peer takes no datagrams");
    if (data.size() + 16 > tp->max_datagram_frame_size) return common::Fail("datagram too large");
  }
  if (datagrams_.size() >= kMaxQueuedDatagrams) return common::Fail("datagram queue full");
  datagrams_.push_back(std::move(data));
  return common::Ok();
}

void Engine::Write(common::SteadyTime now, const PacketSink& sink) {
  if (state_ == EngineState::Closed || state_ == EngineState::Draining) return;
  if (state_ == EngineState::Closing) {
    if (resend_close_ && !close_packet_.empty()) {
      sink(remote_, close_packet_, close_packet_.size());
      ++counters_.Batches;
      ++counters_.PacketsSent;
    }
    resend_close_ = false;
    return;
  }
  if (pending_close_) {
    StartClosing(now, &sink);
    return;
  }
  if (ack_hold_) {
    // Held (see Received): what the library has waits for data of ours.
    if (now < *ack_hold_ && write_queue_.empty() && datagrams_.empty()) return;
    ack_hold_.reset();
  }
  const ngtcp2_tstamp ts = Stamp(now);
  if (!RunPassedPace(now)) {
    if (state_ != EngineState::Closed) StartClosing(now, &sink);
    return;
  }
  const size_t max_pkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_pkt, 1, kMaxBurst);
  // Packets are built into the thread's buffer and sent before Write
  // returns: ~90 KiB less per connection than a buffer of each.
  static thread_local std::vector<uint8_t> txbuf;
  if (txbuf.size() < max_pkts * max_pkt) txbuf.resize(kMaxBurst * max_pkt);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t batch_len = 0;
  size_t batch_pkts = 0;
  size_t segment = 0;
  size_t total = 0;
  size_t bytes = 0;
  platform::SocketAddress batch_to;
  const auto flush = [&] {
    if (batch_len == 0) return;
    sink(batch_to, common::ByteView(txbuf.data(), batch_len), segment);
    ++counters_.Batches;
    batch_len = 0;
    batch_pkts = 0;
  };
  // Adds the packet just written at txbuf + batch_len to the batch; true
  // once the send quantum is used.
  const auto emit = [&](size_t n) {
    const platform::SocketAddress to = FromAddr(ps.path.remote);
    if (batch_pkts > 0 && (!(to == batch_to) || n > segment)) {
      // Not of the batch: send the batch, and start a new one with it.
      const size_t at = batch_len;
      flush();
      std::memmove(txbuf.data(), txbuf.data() + at, n);
    }
    if (batch_pkts == 0) {
      segment = n;
      batch_to = to;
    }
    batch_len += n;
    ++batch_pkts;
    ++total;
    bytes += n;
    ++counters_.PacketsSent;
    // A shorter packet ends a segmented batch.
    if (n < segment || batch_pkts == max_pkts) flush();
    return total >= max_pkts;
  };
  const auto fail = [&](int rv) {
    flush();
    Fail(static_cast<int>(rv), now);
    StartClosing(now, &sink);
  };

  // Datagrams first: they are the most urgent and are never retransmitted.
  while (!datagrams_.empty() && state_ == EngineState::Open) {
    const common::SharedBytes& d = datagrams_.front();
    ngtcp2_vec v{const_cast<uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, txbuf.data() + batch_len, max_pkt,
                                                       &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        datagrams_.pop_front();
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;  // congestion or pacing: later
    // Not taken: the packet went with frames of the library's own (the
    // handshake's last ones fill one), and the datagram tries the next one;
    // one too large for any packet is dropped.
    if (accepted != 0 || d.size() + kDatagramOverhead > max_pkt) datagrams_.pop_front();
    if (emit(static_cast<size_t>(n))) {
      flush();
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      unpaced_ = 0;
      return;
    }
  }

  std::array<ngtcp2_vec, 16> vec;
  while (true) {
    StreamID id = -1;
    SendState* s = nullptr;
    while (!write_queue_.empty()) {
      const StreamID front = write_queue_.front();
      auto it = send_.find(front);
      if (it != send_.end() && !it->second.blocked &&
          (it->second.written < it->second.queued || (it->second.fin && !it->second.fin_written))) {
        id = front;
        s = &it->second;
        break;
      }
      if (it != send_.end()) it->second.active = false;
      write_queue_.pop_front();
    }
    size_t nvec = 0;
    bool fin = false;
    if (s != nullptr) {
      uint64_t off = s->base;
      for (size_t i = s->head; i < s->chunks.size(); ++i) {
        const common::SharedBytes& c = s->chunks[i];
        const uint64_t end = off + c.size();
        if (end > s->written) {
          const size_t skip = s->written > off ? static_cast<size_t>(s->written - off) : 0;
          vec[nvec].base = const_cast<uint8_t*>(c.data()) + skip;
          vec[nvec].len = c.size() - skip;
          if (++nvec == vec.size()) break;
        }
        off = end;
      }
      uint64_t offered = 0;
      for (size_t i = 0; i < nvec; ++i) offered += vec[i].len;
      fin = s->fin && s->written + offered == s->queued;
    }
    uint32_t flags = s != nullptr ? NGTCP2_WRITE_STREAM_FLAG_MORE : 0;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndata = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, txbuf.data() + batch_len, max_pkt, &ndata,
                                                     flags, id, vec.data(), nvec, ts);
    const auto advance = [&] {
      if (s == nullptr || ndata < 0) return;
      s->written += static_cast<uint64_t>(ndata);
      if (fin && s->written == s->queued) s->fin_written = true;
      if (!s->quiet) sent_notify_.push_back(id);
      // Round robin between the streams that have data.
      write_queue_.pop_front();
      s->active = false;
      Activate(id, *s);
    };
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s->active = false;
        write_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->written = s->queued;
        s->fin = s->fin_written = true;
        s->active = false;
        write_queue_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      fail(static_cast<int>(n));
      return;
    }
    advance();
    if (n == 0) break;
    if (emit(static_cast<size_t>(n))) break;
  }
  flush();
  // The pacer's next instant is part of the engine's expiry: told of every
  // write, it made the connection's timer fire after each one (an ACK, a
  // small object), only for the library to clear that instant. With
  // nothing left waiting it has nothing to hold back, so it hears of the
  // bytes once a few packets' worth were sent (what it then holds back the
  // next burst for stays that small) or when data waits.
  unpaced_ += bytes;
  const bool waiting = !write_queue_.empty() || !datagrams_.empty();
  if (waiting || unpaced_ >= kUnpacedPackets * max_pkt) {
    const ngtcp2_tstamp before = ngtcp2_conn_get_expiry(conn_);
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    unpaced_ = 0;
    // With nothing waiting, the pacer's instant (when it is the earliest)
    // is no reason to wake (see Expiry).
    const ngtcp2_tstamp after = ngtcp2_conn_get_expiry(conn_);
    idle_pace_ = !waiting && after < before ? after : UINT64_MAX;
  }
  for (StreamID id : sent_notify_) handler_->OnStreamSent(id);
  sent_notify_.clear();
}

}  // namespace velm::protocols::quic
