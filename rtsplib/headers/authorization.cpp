/*
 * Reads and writes the credentials a client sends with a request. After the shared method split
 * the two methods part: Basic carries one base64 blob holding both name and password, while Digest
 * carries a parameter list that goes through the same reader as the challenge.
 */
#include "rtsplib/headers/authorization.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/headers/auth_params.hpp"

namespace rivelka::headers {

common::Status Authorization::Unmarshal(const base::HeaderValue& v) {
  std::string_view rest;
  auto method = detail::ReadAuthMethod(v, rest);
  if (!method) return common::Fail(method.error());
  Method = *method;

  if (Method == AuthMethodBasic) {
    auto decoded = common::Base64Decode(rest);
    if (!decoded) return common::Fail("invalid value");
    // `pair` only views the decoded bytes, so both halves are copied into the record before
    // `decoded` goes out of scope.
    const std::string_view pair = common::AsString(*decoded);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return common::Fail("invalid value");
    // "u:p:q" gives the name "u" and the password "p:q". A lone ":" is accepted and gives two
    // empty strings.
    Username = std::string(pair.substr(0, colon));
    BasicPass = std::string(pair.substr(colon + 1));
    return common::Ok();
  }

  const detail::AuthParam params[] = {
      {"username", &Username}, {"realm", &Realm}, {"nonce", &Nonce},   {"uri", &URI}, {"response", &Response},
      {"opaque", &Opaque},     {"qop", &Qop},     {"cnonce", &Cnonce}, {"nc", &Nc},   {"algorithm", &Algorithm}};
  // The five plain strings must all be found; the five optional fields may stay unset without
  // making the result false.
  auto all = detail::ReadAuthParams(rest, params);
  if (!all) return common::Fail(all.error());
  if (!*all) return common::Fail("one or more digest fields are missing");
  return common::Ok();
}

base::HeaderValue Authorization::Marshal() const {
  if (Method == AuthMethodBasic) {
    const std::string pair = Username + ":" + BasicPass;
    return {"Basic " + common::Base64Encode(common::AsBytes(pair))};
  }
  std::string out = "Digest username=\"" + Username + "\", realm=\"" + Realm + "\", nonce=\"" + Nonce +
                    "\", uri=\"" + URI + "\", response=\"" + Response + "\"";
  if (Opaque) out += ", opaque=\"" + *Opaque + "\"";
  if (Qop) out += ", qop=" + *Qop;
  if (Nc) out += ", nc=" + *Nc;
  if (Cnonce) out += ", cnonce=\"" + *Cnonce + "\"";
  if (Algorithm) out += common::Sprintf(", algorithm=\"%s\"", String(*Algorithm));
  return {out};
}

}  // namespace rivelka::headers
