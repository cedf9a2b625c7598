// The security policy payload SP of MIKEY (RFC 3830 section 6.10) with the
// SRTP policy parameters of section 6.10.1.
//
// Wire form, 5 + P bytes: next payload (1), policy number (1), protocol
// type (1), policy parameter length P (2), then parameters filling exactly P
// bytes, each: type (1), length (1), value.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::mikey {

enum PayloadSPProtType : uint8_t {
  PayloadSPProtTypeSRTP = 0,
};

// Parameter types of the SRTP policy (RFC 3830 section 6.10.1). Reading
// accepts any type byte.
enum PayloadSPPolicyParamType : uint8_t {
  PayloadSPPolicyParamTypeEncrAlg = 0,
  PayloadSPPolicyParamTypeSessionEncrKeyLen = 1,
  PayloadSPPolicyParamTypeAuthAlg = 2,
  PayloadSPPolicyParamTypeSessionAuthKeyLen = 3,
  PayloadSPPolicyParamTypeSessionSaltKeyLen = 4,
  PayloadSPPolicyParamTypeSRTPPseudoRandFun = 5,
  PayloadSPPolicyParamTypeKeyDerRate = 6,
  PayloadSPPolicyParamTypeSRTPEncrOffOn = 7,
  PayloadSPPolicyParamTypeSRTCPEncrOffOn = 8,
  PayloadSPPolicyParamTypeSenderFECOrder = 9,
  PayloadSPPolicyParamTypeSRTPAuthOffOn = 10,
  PayloadSPPolicyParamTypeAuthTagLen = 11,
  PayloadSPPolicyParamTypeSRTPPrefixLen = 12,
};

struct PayloadSPPolicyParam {
  PayloadSPPolicyParamType Type = PayloadSPPolicyParamTypeEncrAlg;
  common::Bytes Value;

  friend bool operator==(const PayloadSPPolicyParam&, const PayloadSPPolicyParam&) = default;
};

struct PayloadSP {
  uint8_t PolicyNo = 0;
  PayloadSPProtType ProtType = PayloadSPProtTypeSRTP;
  std::vector<PayloadSPPolicyParam> PolicyParams;

  friend bool operator==(const PayloadSP&, const PayloadSP&) = default;

  // Used by `Message`: reads the payload at the start of `buf`; returns the
  // bytes consumed. Fails with "buffer too short", "unsupported prot type:
  // %v" or "policy param overflowed".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  [[nodiscard]] size_t MarshalSize() const;
  // Writes everything but the next-payload byte. Fails when a value is
  // longer than 255 bytes or the parameters take more than 65535.
  [[nodiscard]] common::Status MarshalTo(std::span<uint8_t> buf) const;
};

}  // namespace rivelka::mikey
