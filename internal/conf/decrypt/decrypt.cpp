/*
 * Turns base64 text into the plaintext of a secretbox: it drops line ends, decodes, checks the
 * length, builds a fixed-size key and opens the box.
 */
#include "internal/conf/decrypt/decrypt.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/encoding.hpp"

namespace velm::conf::decrypt {

common::Result<common::Bytes> Decrypt(std::string_view key, common::ByteView content) {
  std::string text;
  text.reserve(content.size());
  for (const uint8_t c : content) {
    if (c != '\r' && c != '\n') text += static_cast<char>(c);
  }
  auto box = common::Base64Decode(text);
  if (!box) return common::Fail(box.error());
  // The smallest possible box is 24 + 16 = 40 bytes, an empty message; this bound keeps the size
  // subtractions below from wrapping.
  if (box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES || sodium_init() < 0) {
    return common::Fail("decryption error");
  }

  std::array<uint8_t, crypto_secretbox_KEYBYTES> k{};
  std::copy_n(key.begin(), std::min(key.size(), k.size()), k.begin());
  const uint8_t* nonce = box->data();
  const uint8_t* sealed = box->data() + crypto_secretbox_NONCEBYTES;
  const size_t sealed_size = box->size() - crypto_secretbox_NONCEBYTES;
  // At least one byte, so that an empty message still has a buffer.
  common::Bytes plain(std::max<size_t>(1, sealed_size - crypto_secretbox_MACBYTES));
  const int rc = crypto_secretbox_open_easy(plain.data(), sealed, sealed_size, nonce, k.data());
  // Wiped before the result is looked at, so the key copy is cleared on failure as well.
  sodium_memzero(k.data(), k.size());
  if (rc != 0) return common::Fail("decryption error");
  plain.resize(sealed_size - crypto_secretbox_MACBYTES);
  return plain;
}

}  // namespace velm::conf::decrypt
