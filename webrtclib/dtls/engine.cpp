#include "webrtclib/dtls/engine.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "common/format.hpp"
#include "webrtclib/dtls/openssl_error.hpp"

namespace webrtclib::dtls {
namespace {

inline constexpr common::ErrorKind ErrNotConnected{"dtls: not connected"};
inline constexpr common::ErrorKind ErrFingerprint{"dtls: remote certificate does not match the fingerprint"};

// The smallest MTU OpenSSL's DTLS works with.
constexpr size_t kMinMTU = 256;

// OpenSSL's names of the use_srtp profiles.
const char* OpenSSLProfileName(rivelka::srtp::Profile p) {
  switch (p) {
    case rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_80: return "SRTP_AES128_CM_SHA1_80";
    case rivelka::srtp::Profile::AES_CM_128_HMAC_SHA1_32: return "SRTP_AES128_CM_SHA1_32";
    case rivelka::srtp::Profile::AEAD_AES_128_GCM: return "SRTP_AEAD_AES_128_GCM";
  }
  return "";
}

}  // namespace

// An OpenSSL context, shared by every endpoint of the same certificate, role
// and SRTP profiles: a context costs tens of kilobytes (its certificate
// store, cipher and extension tables), an endpoint only its SSL object.
// Nothing of a context changes once it is made; the endpoint's own parts
// (its fingerprint check, its BIO) hang off its SSL object. The context
// keeps no sessions: one endpoint resuming another's session would skip
// the certificate check by fingerprint.
struct SharedContext {
  SSL_CTX* ctx = nullptr;
  std::shared_ptr<const Certificate> certificate;  // keeps the cache's key unique while the context lives

  SharedContext() = default;
  SharedContext(const SharedContext&) = delete;
  SharedContext& operator=(const SharedContext&) = delete;
  ~SharedContext() { SSL_CTX_free(ctx); }
};

// OpenSSL's objects of one endpoint.
struct Engine::OpenSSL {
  std::shared_ptr<SharedContext> context;
  SSL* ssl = nullptr;  // owns the BIO

  ~OpenSSL() { SSL_free(ssl); }
};

// The BIO under the endpoint: what OpenSSL writes is cut into datagrams at
// record boundaries, every read takes the whole datagram being received.
struct DatagramBIO {
  static Engine* Of(BIO* b) { return static_cast<Engine*>(BIO_get_data(b)); }

  // During the handshake OpenSSL gathers the records of a flight and writes
  // them at once, flushing early when it counts the next record as not
  // fitting the MTU; after it, each record comes in a write of its own.
  // Its count leaves out what an AEAD cipher adds to a record (GCM's
  // explicit nonce and tag, 24 bytes), so a flight that ends with an
  // encrypted Finished (ChangeCipherSpec, then Finished under the new keys)
  // can come as one write up to 24 bytes over the MTU. The records of a
  // write are therefore packed here, in order, into datagrams of at most
  // the MTU (RFC 6347 section 4.1.1: a record never spans datagrams, a
  // datagram may hold several). A record is never cut: one longer than the
  // MTU goes alone, which only an application message longer than the MTU
  // makes (handshake messages are fragmented by OpenSSL, and the only
  // encrypted one, Finished, is a few dozen bytes since renegotiation is
  // off). A record that a write leaves incomplete waits for its rest.
  static int Write(BIO* b, const char* data, int len) {
    if (len <= 0) return 0;
    Engine* e = Of(b);
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    common::Bytes& unsent = e->unsent_;
    unsent.insert(unsent.end(), p, p + len);
    // The DTLS record header: type(1) version(2) epoch(2) sequence(6) length(2).
    constexpr size_t kHeader = 13;
    size_t at = 0;
    bool open = false;  // the last datagram of outgoing_ was begun by this write
    while (unsent.size() - at >= kHeader) {
      const size_t n = kHeader + (size_t{unsent[at + 11]} << 8 | unsent[at + 12]);
      if (unsent.size() - at < n) break;
      if (!open || e->outgoing_.back().size() + n > e->cfg_.MTU) {
        e->outgoing_.emplace_back();
        open = true;
      }
      const auto first = unsent.begin() + static_cast<ptrdiff_t>(at);
      e->outgoing_.back().insert(e->outgoing_.back().end(), first, first + static_cast<ptrdiff_t>(n));
      at += n;
    }
    unsent.erase(unsent.begin(), unsent.begin() + static_cast<ptrdiff_t>(at));
    return len;
  }

  static int Read(BIO* b, char* out, int len) {
    Engine* e = Of(b);
    BIO_clear_retry_flags(b);
    if (e->incoming_.empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    // A datagram is read whole; what does not fit is lost, as on a socket.
    const size_t n = std::min(e->incoming_.size(), static_cast<size_t>(std::max(len, 0)));
    std::memcpy(out, e->incoming_.data(), n);
    e->incoming_ = {};
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {  // NOLINT(google-runtime-int): OpenSSL's signature
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(Of(b)->incoming_.size());  // NOLINT(google-runtime-int)
      case BIO_CTRL_WPENDING: return 0;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return static_cast<long>(Of(b)->cfg_.MTU);  // NOLINT(google-runtime-int)
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;                                   // the MTU counts records only
      case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: return 1;                                   // the engine keeps the deadline
      default: return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int Destroy(BIO*) { return 1; }

  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc datagram");
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      BIO_meth_set_destroy(m, Destroy);
      return m;
    }();
    return m;
  }

  // The peer's certificate is accepted by its fingerprint alone.
  static int Verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* e = ssl != nullptr ? static_cast<Engine*>(SSL_get_app_data(ssl)) : nullptr;
    if (e == nullptr) return 0;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    const Fingerprint& want = e->cfg_.RemoteFingerprint;
    if (cert != nullptr) {
      auto got = FingerprintOf(cert, want.Algorithm);
      if (got && got->Value == want.Value) return 1;
    }
    e->fingerprint_mismatch_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
};

namespace {

common::Error OpenSSLFailure(std::string_view what) {
  return common::Errorf("dtls: %s: %w", what, common::Error(OpenSSLError()));
}

std::string ProfileList(const std::vector<rivelka::srtp::Profile>& profiles) {
  std::string list;
  for (const auto p : profiles) {
    if (!list.empty()) list += ':';
    list += OpenSSLProfileName(p);
  }
  return list;
}

common::Result<std::shared_ptr<SharedContext>> MakeContext(const Config& cfg, const std::string& profiles) {
  auto c = std::make_shared<SharedContext>();
  c->certificate = cfg.Certificate;
  c->ctx = SSL_CTX_new(DTLS_method());
  if (c->ctx == nullptr) return common::Fail(OpenSSLFailure("context"));
  SSL_CTX_set_min_proto_version(c->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(c->ctx, cfg.Certificate->X509()) != 1 ||
      SSL_CTX_use_PrivateKey(c->ctx, cfg.Certificate->Key()) != 1) {
    return common::Fail(OpenSSLFailure("certificate"));
  }
  SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The endpoint is found from the SSL object the check runs for.
  SSL_CTX_set_cert_verify_callback(c->ctx, DatagramBIO::Verify, nullptr);
  SSL_CTX_set_session_cache_mode(c->ctx, SSL_SESS_CACHE_OFF);
  // The MTU is ours (set per endpoint), never asked of a socket.
  SSL_CTX_set_options(c->ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  // No renegotiation either way (OpenSSL's server refuses a client's
  // already; its client would follow a server's HelloRequest): a WebRTC
  // peer that wants new keys makes a new association, and a renegotiation
  // sends its handshake messages under encryption, which OpenSSL fragments
  // without counting the cipher's expansion, into records over the MTU.
  SSL_CTX_set_options(c->ctx, SSL_OP_NO_RENEGOTIATION);
  // Records this side writes are small (handshake fragments of the MTU,
  // SCTP packets): a write buffer for them instead of one for 16 KiB
  // records.
  SSL_CTX_set_max_send_fragment(c->ctx, MaxRecordPayload);
  // 0 is success here.
  if (!profiles.empty() && SSL_CTX_set_tlsext_use_srtp(c->ctx, profiles.c_str()) != 0) {
    return common::Fail(OpenSSLFailure("use_srtp"));
  }
  return c;
}

// The context of a certificate, role and profiles: the one in use when
// there is one, else a new one.
common::Result<std::shared_ptr<SharedContext>> ContextFor(const Config& cfg) {
  using Key = std::tuple<const Certificate*, dtls::Role, std::string>;
  static std::mutex mu;
  static std::map<Key, std::weak_ptr<SharedContext>> contexts;
  Key key{cfg.Certificate.get(), cfg.Role, ProfileList(cfg.SRTPProfiles)};
  const std::lock_guard lock(mu);
  if (auto it = contexts.find(key); it != contexts.end()) {
    if (auto c = it->second.lock()) return c;
  }
  auto c = MakeContext(cfg, std::get<2>(key));
  if (!c) return c;
  std::erase_if(contexts, [](const auto& kv) { return kv.second.expired(); });
  contexts[std::move(key)] = *c;
  return c;
}

}  // namespace

common::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (!cfg.Certificate) return common::Fail("dtls: no certificate");
  if (FingerprintLength(cfg.RemoteFingerprint.Algorithm) == 0 ||
      cfg.RemoteFingerprint.Value.size() != FingerprintLength(cfg.RemoteFingerprint.Algorithm)) {
    return common::Fail("dtls: no remote fingerprint");
  }
  if (cfg.MTU < kMinMTU || cfg.MTU > INT_MAX) return common::Fail(common::Sprintf("dtls: MTU %d too small", cfg.MTU));

  ERR_clear_error();
  auto context = ContextFor(cfg);
  if (!context) return common::Fail(context.error());
  auto o = std::make_unique<OpenSSL>();
  o->context = std::move(*context);
  o->ssl = SSL_new(o->context->ctx);
  if (o->ssl == nullptr) return common::Fail(OpenSSLFailure("connection"));
  BIO* bio = BIO_new(DatagramBIO::Method());
  if (bio == nullptr) return common::Fail(OpenSSLFailure("bio"));
  // The connection owns the BIO: one reference serves both directions.
  SSL_set_bio(o->ssl, bio, bio);
  SSL_set_mtu(o->ssl, static_cast<long>(cfg.MTU));  // NOLINT(google-runtime-int)
  if (cfg.Role == dtls::Role::Client) {
    SSL_set_connect_state(o->ssl);
  } else {
    SSL_set_accept_state(o->ssl);
  }

  std::unique_ptr<Engine> e(new Engine(std::move(cfg), std::move(o)));
  BIO_set_data(SSL_get_rbio(e->ssl_->ssl), e.get());
  SSL_set_app_data(e->ssl_->ssl, e.get());
  return e;
}

Engine::Engine(Config cfg, std::unique_ptr<OpenSSL> ssl)
    : cfg_(std::move(cfg)), role_(cfg_.Role), ssl_(std::move(ssl)) {}

Engine::~Engine() = default;

void Engine::Start(SteadyTime now) {
  if (state_ != State::New) return;
  state_ = State::Connecting;
  if (role_ == dtls::Role::Client) Handshake();
  UpdateDeadline(now);
}

void Engine::Receive(common::ByteView datagram, SteadyTime now) {
  if (state_ == State::New && role_ == dtls::Role::Server) Start(now);
  if (state_ != State::Connecting && state_ != State::Connected) return;
  // Without memory for the buffers the datagram is lost, as a full socket loses it.
  if (!AcquireBuffers()) return;
  incoming_ = datagram;
  Drive();
  incoming_ = {};
  ReleaseBuffers();
  UpdateDeadline(now);
}

void Engine::HandleTimeout(SteadyTime now) {
  if ((state_ == State::Connecting || state_ == State::Connected) && AcquireBuffers()) {
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_->ssl) < 0) {
      ERR_clear_error();
      Fail(common::Error("dtls: handshake timed out"));
    }
  }
  ReleaseBuffers();
  UpdateDeadline(now);
}

// A connected endpoint mostly idles (SRTP goes around it): its record
// buffers (17 KiB to read a record of any size, 2 KiB to write one) are there
// only during the calls that may read or write a record, which allocate
// them first (OpenSSL's DTLS writes, unlike its reads, do not), and free
// them after. Nothing is freed while a record is half processed; the
// handshake keeps them throughout.
bool Engine::AcquireBuffers() { return state_ != State::Connected || SSL_alloc_buffers(ssl_->ssl) == 1; }

void Engine::ReleaseBuffers() {
  if (state_ == State::Connected) (void)SSL_free_buffers(ssl_->ssl);
}

void Engine::Drive() {
  if (state_ == State::Connecting) Handshake();
  // The datagram that completes the handshake may carry data already.
  if (state_ == State::Connected) ReadData();
}

void Engine::Handshake() {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_->ssl);
  if (r == 1) {
    if (const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_->ssl)) {
      // Only the profiles configured can be negotiated.
      srtp_profile_ = rivelka::srtp::ProfileFromDTLSID(static_cast<uint16_t>(p->id));
      if (srtp_profile_) {
        srtp_material_.resize(rivelka::srtp::ExportedMaterialLengthOf(*srtp_profile_));
        if (SSL_export_keying_material(ssl_->ssl, srtp_material_.data(), srtp_material_.size(),
                                       SRTPExporterLabel.data(), SRTPExporterLabel.size(), nullptr, 0, 0) != 1) {
          Fail(common::Errorf("dtls: export of SRTP keys: %w", common::Error(OpenSSLError())));
          return;
        }
      }
    }
    state_ = State::Connected;
    return;
  }
  const int err = SSL_get_error(ssl_->ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  if (fingerprint_mismatch_) {
    ERR_clear_error();
    Fail(common::Error(ErrFingerprint));
    return;
  }
  Fail(common::Errorf("dtls: handshake failed: %w", common::Error(OpenSSLError())));
}

void Engine::ReadData() {
  uint8_t buf[SSL3_RT_MAX_PLAIN_LENGTH];  // what a peer's record may hold
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_->ssl, buf, sizeof(buf));
    if (n > 0) {
      received_.emplace_back(buf, buf + n);
      continue;
    }
    const int err = SSL_get_error(ssl_->ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    if (err == SSL_ERROR_ZERO_RETURN) {  // close_notify
      state_ = State::Closed;
      return;
    }
    Fail(common::Errorf("dtls: %w", common::Error(OpenSSLError())));
    return;
  }
}

common::Status Engine::Write(common::ByteView data) {
  if (state_ != State::Connected) return common::Fail(ErrNotConnected);
  if (data.size() > MaxRecordPayload) return common::Fail("dtls: message too long");
  if (data.empty()) return common::Ok();
  if (!AcquireBuffers()) return common::Fail("dtls: write: out of memory");
  ERR_clear_error();
  if (SSL_write(ssl_->ssl, data.data(), static_cast<int>(data.size())) <= 0) {
    common::Error failure = common::Errorf("dtls: write: %w", common::Error(OpenSSLError()));
    ReleaseBuffers();
    return common::Fail(std::move(failure));
  }
  ReleaseBuffers();
  return common::Ok();
}

void Engine::Close() {
  if (state_ == State::Connected && AcquireBuffers()) {
    ERR_clear_error();
    SSL_shutdown(ssl_->ssl);  // writes close_notify; the peer's answer is not awaited
    ERR_clear_error();
    (void)SSL_free_buffers(ssl_->ssl);
  }
  if (state_ != State::Failed) state_ = State::Closed;
  deadline_.reset();
}

std::vector<common::Bytes> Engine::TakeDatagrams() { return std::exchange(outgoing_, {}); }

std::vector<common::Bytes> Engine::TakeData() { return std::exchange(received_, {}); }

common::Result<rivelka::srtp::DirectionKeys> Engine::SRTPKeys() const {
  if (!srtp_profile_) return common::Fail("dtls: no SRTP profile negotiated");
  return rivelka::srtp::KeysFromExportedMaterial(*srtp_profile_, srtp_material_, role_ == dtls::Role::Client);
}

void Engine::Fail(common::Error e) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(e);
  deadline_.reset();
}

void Engine::UpdateDeadline(SteadyTime now) {
  timeval tv{};
  if ((state_ == State::Connecting || state_ == State::Connected) && DTLSv1_get_timeout(ssl_->ssl, &tv) == 1) {
    deadline_ = now + std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  } else {
    deadline_.reset();
  }
}

}  // namespace webrtclib::dtls
