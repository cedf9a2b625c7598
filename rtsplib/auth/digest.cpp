#include "rtsplib/auth/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/encoding.hpp"

namespace rivelka::auth::detail {
namespace {

std::string HashHex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fails only when the digest is unavailable or memory runs out.
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
  return common::HexEncode(common::ByteView(out, len));
}

}  // namespace

std::string MD5Hex(std::string_view data) { return HashHex(EVP_md5(), data); }

std::string SHA256Hex(std::string_view data) { return HashHex(EVP_sha256(), data); }

std::string DigestResponse(headers::AuthAlgorithm alg, std::string_view user, std::string_view realm,
                           std::string_view pass, std::string_view middle, std::string_view method,
                           std::string_view uri) {
  auto h = alg == headers::AuthAlgorithmSHA256 ? SHA256Hex : MD5Hex;
  const std::string ha1 = h(std::string(user) + ":" + std::string(realm) + ":" + std::string(pass));
  const std::string ha2 = h(std::string(method) + ":" + std::string(uri));
  return h(ha1 + ":" + std::string(middle) + ":" + ha2);
}

}  // namespace rivelka::auth::detail
