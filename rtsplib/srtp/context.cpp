#include "rtsplib/srtp/context.hpp"

#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <vector>

#include "common/format.hpp"

namespace rivelka::srtp {
namespace {

// The one place where libsrtp's status codes become our errors.
common::Error StatusError(srtp_err_status_t st) {
  switch (st) {
    case srtp_err_status_auth_fail: return common::Error(ErrAuthFailed);
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
    case srtp_err_status_pkt_idx_old: return common::Error(ErrReplay);
    case srtp_err_status_bad_param: return common::Error("srtp: bad parameter");
    case srtp_err_status_alloc_fail: return common::Error("srtp: allocation failed");
    case srtp_err_status_init_fail: return common::Error("srtp: initialization failed");
    case srtp_err_status_cipher_fail: return common::Error("srtp: cipher failure");
    case srtp_err_status_no_ctx: return common::Error("srtp: no context for the SSRC");
    case srtp_err_status_key_expired: return common::Error("srtp: key expired");
    case srtp_err_status_parse_err: return common::Error("srtp: invalid packet");
    case srtp_err_status_bad_mki: return common::Error("srtp: unknown MKI");
    default: return common::Error(common::Sprintf("srtp: error %d", static_cast<int>(st)));
  }
}

// libsrtp's process-wide state, initialised once.
srtp_err_status_t Init() {
  static const srtp_err_status_t st = srtp_init();
  return st;
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

common::Status CheckRoom(std::span<uint8_t> buf, size_t len, size_t trailer) {
  if (len > buf.size() || buf.size() - len < trailer) return common::Fail("srtp: no room for the trailer");
  if (len > static_cast<size_t>(INT_MAX) - trailer) return common::Fail("srtp: packet too big");
  return common::Ok();
}

common::Status CheckLength(std::span<uint8_t> pkt) {
  if (pkt.size() > static_cast<size_t>(INT_MAX)) return common::Fail("srtp: packet too big");
  return common::Ok();
}

}  // namespace

// The libsrtp session and the policy it was made from, kept for the streams
// that SetROC adds later (libsrtp derives their keys from it again).
struct Context::Session {
  srtp_t session = nullptr;
  srtp_policy_t policy{};
  uint8_t key[MasterKeyLength + MasterSaltLength] = {};
  std::vector<uint8_t> mki;
  srtp_master_key_t master{};
  srtp_master_key_t* masters[1] = {&master};

  ~Session() {
    if (session != nullptr) srtp_dealloc(session);
  }
};

common::Result<std::unique_ptr<Context>> Context::New(common::ByteView key_and_salt, common::ByteView mki) {
  if (key_and_salt.size() != MasterKeyLength + MasterSaltLength) {
    return common::Fail(common::Sprintf("srtp: invalid master key length %d", key_and_salt.size()));
  }
  if (mki.size() > MaxMKILength) return common::Fail(common::Sprintf("srtp: MKI too long (%d bytes)", mki.size()));
  if (auto st = Init(); st != srtp_err_status_ok) return common::Fail(StatusError(st));

  auto s = std::make_unique<Session>();
  std::memcpy(s->key, key_and_salt.data(), sizeof(s->key));
  s->mki.assign(mki.begin(), mki.end());
  srtp_policy_t& p = s->policy;
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
  // One template for every SSRC, in either direction: libsrtp makes a stream
  // from it on the first packet of each SSRC.
  p.ssrc.type = ssrc_any_inbound;
  if (s->mki.empty()) {
    p.key = s->key;
  } else {
    s->master.key = s->key;
    s->master.mki_id = s->mki.data();
    s->master.mki_size = static_cast<unsigned int>(s->mki.size());
    p.keys = s->masters;
    p.num_master_keys = 1;
  }
  p.window_size = 1024;  // tolerates the reordering of UDP with room to spare
  p.allow_repeat_tx = 0;
  if (auto st = srtp_create(&s->session, &p); st != srtp_err_status_ok) {
    s->session = nullptr;
    return common::Fail(StatusError(st));
  }
  const size_t mki_length = s->mki.size();
  return std::unique_ptr<Context>(new Context(std::move(s), mki_length));
}

Context::Context(std::unique_ptr<Session> s, size_t mki_length) : session_(std::move(s)), mki_length_(mki_length) {}

Context::~Context() = default;

common::Status Context::SetROC(uint32_t ssrc, uint32_t roc) {
  srtp_err_status_t st = srtp_set_stream_roc(session_->session, ssrc, roc);
  if (st == srtp_err_status_bad_param) {
    // No stream yet for this SSRC: add one of its own, then preset it.
    srtp_policy_t p = session_->policy;
    p.ssrc.type = ssrc_specific;
    p.ssrc.value = ssrc;
    p.next = nullptr;
    if (st = srtp_add_stream(session_->session, &p); st != srtp_err_status_ok) return common::Fail(StatusError(st));
    st = srtp_set_stream_roc(session_->session, ssrc, roc);
  }
  if (st != srtp_err_status_ok) return common::Fail(StatusError(st));
  presets_[ssrc] = roc;
  return common::Ok();
}

uint32_t Context::ROC(uint32_t ssrc) const {
  if (auto it = presets_.find(ssrc); it != presets_.end()) return it->second;
  uint32_t roc = 0;
  if (srtp_get_stream_roc(session_->session, ssrc, &roc) != srtp_err_status_ok) return 0;
  return roc;
}

void Context::Seen(std::span<const uint8_t> pkt, size_t ssrc_offset) {
  if (presets_.empty() || pkt.size() < ssrc_offset + 4) return;
  presets_.erase(Get32(pkt.data() + ssrc_offset));
}

common::Result<size_t> Context::ProtectRTP(std::span<uint8_t> buf, size_t len) {
  if (auto ok = CheckRoom(buf, len, MaxRTPTrailer); !ok) return common::Fail(ok.error());
  int n = static_cast<int>(len);
  const srtp_err_status_t st = srtp_protect_mki(session_->session, buf.data(), &n, mki_length_ > 0 ? 1 : 0, 0);
  if (st != srtp_err_status_ok) return common::Fail(StatusError(st));
  Seen(buf.first(len), 8);
  return static_cast<size_t>(n);
}

common::Result<size_t> Context::ProtectRTCP(std::span<uint8_t> buf, size_t len) {
  if (auto ok = CheckRoom(buf, len, MaxRTCPTrailer); !ok) return common::Fail(ok.error());
  int n = static_cast<int>(len);
  const srtp_err_status_t st = srtp_protect_rtcp_mki(session_->session, buf.data(), &n, mki_length_ > 0 ? 1 : 0, 0);
  if (st != srtp_err_status_ok) return common::Fail(StatusError(st));
  return static_cast<size_t>(n);
}

common::Result<size_t> Context::UnprotectRTP(std::span<uint8_t> pkt) {
  if (auto ok = CheckLength(pkt); !ok) return common::Fail(ok.error());
  int n = static_cast<int>(pkt.size());
  const srtp_err_status_t st = srtp_unprotect_mki(session_->session, pkt.data(), &n, mki_length_ > 0 ? 1 : 0);
  if (st != srtp_err_status_ok) return common::Fail(StatusError(st));
  Seen(pkt, 8);
  return static_cast<size_t>(n);
}

common::Result<size_t> Context::UnprotectRTCP(std::span<uint8_t> pkt) {
  if (auto ok = CheckLength(pkt); !ok) return common::Fail(ok.error());
  int n = static_cast<int>(pkt.size());
  const srtp_err_status_t st = srtp_unprotect_rtcp_mki(session_->session, pkt.data(), &n, mki_length_ > 0 ? 1 : 0);
  if (st != srtp_err_status_ok) return common::Fail(StatusError(st));
  return static_cast<size_t>(n);
}

}  // namespace rivelka::srtp
