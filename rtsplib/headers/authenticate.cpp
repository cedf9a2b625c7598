/*
 * Reads and writes one authentication challenge and holds the method and algorithm words shared
 * with the credentials header. Unmarshal takes the method first, because the method decides which
 * parameters are read and which are required, then has them stored straight into the record
 * through pointers to its fields. Marshal goes the other way and builds a single value.
 */
#include "rtsplib/headers/authenticate.hpp"

#include "common/format.hpp"
#include "rtsplib/headers/auth_params.hpp"

namespace rivelka::headers {

std::string_view String(AuthAlgorithm a) { return a == AuthAlgorithmSHA256 ? "SHA-256" : "MD5"; }

common::Result<AuthAlgorithm> ParseAuthAlgorithm(std::string_view v) {
  // Lowers a copy, since the error below shows `v` as received. Only A to Z change, whatever the
  // locale.
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "md5") return AuthAlgorithmMD5;
  if (lower == "sha-256") return AuthAlgorithmSHA256;
  return common::Fail(common::Sprintf("unrecognized algorithm: %v", v));
}

namespace detail {

common::Result<AuthMethod> SplitAuthMethod(std::string_view value, std::string_view& rest) {
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos) {
    return common::Fail(common::Sprintf("unable to split between method and keys (%v)", value));
  }
  const std::string_view word = value.substr(0, blank);
  // Only the first blank is consumed: "Digest  realm" with two blanks leaves " realm". `rest` is
  // set before the word is checked, so it changes even when the method is refused.
  rest = value.substr(blank + 1);
  if (word == "Basic") return AuthMethodBasic;
  if (word == "Digest") return AuthMethodDigest;
  return common::Fail(common::Sprintf("invalid method (%s)", word));
}

}  // namespace detail

common::Status Authenticate::Unmarshal(const base::HeaderValue& v) {
  std::string_view rest;
  auto method = detail::ReadAuthMethod(v, rest);
  if (!method) return common::Fail(method.error());
  Method = *method;
  // A Basic challenge reads the realm alone, the first parameter.
  const bool basic = Method == AuthMethodBasic;
  const detail::AuthParam params[] = {{"realm", &Realm}, {"nonce", &Nonce}, {"opaque", &Opaque},
                                      {"stale", &Stale}, {"qop", &Qop},     {"algorithm", &Algorithm}};
  // Cutting the list to one entry also lowers the required count to one, so Basic does not ask for
  // a nonce. "realm" must stay first in `params` for this to hold.
  auto all = detail::ReadAuthParams(rest, std::span(params).first(basic ? 1 : std::size(params)));
  if (!all) return common::Fail(all.error());
  if (!*all) return common::Fail(basic ? "realm is missing" : "one or more digest fields are missing");
  return common::Ok();
}

base::HeaderValue Authenticate::Marshal() const {
  if (Method == AuthMethodBasic) return {"Basic realm=\"" + Realm + "\""};
  std::string out = "Digest realm=\"" + Realm + "\", nonce=\"" + Nonce + "\"";
  if (Opaque) out += ", opaque=\"" + *Opaque + "\"";
  if (Stale) out += ", stale=\"" + *Stale + "\"";
  if (Qop) out += ", qop=\"" + *Qop + "\"";
  if (Algorithm) out += common::Sprintf(", algorithm=\"%s\"", String(*Algorithm));
  return {out};
}

}  // namespace rivelka::headers
