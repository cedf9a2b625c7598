/*
 * Works out what an RTSP client does next, from values passed in and without touching a socket or
 * clock. ClientExchange holds the state that links requests: Prepare stamps a request from it, and
 * Process updates it from the answer, so a retried request goes through Prepare again to pick up
 * the new credentials. ClientTimers holds two deadlines that Take disarms as they fall due. The
 * remaining functions keep no state; they judge DESCRIBE answers, redirects, transports and ports
 * from their arguments alone, and report failures as values.
 */
#include "rtsplib/client_engine.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/sdpunmarshaler/unmarshal.hpp"

namespace rivelka {

std::string_view String(ClientState s) {
  switch (s) {
    case ClientStateInitial:
      return "initial";
    case ClientStatePrePlay:
      return "prePlay";
    case ClientStatePlay:
      return "play";
    case ClientStatePreRecord:
      return "preRecord";
    case ClientStateRecord:
      return "record";
  }
  return "unknown";
}

namespace detail {
namespace {

// The result is a view into the caller's text, so it must not outlive it; text made only of blanks
// gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The pointer refers to the value inside `h` and holds only while that entry exists; null means
// the header is absent.
const base::HeaderValue* Find(const base::Header& h, const std::string& key) {
  auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

}  // namespace

common::Status CheckClientState(ClientState s, std::initializer_list<ClientState> allowed) {
  for (auto a : allowed) {
    if (a == s) return common::Ok();
  }
  liberrors::ErrClientInvalidState err;
  for (auto a : allowed) err.AllowedList.emplace_back(a);
  err.State = s;
  return common::Fail(err);
}

std::string ClientCanonicalAddr(std::string_view scheme, std::string_view host) {
  std::string h;
  std::string port;
  // The split is tried first because a colon alone does not prove a port: IPv6 hosts contain
  // colons too. For "rtsps" and "cam" it fails, and the result is "cam:322".
  if (!conn::SplitHostPort(host, h, port)) {
    h = std::string(host);
    // A bare IPv6 literal in brackets, without a port.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    port = scheme == "rtsp" ? "554" : "322";
  }
  // By now the host has no brackets, so a colon left in it marks an IPv6 address and the brackets
  // go back on: "rtsp" with "[::1]" gives "[::1]:554".
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + port;
  return h + ":" + port;
}

bool SupportsGetParameter(const base::Response& res) {
  const auto* pub = Find(res.Header, "Public");
  if (pub == nullptr || pub->size() != 1) return false;
  std::string_view rest = (*pub)[0];
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma the substring is the whole rest, so the last item is tested before the loop
    // gives up. "OPTIONS, GET_PARAMETER" is tested as "OPTIONS", then as " GET_PARAMETER", which
    // matches once trimmed.
    if (TrimBlanks(rest.substr(0, comma)) == "GET_PARAMETER") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

common::Result<base::URL> FindBaseURL(const sdp::SessionDescription& sd, const base::Response& res,
                                      const base::URL& u) {
  if (auto control = sd.Attribute("control"); control && *control != "*") {
    auto ret = base::ParseURL(*control);
    if (!ret) return common::Fail(common::Sprintf("invalid control attribute: '%v'", *control));
    // Replaces whatever user information the attribute itself carried, so later requests keep the
    // credentials of the DESCRIBE.
    ret->User = u.User;
    return *ret;
  }
  const auto* cb = Find(res.Header, "Content-Base");
  if (cb == nullptr) return u;
  auto invalid = [&] { return common::Fail(common::Sprintf("invalid Content-Base: '%v'", *cb)); };
  if (cb->size() != 1) return invalid();
  common::Result<base::URL> ret;
  if ((*cb)[0].starts_with("/")) {
    ret = base::ParseURL(u.Scheme + "://" + u.Host + (*cb)[0]);
  } else {
    ret = base::ParseURL((*cb)[0]);
  }
  if (!ret) return invalid();
  ret->User = u.User;
  return *ret;
}

common::Result<std::shared_ptr<description::Session>> ReadDescribeAnswer(const base::Response& res,
                                                                          const base::URL& u) {
  const auto* ct = Find(res.Header, "Content-Type");
  if (ct == nullptr || ct->size() != 1) return common::Fail(liberrors::ErrClientContentTypeMissing{});
  const std::string_view value = (*ct)[0];
  // Parameters are cut off but blanks are not: "application/sdp; charset=utf-8" passes, while a
  // space before the semicolon makes the type unsupported.
  const std::string_view type = value.substr(0, value.find(';'));
  if (type != "application/sdp") {
    return common::Fail(liberrors::ErrClientContentTypeUnsupported{base::HeaderValue{std::string(type)}});
  }
  auto sd = sdpunmarshaler::Unmarshal(res.Body);
  if (!sd) return common::Fail(liberrors::ErrClientSDPInvalid{sd.error()});
  auto desc = std::make_shared<description::Session>();
  if (auto ok = desc->Unmarshal(*sd); !ok) return common::Fail(liberrors::ErrClientSDPInvalid{ok.error()});
  auto base_url = FindBaseURL(*sd, res, u);
  if (!base_url) return common::Fail(base_url.error());
  desc->BaseURL = std::move(*base_url);
  return desc;
}

bool IsRedirect(const base::Response& res) {
  if (res.StatusCode < base::StatusMovedPermanently || res.StatusCode > base::StatusUseProxy) return false;
  const auto* loc = Find(res.Header, "Location");
  return loc != nullptr && loc->size() == 1;
}

common::Result<base::URL> RedirectTarget(std::string_view scheme, const base::URL& from, const base::Response& res) {
  const auto* loc = Find(res.Header, "Location");
  if (loc == nullptr || loc->size() != 1) return common::Fail("invalid Location header");
  auto u = base::ParseURL((*loc)[0]);
  if (!u) return common::Fail(u.error());
  // Tests the scheme the client was set up with, not that of `from`, so the rule holds across a
  // chain of redirects.
  if (scheme == "rtsps" && u->Scheme != "rtsps") {
    return common::Fail("connection cannot be downgraded from RTSPS to RTSP");
  }
  const bool same_origin =
      u->Scheme == from.Scheme && ClientCanonicalAddr(u->Scheme, u->Host) == ClientCanonicalAddr(from.Scheme, from.Host);
  if (from.User && same_origin) u->User = from.User;
  return *u;
}

// ---- ClientExchange ---------------------------------------------------------

std::string ClientExchange::Prepare(base::Request& req) {
  // Assignment replaces earlier values, so the same request object can be stamped again for a
  // retry; it then carries a fresh CSeq.
  if (!session_.empty()) req.Header["Session"] = {session_};
  ++cseq_;
  std::string cseq = std::to_string(cseq_);
  req.Header["CSeq"] = {cseq};
  req.Header["User-Agent"] = {UserAgent};
  if (sender_) sender_->AddAuthorization(req);
  return cseq;
}

bool ClientExchange::IsAnswer(const base::Response& res, std::string_view cseq) {
  const auto* v = Find(res.Header, "CSeq");
  if (v == nullptr || v->size() != 1) return true;
  // Compared as text, so `cseq` must be the string that Prepare returned for this request.
  return TrimBlanks((*v)[0]) == cseq;
}

common::Result<ClientExchange::Next> ClientExchange::Process(const base::Request& req, const base::Response& res) {
  // Runs before the 401 check, so an identifier sent along with a challenge is already included in
  // the retry.
  if (const auto* v = Find(res.Header, "Session")) {
    headers::Session sx;
    if (auto ok = sx.Unmarshal(*v); !ok) return common::Fail(liberrors::ErrClientSessionHeaderInvalid{ok.error()});
    session_ = sx.Session;
    if (sx.Timeout && *sx.Timeout > 0) {
      // The keep-alive goes out ahead of the server's expiry: 60 gives 55 s. The signed 64-bit
      // type lets a short time-out go below zero and be raised to the minimum: 3 gives -2, then 1
      // s.
      const int64_t period = std::max<int64_t>(static_cast<int64_t>(*sx.Timeout) - 5, 1);
      keep_alive_period_ = std::chrono::seconds(period);
    }
  }
  // The null test on `sender_` is what limits the retries: once credentials were sent, another 401
  // falls through to Done instead of looping.
  if (res.StatusCode == base::StatusUnauthorized && req.URL && req.URL->User && sender_ == nullptr) {
    auto sender = std::make_unique<auth::Sender>();
    if (const auto* v = Find(res.Header, "WWW-Authenticate")) sender->WWWAuth = *v;
    sender->User = req.URL->User->Username;
    sender->Pass = req.URL->User->Password;
    if (auto ok = sender->Initialize(); !ok) return common::Fail(liberrors::ErrClientAuthSetup{ok.error()});
    // Stored only after Initialize succeeded, so a failed setup leaves the exchange without a
    // sender and Prepare adds no authorization.
    sender_ = std::move(sender);
    return Next::Retry;
  }
  return Next::Done;
}

common::Result<base::Response> ClientExchange::AnswerServerRequest(const base::Request& req) const {
  if (req.Method != base::Options) return common::Fail(liberrors::ErrClientUnhandledMethod{req.Method});
  base::Response res;
  res.StatusCode = base::StatusOK;
  res.Header["User-Agent"] = {UserAgent};
  if (const auto* cseq = Find(req.Header, "CSeq")) res.Header["CSeq"] = *cseq;
  return res;
}

void ClientExchange::Reset() {
  session_.clear();
  cseq_ = 0;
  // Dropping the sender also allows the next 401 to be answered with a retry again.
  sender_.reset();
  OptionsSent = false;
  UseGetParameter = false;
}

// ---- Timers and the inactivity check ----------------------------------------

std::optional<common::SteadyTime> ClientTimers::Next() const {
  if (keep_alive_ && check_) return std::min(*keep_alive_, *check_);
  if (keep_alive_) return keep_alive_;
  return check_;
}

// Reports one timer per call. When both are due, the check stays armed with its past deadline, so
// Next returns it at once and a second call takes it.
ClientTimers::Due ClientTimers::Take(common::SteadyTime now) {
  if (keep_alive_ && *keep_alive_ <= now) {
    keep_alive_.reset();
    return Due::KeepAlive;
  }
  if (check_ && *check_ <= now) {
    check_.reset();
    return Due::Check;
  }
  return Due::None;
}

int64_t ClientSeconds(common::SteadyTime t) {
  // Fractions are dropped: 12.9 s is kept as 12, so a silence measured from it can read up to a
  // second longer than it was.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool ClientSilent(common::SteadyTime now, int64_t last, std::chrono::nanoseconds timeout) {
  if (last == 0) return true;
  return now - common::SteadyTime(std::chrono::seconds(last)) >= timeout;
}

ClientCheck DecideClientCheck(const ClientCheckInput& in, common::SteadyTime now, std::chrono::nanoseconds read_timeout) {
  if (in.Transport == ProtocolTCP) {
    return ClientSilent(now, in.TCPLast, read_timeout) ? ClientCheck::TCPTimeout : ClientCheck::Nothing;
  }
  // Here only the absence of packets counts, not their age: one nonzero time on any socket ends
  // the check. With a back channel or a fixed protocol the ordinary time-out test below applies,
  // even on the first check.
  if (in.Initial && !in.BackChannel && !in.ProtocolFixed) {
    for (const auto& m : in.UDPLast) {
      if (m[0] != 0 || m[1] != 0) return ClientCheck::Nothing;
    }
    return ClientCheck::SwitchToTCP;
  }
  // A single socket that is still receiving, RTP or RTCP of any media, keeps the whole session
  // alive.
  for (const auto& m : in.UDPLast) {
    if (!ClientSilent(now, m[0], read_timeout) || !ClientSilent(now, m[1], read_timeout)) return ClientCheck::Nothing;
  }
  return ClientCheck::UDPTimeout;
}

// ---- Transport choice and answer checks --------------------------------------

bool HasH264PacketizationMode0(const description::Media& media) {
  for (const auto& f : media.Formats) {
    if (f == nullptr) continue;
    if (const auto* h264 = format::As<format::H264>(*f); h264 != nullptr && h264->PacketizationMode == 0) return true;
  }
  return false;
}

ClientTransportChoice ChooseClientTransport(const ClientTransportInput& in, const description::Media& media) {
  ClientTransportChoice c;
  // Taken before anything else is looked at, so later SETUPs repeat the earlier protocol and
  // profile whatever their own media says.
  if (in.Fixed) {
    c.Protocol = *in.Fixed;
    c.Profile = in.FixedProfile;
    return c;
  }
  // Settled before the configured protocol returns, so that path gets the right profile as well.
  c.Profile = (in.Scheme == "rtsps" && media.Profile == headers::TransportProfileSAVP) ? headers::TransportProfileSAVP
                                                                                       : headers::TransportProfileAVP;
  if (in.Configured) {
    c.Protocol = *in.Configured;
    return c;
  }
  // Tested before encryption, so when both reasons apply `Switch` names the H.264 one. In the
  // recording states this reason is skipped.
  if (HasH264PacketizationMode0(media) && (in.State == ClientStateInitial || in.State == ClientStatePrePlay)) {
    c.Protocol = ProtocolTCP;
    c.Switch = liberrors::ErrClientSwitchToTCPDueToH2640{};
  } else if (in.Scheme == "rtsps" && media.Profile != headers::TransportProfileSAVP) {
    c.Protocol = ProtocolTCP;
    c.Switch = liberrors::ErrClientSwitchToTCPToEncryptStream{};
  } else {
    c.Protocol = in.Tunnel ? ProtocolTCP : ProtocolUDP;
  }
  return c;
}

int ClientNextInterleavedChannel(const std::vector<int>& used) {
  for (int c = 0;; c += 2) {
    bool free = true;
    for (int m : used) {
      // Two pairs overlap when each starts no later than the other ends. A used pair may start on
      // an odd channel and block two candidates: with {0, 3} in use, 0 meets 0-1, 2 and 4 both
      // meet 3-4, and 6 is returned.
      if (c <= m + 1 && m <= c + 1) {
        free = false;
        break;
      }
    }
    if (free) return c;
  }
}

common::Result<int> CheckClientTCPAnswer(const headers::Transport& th, const std::vector<int>& used) {
  if (th.Protocol != headers::TransportProtocolTCP) return common::Fail(liberrors::ErrClientServerRequestedUDP{});
  if (th.Delivery && *th.Delivery != headers::TransportDeliveryUnicast) {
    return common::Fail(liberrors::ErrClientTransportHeaderInvalidDelivery{});
  }
  if (!th.InterleavedIDs) return common::Fail(liberrors::ErrClientTransportHeaderNoInterleavedIDs{});
  const auto ids = *th.InterleavedIDs;
  if (ids[1] != ids[0] + 1) return common::Fail(liberrors::ErrClientTransportHeaderInvalidInterleavedIDs{});
  for (int m : used) {
    // The server may answer with other channels than were proposed, so the pair is tested again:
    // with 2 in use, an answer of 3-4 is refused because channel 3 is taken.
    if (ids[0] <= m + 1 && m <= ids[1]) return common::Fail(liberrors::ErrClientTransportHeaderInterleavedIDsInUse{});
  }
  return ids[0];
}

bool ClientServerPortsUsable(const headers::Transport& th) {
  if (!th.ServerPorts) return false;
  auto any = [](int p) { return p == 0 || p == 1; };
  return !any((*th.ServerPorts)[0]) && !any((*th.ServerPorts)[1]);
}

common::Result<ClientPortPairs> ClientPortRange(int low, int high) {
  const int first = low % 2 == 0 ? low : low + 1;
  // Finds the highest even port whose odd partner still lies in the range. For 5001-5006, `first`
  // is 5002 and `last` is 5004, as 5006 would need 5007; that makes two pairs.
  const int last = high % 2 == 1 ? high - 1 : high - 2;
  // Refusing an empty range keeps Count at 1 or more, which RTPPortAt relies on for its modulo.
  // 5001-5002 fails here, with `first` 5002 and `last` 5000.
  if (last < first) return common::Fail(common::Sprintf("could not find two consecutive UDP ports in range %d-%d", low, high));
  return ClientPortPairs{first, (last - first) / 2 + 1};
}

}  // namespace detail
}  // namespace rivelka
