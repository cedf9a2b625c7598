/*
 * Holds an SRTP context behind a lock and converts its keys to and from the forms used in
 * signalling. MikeyToContext and SDESToContext validate the input, fill the public fields and call
 * Initialize, which creates the inner context w_. The packet methods work only after that and fail
 * with ErrNotInitialized before it. ContextToMikey goes the other way, writing the key, the MKI
 * and the current ROC of each listed SSRC into a message.
 */
#include "rtsplib/wrapped_srtp_context.hpp"

#include <mutex>
#include <string_view>

#include "common/format.hpp"
#include "common/random.hpp"
#include "rtsplib/srtp/context.hpp"

namespace rivelka {
namespace {

inline constexpr common::ErrorKind ErrNotInitialized{"SRTP context is not initialized"};

constexpr std::string_view kSDESSuite = "AES_CM_128_HMAC_SHA1_80";

// The SRTP policy of AES_CM_128_HMAC_SHA1_80 as MIKEY states it (RFC 3830
// section 6.10.1), in the order a sender writes it.
struct PolicyParam {
  mikey::PayloadSPPolicyParamType type;
  uint8_t value;
  std::string_view name;
  bool checked;  // required of a received message
};
// Serves both directions: ContextToMikey sends every row, while MikeyToContext looks only at those
// marked `checked`. The session authentication key length and the tag length are therefore sent
// but not examined on receipt.
constexpr PolicyParam kPolicy[] = {
    {mikey::PayloadSPPolicyParamTypeEncrAlg, 1, "PayloadSPPolicyParamTypeEncrAlg", true},  // AES-CM
    {mikey::PayloadSPPolicyParamTypeSessionEncrKeyLen, 16, "PayloadSPPolicyParamTypeSessionEncrKeyLen", true},
    {mikey::PayloadSPPolicyParamTypeAuthAlg, 1, "PayloadSPPolicyParamTypeAuthAlg", true},  // HMAC-SHA-1
    {mikey::PayloadSPPolicyParamTypeSessionAuthKeyLen, 20, "PayloadSPPolicyParamTypeSessionAuthKeyLen", false},
    {mikey::PayloadSPPolicyParamTypeSRTPEncrOffOn, 1, "PayloadSPPolicyParamTypeSRTPEncrOffOn", true},
    {mikey::PayloadSPPolicyParamTypeSRTCPEncrOffOn, 1, "PayloadSPPolicyParamTypeSRTCPEncrOffOn", true},
    {mikey::PayloadSPPolicyParamTypeSRTPAuthOffOn, 1, "PayloadSPPolicyParamTypeSRTPAuthOffOn", true},
    {mikey::PayloadSPPolicyParamTypeAuthTagLen, 10, "PayloadSPPolicyParamTypeAuthTagLen", false},
};

// Gives the first payload of the type and ignores later ones, or null if there is none. The
// pointer leads into `msg` and is valid only as long as its payload list is unchanged.
template <typename T>
const T* FirstPayload(const mikey::Message& msg) {
  for (const auto& p : msg.Payloads) {
    if (const auto* t = std::get_if<T>(&p)) return t;
  }
  return nullptr;
}

const mikey::PayloadSPPolicyParam* FirstParam(const mikey::PayloadSP& sp, mikey::PayloadSPPolicyParamType type) {
  for (const auto& p : sp.PolicyParams) {
    if (p.Type == type) return &p;
  }
  return nullptr;
}

}  // namespace

WrappedSRTPContext::WrappedSRTPContext() = default;
WrappedSRTPContext::~WrappedSRTPContext() = default;

// Key, MKI, SSRCs and StartROCs must be set before this call. w_ is assigned last, so a failure
// leaves it as it was. The mutex is not taken here, so the call has to finish before other threads
// use the object.
common::Status WrappedSRTPContext::Initialize() {
  auto w = srtp::Context::New(Key, MKI);
  if (!w) return common::Fail(w.error());
  // The lists are paired by index and the shorter one ends the loop; an SSRC without a start value
  // gets none set.
  for (size_t i = 0; i < SSRCs.size() && i < StartROCs.size(); ++i) {
    if (auto ok = (*w)->SetROC(SSRCs[i], StartROCs[i]); !ok) return ok;
  }
  w_ = std::move(*w);
  return common::Ok();
}

// Encrypts in place. The packet first grows by the largest possible trailer, then shrinks to the
// size ProtectRTP reports, or back to its old length on failure.
common::Status WrappedSRTPContext::EncryptRTP(common::Bytes& pkt) {
  if (!w_) return common::Fail(ErrNotInitialized);
  const size_t len = pkt.size();
  pkt.resize(len + srtp::MaxRTPTrailer);
  std::unique_lock lock(mutex_);
  auto n = w_->ProtectRTP(pkt, len);
  // The lock guards the shared context, not the caller's buffer, so it is released before the
  // resize.
  lock.unlock();
  pkt.resize(n ? *n : len);
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Status WrappedSRTPContext::EncryptRTCP(common::Bytes& pkt) {
  if (!w_) return common::Fail(ErrNotInitialized);
  const size_t len = pkt.size();
  // Same steps as EncryptRTP, but RTCP has its own trailer bound.
  pkt.resize(len + srtp::MaxRTCPTrailer);
  std::unique_lock lock(mutex_);
  auto n = w_->ProtectRTCP(pkt, len);
  lock.unlock();
  pkt.resize(n ? *n : len);
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

// Decryption is done by the single task that reads the media; the lock
// costs nothing then and keeps ROC safe on any context.
common::Result<size_t> WrappedSRTPContext::DecryptRTP(std::span<uint8_t> pkt) {
  if (!w_) return common::Fail(ErrNotInitialized);
  std::unique_lock lock(mutex_);
  // The result is produced before `lock` is destroyed, so the whole call runs under the lock.
  return w_->UnprotectRTP(pkt);
}

common::Result<size_t> WrappedSRTPContext::DecryptRTCP(std::span<uint8_t> pkt) {
  if (!w_) return common::Fail(ErrNotInitialized);
  std::unique_lock lock(mutex_);
  return w_->UnprotectRTCP(pkt);
}

uint32_t WrappedSRTPContext::ROC(uint32_t ssrc) const {
  // A shared lock lets several readers in together while keeping out the packet methods, which
  // lock exclusively. Before Initialize the answer is 0.
  std::shared_lock lock(mutex_);
  return w_ ? w_->ROC(ssrc) : 0;
}

common::Result<std::unique_ptr<WrappedSRTPContext>> MikeyToContext(const mikey::Message& msg, ntp::Time now) {
  const auto* t = FirstPayload<mikey::PayloadT>(msg);
  if (t == nullptr) return common::Fail("time payload not present");
  // RFC 3830 section 5.4: a message far from the receiver's clock may be a
  // replay.
  const auto diff = now - ntp::Decode(t->TSValue);
  // The window is open to both sides and includes its ends: a message 59 minutes old or ahead
  // passes, one 61 minutes off fails.
  if (diff > std::chrono::hours(1) || diff < -std::chrono::hours(1)) {
    return common::Fail("NTP difference is too high");
  }

  const auto* sp = FirstPayload<mikey::PayloadSP>(msg);
  if (sp == nullptr) return common::Fail("SP payload not present");
  for (const auto& want : kPolicy) {
    if (!want.checked) continue;
    const auto* p = FirstParam(*sp, want.type);
    // A parameter must be present as exactly one byte with the table's value; the encryption key
    // length, for instance, must be the single byte 16.
    if (p == nullptr || p->Value.size() != 1 || p->Value[0] != want.value) {
      return common::Fail(common::Sprintf("missing or unsupported policy: %s", want.name));
    }
  }

  const auto* kemac = FirstPayload<mikey::PayloadKEMAC>(msg);
  if (kemac == nullptr) return common::Fail("KEMAC payload not present");
  // An empty list fails here as well, so index 0 exists below.
  if (kemac->SubPayloads.size() != 1) return common::Fail("multiple keys are present");
  const auto& key = kemac->SubPayloads[0];
  if (key.KeyData.size() != SRTPKeyLength) {
    return common::Fail(common::Sprintf("unexpected key size: %d", key.KeyData.size()));
  }

  auto ctx = std::make_unique<WrappedSRTPContext>();
  ctx->Key = key.KeyData;
  // For other kinds of KV the MKI is left alone.
  if (key.KV == mikey::SubPayloadKeyDataKVSPI) ctx->MKI = key.SPI;
  for (const auto& e : msg.Header.CSIDMapInfo) {
    // Both lists grow together, which keeps the index pairing that Initialize relies on.
    ctx->SSRCs.push_back(e.SSRC);
    ctx->StartROCs.push_back(e.ROC);
  }
  if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
  return ctx;
}

common::Result<mikey::Message> ContextToMikey(const WrappedSRTPContext& ctx, ntp::Time now) {
  mikey::Message msg;
  msg.Header.Version = 1;
  msg.Header.DataType = mikey::DataTypeInitiatorPSK;
  msg.Header.V = false;
  msg.Header.PRFFunc = 0;
  msg.Header.CSBID = common::RandomUint32();
  msg.Header.CSIDMapType = mikey::CSIDMapTypeSRTPID;
  // Takes the ROC as it stands now instead of StartROCs, so a receiver that joins after the
  // sequence number has wrapped starts with the right value. Each call locks separately.
  for (const uint32_t ssrc : ctx.SSRCs) msg.Header.CSIDMapInfo.push_back({0, ssrc, ctx.ROC(ssrc)});

  msg.Payloads.emplace_back(mikey::PayloadT{0, ntp::Encode(now)});

  mikey::PayloadRAND rand;
  rand.Data.resize(16);
  common::RandomBytes(rand.Data);
  msg.Payloads.emplace_back(std::move(rand));

  mikey::PayloadSP sp;
  sp.PolicyNo = 0;
  sp.ProtType = mikey::PayloadSPProtTypeSRTP;
  for (const auto& p : kPolicy) sp.PolicyParams.push_back({p.type, {p.value}});
  msg.Payloads.emplace_back(std::move(sp));

  mikey::SubPayloadKeyData key;
  key.Type = mikey::SubPayloadKeyDataTypeTEK;
  key.KeyData = ctx.Key;
  // Mirrors MikeyToContext: an MKI travels as the SPI, and an empty one selects the null form.
  if (!ctx.MKI.empty()) {
    key.KV = mikey::SubPayloadKeyDataKVSPI;
    key.SPI = ctx.MKI;
  } else {
    key.KV = mikey::SubPayloadKeyDataKVNull;
  }
  // With NULL encryption and NULL MAC the key is carried as is, so its secrecy depends on the
  // channel that transports the message.
  msg.Payloads.emplace_back(mikey::PayloadKEMAC{mikey::PayloadKEMACEncrAlgNULL, {key}, mikey::PayloadKEMACMacAlgNULL});
  return msg;
}

// Accepts one suite and sets only the key. No SSRC is listed, so Initialize presets no ROC.
common::Result<std::unique_ptr<WrappedSRTPContext>> SDESToContext(const sdes::SDES& s) {
  if (s.Suite != kSDESSuite) return common::Fail(common::Sprintf("unsupported SDES crypto suite: %v", s.Suite));
  if (s.Key.size() != SRTPKeyLength) {
    return common::Fail(common::Sprintf("unexpected SDES key size: %d", s.Key.size()));
  }
  auto ctx = std::make_unique<WrappedSRTPContext>();
  ctx->Key = s.Key;
  if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
  return ctx;
}

}  // namespace rivelka
