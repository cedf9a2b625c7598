// What the readers of "WWW-Authenticate" and "Authorization" share (RFC 2617
// sections 3.2.1 and 3.2.2, RFC 7616 sections 3.3 and 3.4): the single value
// split into the method and the rest, and the comma-separated parameters
// read into the fields of the record.
//
//   std::string_view rest;
//   auto method = detail::ReadAuthMethod(v, rest);
//   const detail::AuthParam params[] = {{"realm", &Realm}, {"opaque", &Opaque}};
//   auto all = detail::ReadAuthParams(rest, params);  // false: "realm" missing
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/headers/authenticate.hpp"

namespace rivelka::headers::detail {

// Reads the single value of the header and splits it with SplitAuthMethod;
// `rest` points into `v`. Fails with the errors of both.
[[nodiscard]] common::Result<AuthMethod> ReadAuthMethod(const base::HeaderValue& v, std::string_view& rest);

// A parameter and the field of the record that keeps its value: a plain
// string for a required parameter, an optional one (a string, or an
// algorithm read with ParseAuthAlgorithm) for one that may be missing.
struct AuthParam {
  std::string_view key;
  std::variant<std::string*, std::optional<std::string>*, std::optional<AuthAlgorithm>*> field;
};

// Reads the key=value list `text` (KeyValParse with ',') into the fields of
// `params`; other keys are ignored. Returns whether every required parameter
// was given. Fails with the errors of KeyValParse and ParseAuthAlgorithm;
// the fields read before the failure keep their values.
[[nodiscard]] common::Result<bool> ReadAuthParams(std::string_view text, std::span<const AuthParam> params);

}  // namespace rivelka::headers::detail
