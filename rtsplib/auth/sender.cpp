#include "rtsplib/auth/sender.hpp"

#include "common/format.hpp"
#include "rtsplib/auth/digest.hpp"
#include "rtsplib/auth/verify.hpp"
#include "rtsplib/headers/authorization.hpp"

namespace rivelka::auth {
namespace {

// The challenge asks for qop "auth" (RFC 7616 section 3.3): one item of its
// comma-separated qop list, stripped of white space, is "auth". "auth-int"
// alone does not count.
bool HasQOPAuth(const headers::Authenticate& a) {
  if (!a.Qop) return false;
  std::string_view rest = *a.Qop;
  while (true) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    const size_t first = item.find_first_not_of(" \t\r\n\v\f");
    item = first == std::string_view::npos ? std::string_view() : item.substr(first);
    item = item.substr(0, item.find_last_not_of(" \t\r\n\v\f") + 1);
    if (item == "auth") return true;
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

}  // namespace

common::Status Sender::Initialize() {
  for (const auto& value : WWWAuth) {
    headers::Authenticate a;
    if (!a.Unmarshal({value})) continue;
    const bool take = !authenticate_ || a.Algorithm == headers::AuthAlgorithmSHA256 ||
                      authenticate_->Method == headers::AuthMethodBasic;
    if (take) authenticate_ = std::move(a);
  }
  if (!authenticate_) return common::Fail("no authentication methods available");

  if (HasQOPAuth(*authenticate_)) {
    qop_auth_ = true;
    auto nonce = GenerateNonce();
    if (!nonce) return common::Fail(nonce.error());
    cnonce_ = std::move(*nonce);
  }
  return common::Ok();
}

void Sender::AddAuthorization(base::Request& req) {
  const std::string uri = base::RequestTarget(req.URL);
  headers::Authorization h;
  h.Username = User;

  if (authenticate_->Method == headers::AuthMethodBasic) {
    h.Method = headers::AuthMethodBasic;
    h.BasicPass = Pass;
  } else {
    h.Method = headers::AuthMethodDigest;
    h.Realm = authenticate_->Realm;
    h.Nonce = authenticate_->Nonce;
    h.URI = uri;
    h.Opaque = authenticate_->Opaque;
    h.Algorithm = authenticate_->Algorithm;
    std::string middle = authenticate_->Nonce;
    if (qop_auth_) {
      ++nc_;
      const std::string nc = common::Sprintf("%08x", nc_);
      h.Qop = "auth";
      h.Cnonce = cnonce_;
      h.Nc = nc;
      middle += ":" + nc + ":" + cnonce_ + ":auth";
    }
    h.Response = detail::DigestResponse(authenticate_->Algorithm.value_or(headers::AuthAlgorithmMD5), User,
                                        authenticate_->Realm, Pass, middle, req.Method, uri);
  }
  req.Header["Authorization"] = h.Marshal();
}

}  // namespace rivelka::auth
