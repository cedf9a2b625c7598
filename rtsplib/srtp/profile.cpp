/*
 * Maps each protection profile to its sizes, name and DTLS identifier, and cuts exported DTLS
 * keying material into one key per direction. The key and salt lengths are the base: the expected
 * length of the material and the offsets of the split are computed from them, so a new profile has
 * to be added there as well as in the switches.
 */
#include "rtsplib/srtp/profile.hpp"

#include "common/format.hpp"

namespace rivelka::srtp {

size_t MasterKeyLengthOf(Profile) { return 16; }

size_t MasterSaltLengthOf(Profile p) { return p == Profile::AEAD_AES_128_GCM ? 12 : 14; }

size_t RTPTagLengthOf(Profile p) {
  switch (p) {
    case Profile::AES_CM_128_HMAC_SHA1_80: return 10;
    case Profile::AES_CM_128_HMAC_SHA1_32: return 4;
    case Profile::AEAD_AES_128_GCM: return 16;
  }
  // Reached only by a value that is none of the enumerators.
  return 10;
}

size_t RTCPTagLengthOf(Profile p) { return p == Profile::AEAD_AES_128_GCM ? 16 : 10; }

std::string_view ProfileName(Profile p) {
  switch (p) {
    case Profile::AES_CM_128_HMAC_SHA1_80: return "AES_CM_128_HMAC_SHA1_80";
    case Profile::AES_CM_128_HMAC_SHA1_32: return "AES_CM_128_HMAC_SHA1_32";
    case Profile::AEAD_AES_128_GCM: return "AEAD_AES_128_GCM";
  }
  return "";
}

uint16_t DTLSProfileID(Profile p) {
  switch (p) {
    case Profile::AES_CM_128_HMAC_SHA1_80: return 0x0001;
    case Profile::AES_CM_128_HMAC_SHA1_32: return 0x0002;
    case Profile::AEAD_AES_128_GCM: return 0x0007;
  }
  return 0;
}

std::optional<Profile> ProfileFromDTLSID(uint16_t id) {
  switch (id) {
    case 0x0001: return Profile::AES_CM_128_HMAC_SHA1_80;
    case 0x0002: return Profile::AES_CM_128_HMAC_SHA1_32;
    case 0x0007: return Profile::AEAD_AES_128_GCM;
    default: return std::nullopt;
  }
}

size_t ExportedMaterialLengthOf(Profile p) { return 2 * (MasterKeyLengthOf(p) + MasterSaltLengthOf(p)); }

common::Result<DirectionKeys> KeysFromExportedMaterial(Profile p, common::ByteView material, bool is_dtls_client) {
  const size_t k = MasterKeyLengthOf(p);
  const size_t s = MasterSaltLengthOf(p);
  // The exact length is what keeps the ranges below inside the material.
  if (material.size() != ExportedMaterialLengthOf(p)) {
    return common::Fail(
        common::Sprintf("srtp: keying material of %d bytes, want %d", material.size(), ExportedMaterialLengthOf(p)));
  }
  // client_write_key | server_write_key | client_write_salt | server_write_salt
  auto key_and_salt = [&](size_t which) {
    common::Bytes out(material.begin() + static_cast<ptrdiff_t>(which * k),
                      material.begin() + static_cast<ptrdiff_t>((which + 1) * k));
    // The salts start after both keys: for the server's with GCM, 2 * 16 + 1 * 12 = 44, up to 56.
    const auto salt = material.subspan(2 * k + which * s, s);
    out.insert(out.end(), salt.begin(), salt.end());
    return out;
  };
  DirectionKeys keys;
  // Index 0 is the client's half, 1 the server's; each side sends with its own.
  keys.Local = key_and_salt(is_dtls_client ? 0 : 1);
  keys.Remote = key_and_salt(is_dtls_client ? 1 : 0);
  return keys;
}

}  // namespace rivelka::srtp
