#include "webrtclib/dtls/engine.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <string>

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

// OpenSSL's objects of one endpoint. Each endpoint has its own context: the
// certificate check needs the endpoint's fingerprint, and the profiles may
// differ from one connection to the next.
struct Engine::OpenSSL {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;  // owns the BIO

  ~OpenSSL() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
};

// The BIO under the endpoint: every write is one datagram to send, every
// read takes the whole datagram being received.
struct DatagramBIO {
  static Engine* Of(BIO* b) { return static_cast<Engine*>(BIO_get_data(b)); }

  static int Write(BIO* b, const char* data, int len) {
    if (len <= 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    Of(b)->outgoing_.emplace_back(p, p + len);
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
  static int Verify(X509_STORE_CTX* store, void* arg) {
    auto* e = static_cast<Engine*>(arg);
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

common::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (!cfg.Certificate) return common::Fail("dtls: no certificate");
  if (FingerprintLength(cfg.RemoteFingerprint.Algorithm) == 0 ||
      cfg.RemoteFingerprint.Value.size() != FingerprintLength(cfg.RemoteFingerprint.Algorithm)) {
    return common::Fail("dtls: no remote fingerprint");
  }
  if (cfg.MTU < kMinMTU || cfg.MTU > INT_MAX) return common::Fail(common::Sprintf("dtls: MTU %d too small", cfg.MTU));

  auto o = std::make_unique<OpenSSL>();
  auto failed = [](std::string_view what) {
    return common::Fail(common::Errorf("dtls: %s: %w", what, common::Error(OpenSSLError())));
  };
  ERR_clear_error();
  o->ctx = SSL_CTX_new(DTLS_method());
  if (o->ctx == nullptr) return failed("context");
  SSL_CTX_set_min_proto_version(o->ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(o->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(o->ctx, cfg.Certificate->X509()) != 1 ||
      SSL_CTX_use_PrivateKey(o->ctx, cfg.Certificate->Key()) != 1) {
    return failed("certificate");
  }
  SSL_CTX_set_verify(o->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The MTU is ours (set below), never asked of a socket.
  SSL_CTX_set_options(o->ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  if (!cfg.SRTPProfiles.empty()) {
    std::string profiles;
    for (const auto p : cfg.SRTPProfiles) {
      if (!profiles.empty()) profiles += ':';
      profiles += OpenSSLProfileName(p);
    }
    // 0 is success here.
    if (SSL_CTX_set_tlsext_use_srtp(o->ctx, profiles.c_str()) != 0) return failed("use_srtp");
  }
  o->ssl = SSL_new(o->ctx);
  if (o->ssl == nullptr) return failed("connection");
  BIO* bio = BIO_new(DatagramBIO::Method());
  if (bio == nullptr) return failed("bio");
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
  SSL_CTX_set_cert_verify_callback(e->ssl_->ctx, DatagramBIO::Verify, e.get());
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
  incoming_ = datagram;
  Drive();
  incoming_ = {};
  UpdateDeadline(now);
}

void Engine::HandleTimeout(SteadyTime now) {
  if (state_ == State::Connecting || state_ == State::Connected) {
    ERR_clear_error();
    if (DTLSv1_handle_timeout(ssl_->ssl) < 0) {
      ERR_clear_error();
      Fail(common::Error("dtls: handshake timed out"));
    }
  }
  UpdateDeadline(now);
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
  uint8_t buf[MaxRecordPayload];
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
  ERR_clear_error();
  if (SSL_write(ssl_->ssl, data.data(), static_cast<int>(data.size())) <= 0) {
    return common::Fail(common::Errorf("dtls: write: %w", common::Error(OpenSSLError())));
  }
  return common::Ok();
}

void Engine::Close() {
  if (state_ == State::Connected) {
    ERR_clear_error();
    SSL_shutdown(ssl_->ssl);  // writes close_notify; the peer's answer is not awaited
    ERR_clear_error();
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
