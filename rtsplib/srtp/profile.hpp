// The SRTP protection profiles this code base speaks, their key sizes, and
// the keys of both directions taken from DTLS-SRTP's exported material.
//
//   AES_CM_128_HMAC_SHA1_80  RFC 3711's default transform (RFC 4568 name):
//                            AES-128 in counter mode, HMAC-SHA1 tag of 80 bits
//   AES_CM_128_HMAC_SHA1_32  the same with a 32-bit tag on SRTP (SRTCP keeps
//                            80 bits, RFC 5764 section 4.1.2)
//   AEAD_AES_128_GCM         RFC 7714: AES-128 in Galois/counter mode, 16-byte
//                            tag, 12-byte salt
//
// After a DTLS handshake that negotiated use_srtp, both sides export
// 2 * (key + salt) bytes with the label "EXTRACTOR-dtls_srtp" and split them
// as RFC 5764 section 4.2 lays them out:
//
//   auto keys = srtp::KeysFromExportedMaterial(profile, material, is_dtls_client);
//   auto out = srtp::Context::New(profile, keys->Local, {});   // protects what we send
//   auto in = srtp::Context::New(profile, keys->Remote, {});   // unprotects what we receive
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::srtp {

enum class Profile : uint8_t {
  AES_CM_128_HMAC_SHA1_80,
  AES_CM_128_HMAC_SHA1_32,
  AEAD_AES_128_GCM,
};

// Master key length: 16 bytes for every profile here.
[[nodiscard]] size_t MasterKeyLengthOf(Profile p);
// Master salt length: 14 bytes, 12 for AEAD_AES_128_GCM.
[[nodiscard]] size_t MasterSaltLengthOf(Profile p);
// The tag an SRTP packet carries: 10, 4 or 16 bytes.
[[nodiscard]] size_t RTPTagLengthOf(Profile p);
// The tag an SRTCP packet carries: 10 bytes, 16 for AEAD_AES_128_GCM.
[[nodiscard]] size_t RTCPTagLengthOf(Profile p);

// The profile's name in RFC 4568 and RFC 7714 ("AES_CM_128_HMAC_SHA1_80").
[[nodiscard]] std::string_view ProfileName(Profile p);

// The SRTPProtectionProfile values of DTLS's use_srtp extension (RFC 5764
// section 4.1.2, RFC 7714 section 14.2): 0x0001, 0x0002 and 0x0007.
[[nodiscard]] uint16_t DTLSProfileID(Profile p);
[[nodiscard]] std::optional<Profile> ProfileFromDTLSID(uint16_t id);

// The master key and salt of each direction, each as key followed by salt.
struct DirectionKeys {
  common::Bytes Local;   // protects what this side sends
  common::Bytes Remote;  // unprotects what the peer sends
};

// Splits the keying material exported after a DTLS-SRTP handshake (RFC 5764
// section 4.2: client key, server key, client salt, server salt) by this
// side's DTLS role. Fails with "srtp: keying material of %d bytes, want %d".
[[nodiscard]] common::Result<DirectionKeys> KeysFromExportedMaterial(Profile p, common::ByteView material,
                                                                     bool is_dtls_client);

// The length of that material: 60 bytes, 56 for AEAD_AES_128_GCM.
[[nodiscard]] size_t ExportedMaterialLengthOf(Profile p);

}  // namespace rivelka::srtp
