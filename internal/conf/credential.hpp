// Credentials of the configuration: user names and passwords.
//
// A `Credential` is a text in one of three forms:
// - plain: the name or password itself, of the characters
//   A-Z a-z 0-9 ! $ ( ) * + . ; < = > [ ] ^ _ - { } @ # &;
// - "sha256:" and the standard base64 of the SHA-256 digest of the password
//   (what `openssl dgst -sha256 -binary | base64` prints);
// - "argon2:" and an argon2i or argon2id hash in its encoded form
//   ("$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>", what the argon2 tool
//   prints with -e).
// The empty text means "not set" and is always valid. Every form is checked
// when it is read, from the file, the environment or an API patch alike.
//
// `Check` compares a guess without leaking where it differs: plain and
// "sha256:" credentials are compared through their digests in constant time.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/conf/text_value.hpp"

namespace velm::conf {

struct Credential : TextValue<Credential> {
  using TextValue::TextValue;

  [[nodiscard]] bool IsSha256() const;
  [[nodiscard]] bool IsArgon2() const;
  [[nodiscard]] bool IsHashed() const { return IsSha256() || IsArgon2(); }

  // Whether the guess matches. An empty credential matches every guess:
  // callers decide whether "not set" may pass.
  [[nodiscard]] bool Check(std::string_view guess) const;

  // Refuses a text that is none of the three forms.
  [[nodiscard]] static common::Status Normalize(std::string& text);
};

}  // namespace velm::conf
