#include "rtsplib/headers/authorization.hpp"

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "rtsplib/headers/key_val.hpp"

namespace rivelka::headers {

common::Status Authorization::Unmarshal(const base::HeaderValue& v) {
  auto text = SingleValue(v);
  if (!text) return common::Fail(text.error());
  std::string_view rest;
  auto method = detail::SplitAuthMethod(*text, rest);
  if (!method) return common::Fail(method.error());
  Method = *method;

  if (Method == AuthMethodBasic) {
    auto decoded = common::Base64Decode(rest);
    if (!decoded) return common::Fail("invalid value");
    const std::string_view pair = common::AsString(*decoded);
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return common::Fail("invalid value");
    Username = std::string(pair.substr(0, colon));
    BasicPass = std::string(pair.substr(colon + 1));
    return common::Ok();
  }

  auto kvs = KeyValParse(rest, ',');
  if (!kvs) return common::Fail(kvs.error());
  int required = 0;
  for (const auto& [k, val] : *kvs) {
    if (k == "username") {
      Username = val;
      ++required;
    } else if (k == "realm") {
      Realm = val;
      ++required;
    } else if (k == "nonce") {
      Nonce = val;
      ++required;
    } else if (k == "uri") {
      URI = val;
      ++required;
    } else if (k == "response") {
      Response = val;
      ++required;
    } else if (k == "opaque") {
      Opaque = val;
    } else if (k == "qop") {
      Qop = val;
    } else if (k == "cnonce") {
      Cnonce = val;
    } else if (k == "nc") {
      Nc = val;
    } else if (k == "algorithm") {
      auto a = ParseAuthAlgorithm(val);
      if (!a) return common::Fail(a.error());
      Algorithm = *a;
    }
  }
  // Keys are unique in the map, so five hits are the five keys.
  if (required != 5) return common::Fail("one or more digest fields are missing");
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
