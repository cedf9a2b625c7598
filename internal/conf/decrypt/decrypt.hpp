// Deciphering of an enciphered configuration file.
//
// The file holds standard base64 text (line ends anywhere are ignored) of a
// 24-byte nonce followed by a NaCl secretbox (XSalsa20-Poly1305) sealed with
// that nonce. The key is the text of a variable taken as bytes: its first 32
// bytes, or all of it followed by zero bytes up to 32. The program only
// deciphers; any tool with a secretbox can encipher, for example PyNaCl:
//
//   box = nacl.secret.SecretBox(key.ljust(32, b"\0")[:32])
//   open("velmlive.yml", "wb").write(base64.b64encode(box.encrypt(plain)))
#pragma once

#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::conf::decrypt {

// Fails with the base64 decoder's message, or "decryption error" when the
// box does not open (a wrong key, changed bytes) or is too short.
[[nodiscard]] common::Result<common::Bytes> Decrypt(std::string_view key, common::ByteView content);

}  // namespace velm::conf::decrypt
