#include "rtsplib/server/engine.hpp"

#include "common/url.hpp"
#include "rtsplib/auth/verify.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/headers/authorization.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/session_engine.hpp"

namespace rivelka {
namespace {

constexpr std::string_view kAuthRealm = "ipcam";

// The feature tag of ONVIF back channels (ONVIF Streaming Specification,
// "Require: www.onvif.org/ver20/backchannel").
constexpr std::string_view kBackChannelFeature = "www.onvif.org/ver20/backchannel";

}  // namespace

bool CheckMulticastEnabled(std::string_view multicast_ip_range, std::string_view query) {
  if (multicast_ip_range.empty()) return false;
  // A query that does not read as URL parameters enables nothing.
  size_t pos = 0;
  bool found = false;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      auto key = common::QueryUnescape(pair.substr(0, eq));
      if (!key) return false;
      if (eq != std::string_view::npos && !common::QueryUnescape(pair.substr(eq + 1))) return false;
      if (pair.find(';') != std::string_view::npos) return false;
      found = found || *key == "vlcmulticast";
    }
    pos = amp + 1;
  }
  return found;
}

bool CredentialsProvided(const base::Request& req) {
  auto it = req.Header.find("Authorization");
  if (it == req.Header.end()) return false;
  headers::Authorization a;
  if (!a.Unmarshal(it->second)) return false;
  return !a.Username.empty();
}

namespace detail {

std::string PublicMethods(const ServerOffers& offers) {
  std::string out;
  auto add = [&out](std::string_view m) {
    if (!out.empty()) out += ", ";
    out += m;
  };
  if (offers.Describe) add("DESCRIBE");
  if (offers.Announce) add("ANNOUNCE");
  if (offers.Setup) add("SETUP");
  if (offers.Play) add("PLAY");
  if (offers.Record) add("RECORD");
  if (offers.Pause) add("PAUSE");
  add("GET_PARAMETER");
  if (offers.SetParameter) add("SET_PARAMETER");
  add("TEARDOWN");
  return out;
}

ServerReply Reply(base::StatusCode code, std::optional<common::Error> err) {
  ServerReply r;
  r.Response.StatusCode = code;
  r.Error = std::move(err);
  return r;
}

ServerConnEngine::Route ServerConnEngine::Request(const base::Request& req, const ServerOffers& offers) const {
  Route r;
  auto cseq = req.Header.find("CSeq");
  if (cseq == req.Header.end() || cseq->second.size() != 1) {
    r.Reply = Reply(base::StatusBadRequest, liberrors::ErrServerCSeqMissing{});
    return r;
  }
  const std::string& m = req.Method;
  if (m != base::Options && !req.URL) {
    r.Reply = Reply(base::StatusBadRequest, liberrors::ErrServerInvalidPath{});
    return r;
  }
  // The session named: the header's value when it has exactly one, as it
  // is (nothing after a ";" is cut).
  if (auto it = req.Header.find("Session"); it != req.Header.end() && it->second.size() == 1) {
    r.SessionID = it->second[0];
  }
  const bool named = !r.SessionID.empty();
  auto to_session = [&r](bool create) {
    r.Kind = To::Session;
    r.Create = create;
    return r;
  };

  if (m == base::Options) {
    if (named) return to_session(false);
    r.Reply = Reply(base::StatusOK);
    r.Reply.Response.Header["Public"] = base::HeaderValue{PublicMethods(offers)};
    return r;
  }
  if (m == base::Describe && offers.Describe) {
    r.Kind = To::Describe;
    PathAndQuery(*req.URL, false, r.Path, r.Query);
    return r;
  }
  if ((m == base::Announce && offers.Announce) || (m == base::Setup && offers.Setup)) return to_session(true);
  if (named &&
      ((m == base::Play && offers.Play) || (m == base::Record && offers.Record) || (m == base::Pause && offers.Pause) ||
       m == base::Teardown || m == base::GetParameter || m == base::SetParameter)) {
    return to_session(false);
  }
  if (!named &&
      ((m == base::GetParameter && offers.GetParameter) || (m == base::SetParameter && offers.SetParameter))) {
    r.Kind = To::Parameter;
    PathAndQuery(*req.URL, false, r.Path, r.Query);
    return r;
  }
  r.Reply = Reply(base::StatusNotImplemented);
  return r;
}

std::optional<ServerReply> ServerConnEngine::CheckLink(std::string_view id, std::string_view linked) {
  if (!id.empty() && id != linked) return Reply(base::StatusBadRequest, liberrors::ErrServerLinkedToOtherSession{});
  return std::nullopt;
}

ServerReply ServerConnEngine::SessionRefused(common::Error e) {
  const bool not_found = liberrors::Is<liberrors::ErrServerSessionNotFound>(e);
  return Reply(not_found ? base::StatusSessionNotFound : base::StatusBadRequest, std::move(e));
}

ServerConnEngine::Described ServerConnEngine::Describe(const base::Request& req, std::string_view query,
                                                       ServerStreamAnswer ans) const {
  Described d;
  if (ans.Response.StatusCode != base::StatusOK) {
    d.Reply = ServerReply{std::move(ans.Response), std::move(ans.Error), std::nullopt};
    return d;
  }
  if (ans.Stream == nullptr && ans.Response.Body.empty()) {
    Abort("stream should be not nil or response body should be nonempty when StatusCode is StatusOK");
  }
  ans.Response.Header["Content-Base"] = base::HeaderValue{req.URL->String() + "/"};
  ans.Response.Header["Content-Type"] = base::HeaderValue{"application/sdp"};
  if (ans.Stream == nullptr) {
    d.Reply = ServerReply{std::move(ans.Response), std::move(ans.Error), std::nullopt};
    return d;
  }
  d.NeedsDescription = true;
  d.Multicast = CheckMulticastEnabled(s_->MulticastIPRange, query);
  if (auto it = req.Header.find("Require"); it != req.Header.end()) {
    for (const auto& v : it->second) d.BackChannels = d.BackChannels || v == kBackChannelFeature;
  }
  d.Reply = ServerReply{std::move(ans.Response), std::nullopt, std::nullopt};
  return d;
}

ServerReply ServerConnEngine::WithDescription(ServerReply pending, common::Result<description::Session> desc) {
  if (!desc) return Reply(base::StatusInternalServerError, desc.error());
  auto sdp = desc->Marshal();
  if (!sdp) return Reply(base::StatusInternalServerError, sdp.error());
  pending.Response.Body = std::move(*sdp);
  return pending;
}

ServerReply ServerConnEngine::Finish(const base::Request& req, ServerReply r) {
  if (r.Error && liberrors::Is<liberrors::ErrServerAuth>(*r.Error) && !CredentialsProvided(req)) {
    if (auto ok = auth::EnsureNonce(auth_nonce_); ok) {
      r.Response.Header["WWW-Authenticate"] = auth::GenerateWWWAuthenticate(s_->AuthMethods, kAuthRealm, auth_nonce_);
      r.Error.reset();
    }
  }
  if (!(r.Error && liberrors::Is<liberrors::ErrServerCSeqMissing>(*r.Error))) {
    auto it = req.Header.find("CSeq");
    r.Response.Header["CSeq"] = it != req.Header.end() ? it->second : base::HeaderValue{};
  }
  r.Response.Header["Server"] = base::HeaderValue{"rivelka"};
  return r;
}

bool ServerConnEngine::VerifyCredentials(const base::Request& req, std::string_view user, std::string_view pass) {
  if (user.empty()) return false;
  if (auto ok = auth::EnsureNonce(auth_nonce_); !ok) return false;
  return static_cast<bool>(auth::Verify(req, user, pass, s_->AuthMethods, kAuthRealm, auth_nonce_));
}

std::optional<std::chrono::nanoseconds> ServerConnEngine::ReadTimeout(bool recording) const {
  if (frames_) return recording ? s_->ReadTimeout : s_->IdleTimeout;
  if (recording) return std::nullopt;
  return s_->IdleTimeout;
}

common::Error ServerConnEngine::UnexpectedResponse() { return liberrors::ErrServerUnexpectedResponse{}; }

std::optional<common::Error> ServerConnEngine::CheckFrame() const {
  if (frames_) return std::nullopt;
  return liberrors::ErrClientUnexpectedFrame{};
}

}  // namespace detail
}  // namespace rivelka
