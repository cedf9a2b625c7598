/*
 * Drives one RTSP server session as a state machine that does no I/O itself; effects go through
 * port_. Request checks a request against the current state and either returns a finished reply
 * or, through Ask, parks the request in pending_ and names a callback for the caller to run. The
 * caller then passes the callback's result to Answered, which dispatches to the matching handler,
 * and that handler commits the new state. Readers go from initial through prePlay to play,
 * publishers through preRecord to record, and PAUSE steps back. The free functions split and match
 * URLs, pick transports and compute time-outs.
 */
#include "rtsplib/server/session_engine.hpp"

#include <charconv>

#include "rtsplib/default_log.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/sdpunmarshaler/unmarshal.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka {
namespace {

constexpr std::string_view kTrackMarker = "/trackID=";

// The last position of the marker, searched backwards from the last position
// at which at least one character follows it.
size_t FindTrackMarker(std::string_view text) {
  // A text no longer than the marker cannot hold it plus a following character. "/trackID=1" has
  // 10 characters and matches at 0, while a URL that ends in a bare "/trackID=" counts as having
  // no marker.
  if (text.size() <= kTrackMarker.size()) return std::string_view::npos;
  return text.substr(0, text.size() - 1).rfind(kTrackMarker);
}

bool PortOK(int p) { return p >= 1 && p <= 65535; }

bool OneOf(ServerSessionState s, std::initializer_list<ServerSessionState> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Copies the allowed states into the error so that the client can be told which ones would do.
// Callers repeat the list they have just tested with, so both lists must be changed together.
detail::ServerReply RefuseInState(base::StatusCode code, std::initializer_list<ServerSessionState> allowed,
                                  ServerSessionState state) {
  liberrors::ErrServerInvalidState e;
  for (auto s : allowed) e.AllowedList.emplace_back(s);
  e.State = liberrors::State(state);
  return detail::Reply(code, common::Error(e));
}

// Leaves the last field empty, which means the reply asks for no change in how the connection is
// read. Handlers that start or stop a TCP session set SwitchReadTCP afterwards.
detail::ServerReply FromAnswer(ServerStreamAnswer ans) {
  return detail::ServerReply{std::move(ans.Response), std::move(ans.Error), std::nullopt};
}

// Returns null when the key is absent, so callers can tell a missing header from one with an empty
// list. The pointer refers into the header and is valid only as long as that entry is.
const base::HeaderValue* HeaderOf(const base::Header& h, const std::string& key) {
  auto it = h.find(key);
  return it == h.end() ? nullptr : &it->second;
}

bool AnnouncesH264Mode0(const description::Session& desc) {
  for (const auto& m : desc.Medias) {
    for (const auto& f : m->Formats) {
      // A media may hold null format entries; they are skipped because the cast below dereferences
      // the pointer.
      if (f == nullptr) continue;
      if (const auto* h264 = format::As<format::H264>(*f); h264 != nullptr && h264->PacketizationMode == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view String(ServerSessionState s) {
  switch (s) {
    case ServerSessionStateInitial: return "initial";
    case ServerSessionStatePrePlay: return "prePlay";
    case ServerSessionStatePlay: return "play";
    case ServerSessionStatePreRecord: return "preRecord";
    case ServerSessionStateRecord: return "record";
  }
  return "unknown";
}

namespace detail {

// Removes at most one trailing slash, from the query if the query ends in one, otherwise from the
// path. "/live/" becomes "/live", and "/live/" with query "a=1/" keeps its path and gets query
// "a=1". A lone "/" stays, and ANNOUNCE URLs are kept exactly as sent.
void PathAndQuery(const base::URL& u, bool announce, std::string& path, std::string& query) {
  path = u.Path;
  query = u.RawQuery;
  if (announce) return;
  if (!query.empty() && query.back() == '/') {
    query.pop_back();
  } else if (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
}

// Splits a reader's SETUP URL into path, query and track. The query is searched first because a
// client may append the track to the end of the whole URL: "/live?a=1/trackID=2" gives path
// "/live", query "a=1" and track "2". "/live/trackID=2?a=1" gives the same three values through
// the path branch.
common::Status PathQueryAndTrack(const base::URL& u, std::string& path, std::string& query, std::string& track) {
  if (size_t n = FindTrackMarker(u.RawQuery); n != std::string_view::npos) {
    path = u.Path;
    query = u.RawQuery.substr(0, n);
    track = u.RawQuery.substr(n + kTrackMarker.size());
    return common::Ok();
  }
  if (size_t n = FindTrackMarker(u.Path); n != std::string_view::npos) {
    path = u.Path.substr(0, n);
    query = u.RawQuery;
    track = u.Path.substr(n + kTrackMarker.size());
    return common::Ok();
  }
  // Without a marker the first track is assumed, but only if the URL ends in a slash or has an
  // empty or root path. "/live/" gives path "/live" and track "0", whereas plain "/live" reaches
  // the failure at the end.
  track = "0";
  if (!u.RawQuery.empty() && u.RawQuery.back() == '/') {
    path = u.Path;
    query = u.RawQuery.substr(0, u.RawQuery.size() - 1);
    return common::Ok();
  }
  if (u.Path.size() >= 2 && u.Path.back() == '/') {
    path = u.Path.substr(0, u.Path.size() - 1);
    query = u.RawQuery;
    return common::Ok();
  }
  if (u.Path.empty() || u.Path == "/") {
    path = u.Path;
    query = u.RawQuery;
    return common::Ok();
  }
  return common::Fail(liberrors::ErrServerInvalidSetupPath{});
}

// Takes the track as an index into the media list. An empty track means the first media, and null
// means that nothing matches.
std::shared_ptr<description::Media> FindMediaByTrackID(const std::vector<std::shared_ptr<description::Media>>& medias,
                                                       const std::string& track) {
  if (track.empty()) return medias.empty() ? nullptr : medias[0];
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(track.data(), track.data() + track.size(), n);
  // The end check rejects trailing characters such as "1a", and the unsigned parse rejects "-1". A
  // number too large for 32 bits shows up in ec, and the comparison with the list size keeps the
  // access below in range.
  if (ec != std::errc() || end != track.data() + track.size() || n > 0x7FFFFFFF || n >= medias.size()) {
    return nullptr;
  }
  return medias[n];
}

// Finds the media a publisher means by rebuilding the URL each control attribute would produce and
// comparing it with the request URL as text. The path and query are the ones stored at ANNOUNCE.
std::shared_ptr<description::Media> FindMediaByURL(const std::vector<std::shared_ptr<description::Media>>& medias,
                                                   const std::string& path, const std::string& query,
                                                   const base::URL& u) {
  const std::string target = u.String();
  for (const auto& m : medias) {
    const std::string& c = m->Control;
    // An absolute control attribute has to equal the whole request URL. It is not tried as a
    // relative one, hence the continue.
    if (c.starts_with("rtsp://") || c.starts_with("rtsps://")) {
      if (c == target) return m;
      continue;
    }
    // Clients differ in where they append a relative control. With path "/live", query "a=1" and
    // control "trackID=0", the first candidate is "/live?a=1/trackID=0" and the second
    // "/live/trackID=0?a=1". With an empty query both candidates are the same.
    base::URL a = base::Clone(u);
    a.Path = path;
    // RawPath was cloned from the request and belongs to its path, not to the one just assigned.
    a.RawPath.clear();
    a.RawQuery = query;
    if (!query.empty()) {
      a.RawQuery = query + "/" + c;
    } else {
      a.Path = path + "/" + c;
    }
    if (a.String() == target) return m;
    base::URL b = base::Clone(u);
    b.Path = path + "/" + c;
    b.RawPath.clear();
    b.RawQuery = query;
    if (b.String() == target) return m;
  }
  return nullptr;
}

// A publisher is judged by its incoming UDP packets alone, so requests do not keep a silent one
// alive. In the other states the session ends only when both requests and UDP packets have been
// absent for the idle time-out, so either of them keeps a reader going.
std::optional<common::Error> SessionTimedOut(ServerSessionState state, common::SteadyTime now,
                                             common::SteadyTime last_request, common::SteadyTime last_udp_packet,
                                             std::chrono::nanoseconds read_timeout,
                                             std::chrono::nanoseconds idle_timeout) {
  if (state == ServerSessionStateRecord) {
    if (now - last_udp_packet >= read_timeout) return liberrors::ErrServerSessionTimedOut{};
    return std::nullopt;
  }
  if (now - last_request >= idle_timeout && now - last_udp_packet >= idle_timeout) {
    return liberrors::ErrServerSessionTimedOut{};
  }
  return std::nullopt;
}

// Announces five seconds less than the real idle time-out, so a client that refreshes just in time
// still has a margin. 60 s gives 55. Fractions are cut off first, and results of zero or less
// become 1, so 5.9 s gives 1.
uint32_t SessionHeaderTimeout(std::chrono::nanoseconds idle_timeout) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count() - 5;
  return secs <= 0 ? 1 : static_cast<uint32_t>(secs);
}

// Decides whether one offered transport can be used. UDP needs the matching unicast or multicast
// setting and a connection that is not tunnelled, and on a TLS server it must also use SAVP. SAVP
// in turn requires TLS for TCP as well, while plain RTP over TCP is accepted on a TLS server.
bool TransportSupported(const ServerEngineSettings& s, Tunnel tunnel, const headers::Transport& th) {
  if (th.Protocol == headers::TransportProtocolUDP) {
    const bool multicast = th.Delivery && *th.Delivery == headers::TransportDeliveryMulticast;
    if (!multicast && !s.UDP) return false;
    if (multicast && s.MulticastIPRange.empty()) return false;
    if (tunnel != TunnelNone) return false;
    if (s.TLS && th.Profile != headers::TransportProfileSAVP) return false;
  }
  if (th.Profile == headers::TransportProfileSAVP && !s.TLS) return false;
  return true;
}

ServerSessionPort::~ServerSessionPort() = default;

// ---- ServerSessionEngine ------------------------------------------------------

ServerSessionEngine::ServerSessionEngine(const ServerEngineSettings& s, ServerSessionPort& port, std::string secret_id,
                                         common::SteadyTime now)
    : s_(&s), port_(&port), secret_id_(std::move(secret_id)), last_request_(now) {}

// Multicast counts as UDP here, since the test is for anything but TCP.
bool ServerSessionEngine::StreamingOverUDP() const noexcept {
  if (state_ != ServerSessionStatePlay && state_ != ServerSessionStateRecord) return false;
  return transport_ && transport_->Protocol != ProtocolTCP;
}

bool ServerSessionEngine::WriterMayStart() const noexcept {
  return (state_ == ServerSessionStatePlay || state_ == ServerSessionStateRecord) && transport_ &&
         transport_->Protocol == ProtocolTCP;
}

// A session streaming over UDP survives the loss of its last connection, because its media does
// not travel over one; Check ends it by time-out instead. In any other situation losing the last
// connection ends the session.
std::optional<common::Error> ServerSessionEngine::ConnGone(bool none_left) const {
  if (none_left && !StreamingOverUDP()) return liberrors::ErrServerSessionNotInUse{};
  return std::nullopt;
}

// check_ is a one-shot deadline: unset means there is nothing to watch. It is cleared before the
// test and set again only while the session still streams over UDP, so an expired session is
// reported once.
std::optional<common::Error> ServerSessionEngine::Check(common::SteadyTime now, common::SteadyTime last_udp) {
  if (!check_ || now < *check_) return std::nullopt;
  check_.reset();
  if (auto end = SessionTimedOut(state_, now, last_request_, last_udp, s_->ReadTimeout, s_->IdleTimeout)) return end;
  if (StreamingOverUDP()) check_ = now + s_->CheckStreamPeriod;
  return std::nullopt;
}

ServerSessionEngine::Answer ServerSessionEngine::Finish(const Pending& p, ServerReply r) const {
  Answer a;
  const bool teardown = p.Method == base::Teardown;
  // Whether a request succeeded is judged by Error here, not by the status code. A TEARDOWN that
  // was refused, for example because it came from the wrong connection, therefore neither unlinks
  // nor ends the session.
  if (!r.Error) {
    if (p.Method != base::Announce && !teardown) {
      r.Response.Header["Session"] = headers::Session{secret_id_, SessionHeaderTimeout(s_->IdleTimeout)}.Marshal();
    }
    if (teardown) {
      a.Unlink = true;
      a.End = liberrors::ErrServerSessionTornDown{p.From.Addr};
    }
  }
  a.Reply = std::move(r);
  return a;
}

ServerSessionEngine::Step ServerSessionEngine::Done(const Pending& p, ServerReply r) const {
  Step st;
  st.Done = Finish(p, std::move(r));
  return st;
}

// Parks the request until Answered is called. The step's fields are copied from p before p is
// moved away. Pending holds only a pointer to the request, so the caller must keep the request
// alive until the callback's result has been handed back.
ServerSessionEngine::Step ServerSessionEngine::Ask(Callback c, Pending p) {
  Step st;
  st.Call = c;
  st.Path = p.Path;
  st.Query = p.Query;
  st.Description = p.Desc;
  pending_call_ = c;
  pending_ = std::move(p);
  return st;
}

ServerSessionEngine::Step ServerSessionEngine::Request(const SessionRequestFrom& from, const base::Request& req,
                                                       const ServerTimes& now, const ServerOffers& offers) {
  // Set before any check, so a request that ends up refused also counts as activity for the idle
  // time-out.
  last_request_ = now.Steady;
  Pending p;
  p.Method = req.Method;
  p.From = from;
  p.Req = &req;

  // While media runs over TCP the session belongs to the connection that started it, and requests
  // from others are refused. Zero means that it is not bound.
  if (tcp_conn_ != 0 && tcp_conn_ != from.Conn) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerSessionLinkedToOtherConn{}));
  }
  const std::string& m = req.Method;
  if (m == base::Options) {
    ServerReply r = Reply(base::StatusOK);
    r.Response.Header["Public"] = base::HeaderValue{PublicMethods(offers)};
    return Done(p, std::move(r));
  }
  if (m == base::Announce) return Announce(std::move(p));
  if (m == base::Setup) return Setup(std::move(p), now);
  if (m == base::Play) return Play(std::move(p));
  if (m == base::Record) return Record(std::move(p));
  if (m == base::Pause) return Pause(std::move(p));
  if (m == base::Teardown) {
    // TEARDOWN runs no callback and leaves state_ alone; Finish adds the end of the session. If
    // media was running over TCP, the connection is told to return to normal reading.
    ServerReply r = Reply(base::StatusOK);
    if (WriterMayStart()) r.SwitchReadTCP = false;
    return Done(p, std::move(r));
  }
  if (m == base::GetParameter || m == base::SetParameter) {
    const bool get = m == base::GetParameter;
    if (get ? offers.GetParameter : offers.SetParameter) {
      PathAndQuery(*req.URL, false, p.Path, p.Query);
      return Ask(get ? Callback::GetParameter : Callback::SetParameter, std::move(p));
    }
    // GET_PARAMETER is commonly sent as a keep-alive, so it succeeds even when no callback is
    // offered. SET_PARAMETER without a callback falls through to the "not implemented" reply.
    if (get) {
      ServerReply r = Reply(base::StatusOK);
      r.Response.Header["Content-Type"] = base::HeaderValue{"text/parameters"};
      return Done(p, std::move(r));
    }
  }
  return Done(p, Reply(base::StatusNotImplemented));
}

// Second half of a request. It must follow a step that named a callback, because pending_ is
// dereferenced without a test. The pending data is taken out before the handler runs, so one
// callback result serves exactly one request.
ServerSessionEngine::Answer ServerSessionEngine::Answered(ServerStreamAnswer ans, const ServerTimes& now) {
  Pending p = std::move(*pending_);
  pending_.reset();
  const Callback c = pending_call_;
  pending_call_ = Callback::None;
  ServerReply r;
  switch (c) {
    case Callback::Announce: r = Announced(p, std::move(ans)); break;
    case Callback::Setup: r = SetupAnswered(p, std::move(ans), now); break;
    case Callback::Play: r = Played(p, std::move(ans), now); break;
    case Callback::Record: r = Recorded(p, std::move(ans), now); break;
    case Callback::Pause: r = Paused(p, std::move(ans)); break;
    case Callback::GetParameter:
    case Callback::SetParameter:
    case Callback::None: r = FromAnswer(std::move(ans)); break;
  }
  return Finish(p, std::move(r));
}

// ---- ANNOUNCE -------------------------------------------------------------------

ServerSessionEngine::Step ServerSessionEngine::Announce(Pending p) {
  if (state_ != ServerSessionStateInitial) {
    return Done(p, RefuseInState(base::StatusBadRequest, {ServerSessionStateInitial}, state_));
  }
  const base::Request& req = *p.Req;
  PathAndQuery(*req.URL, true, p.Path, p.Query);

  const auto* ct = HeaderOf(req.Header, "Content-Type");
  // Exactly one Content-Type value is required, and it is compared as a whole string, so a value
  // with parameters after "application/sdp" is refused.
  if (ct == nullptr || ct->size() != 1)
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrClientContentTypeMissing{}));
  if ((*ct)[0] != "application/sdp") {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrClientContentTypeUnsupported{*ct}));
  }
  auto sd = sdpunmarshaler::Unmarshal(req.Body);
  if (!sd) return Done(p, Reply(base::StatusBadRequest, liberrors::ErrClientSDPInvalid{sd.error()}));
  auto desc = std::make_shared<description::Session>();
  if (auto ok = desc->Unmarshal(*sd); !ok) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrClientSDPInvalid{ok.error()}));
  }
  for (const auto& m : desc->Medias) {
    if (m->IsBackChannel) {
      return Done(p, Reply(base::StatusBadRequest,
                           liberrors::ErrClientSDPInvalid{common::Error("back channels cannot be recorded")}));
    }
  }
  // Mode 0 does not allow a NAL unit to be split over several packets, which matters for datagrams
  // of limited size. The refusal therefore applies only if the server has unicast UDP or multicast
  // enabled.
  if ((s_->UDP || !s_->MulticastIPRange.empty()) && AnnouncesH264Mode0(*desc)) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerH264PacketizationMode0{}));
  }
  p.Desc = std::move(desc);
  return Ask(Callback::Announce, std::move(p));
}

// The session moves on only if the callback accepted with 200. After any other status it is still
// initial, so the client may send ANNOUNCE again.
ServerReply ServerSessionEngine::Announced(const Pending& p, ServerStreamAnswer ans) {
  if (ans.Response.StatusCode == base::StatusOK) {
    state_ = ServerSessionStatePreRecord;
    path_ = p.Path;
    query_ = p.Query;
    announced_ = p.Desc;
    port_->Changed();
  }
  return FromAnswer(std::move(ans));
}

// ---- SETUP ----------------------------------------------------------------------

bool ServerSessionEngine::ChannelInUse(int c) const {
  for (const auto& m : medias_) {
    const int u = m.TCPChannel;
    if (c == u || c == u + 1 || c + 1 == u) return true;
  }
  return false;
}

ServerSessionEngine::Step ServerSessionEngine::Setup(Pending p, const ServerTimes& now) {
  if (!OneOf(state_, {ServerSessionStateInitial, ServerSessionStatePrePlay, ServerSessionStatePreRecord})) {
    return Done(
        p, RefuseInState(base::StatusBadRequest,
                         {ServerSessionStateInitial, ServerSessionStatePrePlay, ServerSessionStatePreRecord}, state_));
  }
  const base::Request& req = *p.Req;
  headers::Transports offers;
  const auto* transport = HeaderOf(req.Header, "Transport");
  if (auto ok = offers.Unmarshal(transport != nullptr ? *transport : base::HeaderValue{}); !ok) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrClientTransportHeaderInvalid{ok.error()}));
  }
  const headers::Transport* chosen = nullptr;
  // The client's order is its preference, so the first offer the server supports wins.
  for (const auto& t : offers) {
    if (TransportSupported(*s_, p.From.Tunnel, t)) {
      chosen = &t;
      break;
    }
  }
  if (chosen == nullptr) return Done(p, Reply(base::StatusUnsupportedTransport));
  // Copied because offers is local, while the choice is needed again in SetupAnswered after the
  // callback.
  p.Th = *chosen;
  const headers::Transport& th = p.Th;
  const bool multicast = th.Delivery && *th.Delivery == headers::TransportDeliveryMulticast;
  p.Protocol = th.Protocol == headers::TransportProtocolTCP ? ProtocolTCP
               : multicast                                  ? ProtocolUDPMulticast
                                                            : ProtocolUDP;

  // A publisher's path is already known from ANNOUNCE, and its media is found later by comparing
  // URLs, so no track is parsed. A reader names path and track here, and further SETUPs must stay
  // on the path of the first one.
  if (state_ == ServerSessionStatePreRecord) {
    p.Path = path_;
    p.Query = query_;
  } else {
    if (auto ok = PathQueryAndTrack(*req.URL, p.Path, p.Query, p.Track); !ok) {
      return Done(p, Reply(base::StatusBadRequest, ok.error()));
    }
    if (state_ == ServerSessionStatePrePlay && p.Path != path_) {
      return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerMediasDifferentPaths{}));
    }
  }

  if (th.Profile == headers::TransportProfileSAVP) {
    headers::KeyMgmt km;
    const auto* value = HeaderOf(req.Header, "KeyMgmt");
    if (auto ok = km.Unmarshal(value != nullptr ? *value : base::HeaderValue{}); !ok) {
      return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerInvalidKeyMgmtHeader{ok.error()}));
    }
    // Turns the client's key message into the context for media coming from the client. Keys for
    // the other direction are chosen after the callback.
    auto ctx = MikeyToContext(*km.MikeyMessage, now.Wall);
    if (!ctx) return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerInvalidKeyMgmtHeader{ctx.error()}));
    p.SRTPIn = std::move(*ctx);
  }

  // All medias of a session share one protocol and profile. ChannelInUse below relies on this:
  // once the check has passed, the medias it looks at are TCP ones with a real channel.
  if (transport_ && (transport_->Protocol != p.Protocol || transport_->Profile != th.Profile)) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerMediasDifferentTransports{}));
  }

  if (p.Protocol == ProtocolUDP) {
    if (!th.ClientPorts)
      return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderNoClientPorts{}));
    // Ports that no datagram can be sent to would make every write fail.
    if (!PortOK((*th.ClientPorts)[0]) || !PortOK((*th.ClientPorts)[1])) {
      return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidClientPorts{}));
    }
  } else if (p.Protocol == ProtocolTCP) {
    if (th.InterleavedIDs) {
      // The two IDs must be consecutive: 4-5 is accepted and 4-6 is not. Without IDs from the
      // client, the loop further down advances in steps of two until it finds a free pair.
      if ((*th.InterleavedIDs)[1] != (*th.InterleavedIDs)[0] + 1) {
        return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidInterleavedIDs{}));
      }
      p.Channel = (*th.InterleavedIDs)[0];
      if (ChannelInUse(p.Channel)) {
        return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInterleavedIDsInUse{}));
      }
    } else {
      while (ChannelInUse(p.Channel)) p.Channel += 2;
    }
  }

  // A publisher must state record mode explicitly and cannot use multicast. A reader may leave the
  // mode out, which is taken as play.
  if (state_ == ServerSessionStatePreRecord) {
    if (multicast) return Done(p, Reply(base::StatusUnsupportedTransport));
    if (!th.Mode || *th.Mode != headers::TransportModeRecord) {
      return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidMode{th.Mode}));
    }
  } else if (th.Mode && *th.Mode != headers::TransportModePlay) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidMode{th.Mode}));
  }

  const auto* ua = HeaderOf(req.Header, "User-Agent");
  const bool gstreamer = ua != nullptr && ua->size() == 1 && (*ua)[0].starts_with("GStreamer");
  // Built before the call below, because that moves p away and th refers into p.
  const SessionTransport t{p.Protocol, th.Profile};
  Step st = Ask(Callback::Setup, std::move(p));
  st.Transport = t;
  st.Delay = gstreamer;
  return st;
}

ServerReply ServerSessionEngine::SetupAnswered(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now) {
  // These conditions are the contract of the SETUP callback. Breaking it is a mistake in the
  // server program rather than in the client's request, so it ends in Abort and not in an error
  // reply.
  if (state_ == ServerSessionStatePreRecord) {
    if (ans.Stream != nullptr) Abort("stream must be nil when handling publishers");
  } else {
    if (ans.Response.StatusCode == base::StatusOK && ans.Stream == nullptr) {
      Abort("stream cannot be nil when StatusCode is StatusOK");
    }
    if (state_ == ServerSessionStatePrePlay && ans.Stream != stream_) {
      Abort("stream cannot be different than the one returned in previous OnSetup call");
    }
  }
  if (ans.Response.StatusCode != base::StatusOK) return FromAnswer(std::move(ans));

  const base::Request& req = *p.Req;
  const headers::Transport& th = p.Th;
  std::shared_ptr<description::Media> media;
  std::optional<StreamMediaInfo> sm;
  if (state_ == ServerSessionStatePreRecord) {
    media = FindMediaByURL(announced_->Medias, p.Path, p.Query, *req.URL);
  } else {
    media = FindMediaByTrackID(port_->StreamDescription(*ans.Stream).Medias, p.Track);
    if (media) {
      // The stream must also know the media. Past this point sm is set for every reader, which the
      // unchecked uses of sm below depend on.
      sm = port_->StreamMedia(*ans.Stream, media);
      if (!sm) media = nullptr;
    }
  }
  if (!media) return Reply(base::StatusBadRequest, liberrors::ErrServerMediaNotFound{});
  // Refuses a second SETUP of the same media. Record depends on this, since it compares only the
  // number of medias.
  for (const auto& m : medias_) {
    if (m.Media == media) return Reply(base::StatusBadRequest, liberrors::ErrServerMediaAlreadySetup{});
  }

  std::optional<uint32_t> answer_ssrc;
  // The Transport header carries a single SSRC, so one is given only if the media has one format
  // and the choice is clear. Publishers have no sm and get none.
  if (sm && media->Formats.size() == 1 && !sm->LocalSSRCs.empty()) answer_ssrc = sm->LocalSSRCs.begin()->second;

  // A media the session receives has keys and SSRCs of its own; a media of
  // the stream shares the stream's.
  const bool own_keys = state_ == ServerSessionStatePreRecord || media->IsBackChannel;
  SessionMediaPlan plan;
  plan.Media = media;
  plan.SRTPIn = p.SRTPIn;
  if (own_keys) {
    // SSRCs already used by the session's other medias are passed along, so that the new ones can
    // be chosen to differ from them.
    std::vector<uint32_t> existing;
    for (const auto& m : medias_) {
      for (const auto& [pt, ssrc] : m.LocalSSRCs) existing.push_back(ssrc);
    }
    plan.LocalSSRCs = port_->NewLocalSSRCs(existing, *media);
  } else {
    plan.LocalSSRCs = sm->LocalSSRCs;
  }

  // Sends the server's own keys back in the KeyMgmt header. Every failure up to here returns
  // before transport_, medias_ or state_ is touched.
  if (th.Profile == headers::TransportProfileSAVP) {
    if (own_keys) {
      auto ctx = port_->NewSRTPContext(plan.LocalSSRCs);
      if (!ctx) return Reply(base::StatusInternalServerError, ctx.error());
      plan.SRTPOut = std::move(*ctx);
    } else {
      plan.SRTPOut = sm->SRTPOut;
    }
    if (plan.SRTPOut == nullptr) return Reply(base::StatusInternalServerError, common::Error("no SRTP context"));
    auto mikey = ContextToMikey(*plan.SRTPOut, now.Wall);
    if (!mikey) return Reply(base::StatusInternalServerError, mikey.error());
    headers::KeyMgmt km{req.URL->String(), std::move(*mikey)};
    auto value = km.Marshal();
    if (!value) return Reply(base::StatusInternalServerError, value.error());
    ans.Response.Header["KeyMgmt"] = std::move(*value);
  }

  transport_ = SessionTransport{p.Protocol, th.Profile};
  recording_ = state_ == ServerSessionStatePreRecord;
  port_->Changed();
  // Only a reader's first SETUP registers it with the stream; later ones just add medias. If the
  // stream refuses the reader, transport_ is cleared again, so the next SETUP is free to pick
  // another transport.
  if (state_ == ServerSessionStateInitial) {
    std::optional<std::array<int, 2>> client_ports;
    if (p.Protocol == ProtocolUDP) client_ports = th.ClientPorts;
    if (auto ok = port_->ReaderAdd(ans.Stream, *transport_, client_ports); !ok) {
      transport_.reset();
      port_->Changed();
      return Reply(base::StatusBadRequest, ok.error());
    }
  }

  headers::Transport out;
  out.Profile = th.Profile;
  out.SSRC = answer_ssrc;
  if (p.Protocol == ProtocolUDP) {
    out.Protocol = headers::TransportProtocolUDP;
    out.Delivery = headers::TransportDeliveryUnicast;
    out.ClientPorts = th.ClientPorts;
    out.ServerPorts = std::array<int, 2>{s_->UDPRTPPort, s_->UDPRTCPPort};
    plan.ClientPorts = th.ClientPorts;
  } else if (p.Protocol == ProtocolUDPMulticast) {
    out.Protocol = headers::TransportProtocolUDP;
    out.Delivery = headers::TransportDeliveryMulticast;
    const ServerStream& st = ans.Stream != nullptr ? *ans.Stream : *stream_;
    if (auto group = port_->MulticastGroup(st, media)) {
      out.Destination2 = group->IP;
      out.Ports = std::array<int, 2>{group->RTPPort, group->RTCPPort};
    }
    out.TTL = 127;
  } else {
    out.Protocol = headers::TransportProtocolTCP;
    out.Delivery = headers::TransportDeliveryUnicast;
    out.InterleavedIDs = std::array<int, 2>{p.Channel, p.Channel + 1};
    plan.TCPChannel = p.Channel;
  }
  ans.Response.Header["Transport"] = out.Marshal();

  // The plan goes to the port before it is moved into medias_, and the state changes only if the
  // port accepts it. A publisher, or a reader already in prePlay, keeps its state.
  if (auto ok = port_->AddMedia(plan); !ok) return Reply(base::StatusInternalServerError, ok.error());
  medias_.push_back(std::move(plan));
  if (state_ == ServerSessionStateInitial) {
    state_ = ServerSessionStatePrePlay;
    path_ = p.Path;
    query_ = p.Query;
    stream_ = ans.Stream;
  }
  port_->Changed();
  return FromAnswer(std::move(ans));
}

// ---- PLAY, RECORD, PAUSE ----------------------------------------------------------

ServerSessionEngine::Step ServerSessionEngine::Play(Pending p) {
  if (!OneOf(state_, {ServerSessionStatePrePlay, ServerSessionStatePlay})) {
    return Done(p, RefuseInState(base::StatusBadRequest, {ServerSessionStatePrePlay, ServerSessionStatePlay}, state_));
  }
  PathAndQuery(*p.Req->URL, false, p.Path, p.Query);
  if (state_ == ServerSessionStatePrePlay && p.Path != path_) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerPathHasChanged{path_, p.Path}));
  }
  // Remembered in the pending data because Played has to know whether this request created a
  // writer. The writer is made before the callback runs and is removed again if the callback
  // refuses. Multicast sessions get no writer of their own.
  p.Starting = state_ != ServerSessionStatePlay;
  if (p.Starting && transport_->Protocol != ProtocolUDPMulticast) {
    if (auto ok = port_->CreateWriter(s_->WriteQueueSize); !ok) {
      return Done(p, Reply(base::StatusInternalServerError, ok.error()));
    }
  }
  return Ask(Callback::Play, std::move(p));
}

ServerReply ServerSessionEngine::Played(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now) {
  ServerReply r = FromAnswer(std::move(ans));
  if (r.Response.StatusCode != base::StatusOK) {
    if (p.Starting) port_->DestroyWriter();
    return r;
  }
  // A PLAY while playing calls the callback again and changes nothing.
  if (!p.Starting) return r;

  if (auto ok = Start(ServerSessionStatePlay, ServerSessionStatePrePlay); !ok) {
    return Reply(base::StatusBadRequest, ok.error());
  }
  ListenAfterStart(p, now, r);
  // Only the unicast UDP writer is started here. Over TCP the media shares the connection with
  // this reply, and WriterMayStart reports true from now on. The reader is set active last, after
  // its medias have started.
  if (transport_->Protocol == ProtocolUDP) port_->StartWriterNow();
  port_->ReaderSetActive();

  headers::RTPInfo info;
  for (const auto& m : medias_) {
    headers::RTPInfoEntry e;
    const auto sm = port_->StreamMedia(*stream_, m.Media);
    if (sm && m.Media->Formats.size() == 1) {
      if (auto fe = port_->RTPInfo(*stream_, m.Media, now.Wall)) e = *fe;
    }
    // Set after the assignment above, which replaces the whole entry. The URL is built from the
    // stored path without the query, for example "/live/trackID=1" below the request's host.
    base::URL u;
    u.Scheme = p.Req->URL->Scheme;
    u.Host = p.Req->URL->Host;
    u.Path = path_ + "/trackID=" + std::to_string(sm ? sm->TrackID : 0);
    e.URL = u.String();
    info.push_back(std::move(e));
  }
  if (!info.empty()) r.Response.Header["RTP-Info"] = info.Marshal();
  return r;
}

ServerSessionEngine::Step ServerSessionEngine::Record(Pending p) {
  if (state_ != ServerSessionStatePreRecord) {
    return Done(p, RefuseInState(base::StatusMethodNotAllowed, {ServerSessionStatePreRecord}, state_));
  }
  // Equal counts are enough, because SETUP takes only announced medias and takes each one once.
  if (medias_.size() != announced_->Medias.size()) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerNotAllAnnouncedMediasSetup{}));
  }
  PathAndQuery(*p.Req->URL, false, p.Path, p.Query);
  if (p.Path != path_) {
    return Done(p, Reply(base::StatusBadRequest, liberrors::ErrServerPathHasChanged{path_, p.Path}));
  }
  // A publishing session writes only RTCP.
  if (auto ok = port_->CreateWriter(8); !ok) return Done(p, Reply(base::StatusInternalServerError, ok.error()));
  return Ask(Callback::Record, std::move(p));
}

ServerReply ServerSessionEngine::Recorded(const Pending& p, ServerStreamAnswer ans, const ServerTimes& now) {
  ServerReply r = FromAnswer(std::move(ans));
  if (r.Response.StatusCode != base::StatusOK) {
    port_->DestroyWriter();
    return r;
  }
  // A start that fails (a NAT-opening packet that cannot be encrypted or
  // sent) leaves the session before RECORD, so that a publisher over UDP is
  // not left recording without time-out.
  if (auto ok = Start(ServerSessionStateRecord, ServerSessionStatePreRecord); !ok) {
    return Reply(base::StatusBadRequest, ok.error());
  }
  ListenAfterStart(p, now, r);
  if (transport_->Protocol != ProtocolTCP) port_->StartWriterNow();
  return r;
}

// Switches to the started state, then starts the medias. On failure it undoes the steps, including
// the writer that Play or Record created before the callback, so the client can try again from the
// earlier state.
common::Status ServerSessionEngine::Start(ServerSessionState started, ServerSessionState before) {
  state_ = started;
  port_->TimeDecoder(true);
  port_->Changed();
  port_->TouchUDP();
  if (auto ok = port_->StartMedias(); !ok) {
    state_ = before;
    port_->TimeDecoder(false);
    port_->Changed();
    port_->DestroyWriter();
    return ok;
  }
  return common::Ok();
}

// Over TCP the session is bound to this connection, which is told to read interleaved data, and no
// deadline is set. Over UDP the first time-out check is scheduled instead, and Check keeps
// renewing it.
void ServerSessionEngine::ListenAfterStart(const Pending& p, const ServerTimes& now, ServerReply& r) {
  if (transport_->Protocol == ProtocolTCP) {
    tcp_conn_ = p.From.Conn;
    r.SwitchReadTCP = true;
  } else {
    check_ = now.Steady + s_->CheckStreamPeriod;
  }
}

// PAUSE is also accepted before media runs. The callback is then still called, but Paused changes
// nothing.
ServerSessionEngine::Step ServerSessionEngine::Pause(Pending p) {
  if (!OneOf(state_, {ServerSessionStatePrePlay, ServerSessionStatePlay, ServerSessionStatePreRecord,
                      ServerSessionStateRecord})) {
    return Done(p, RefuseInState(base::StatusMethodNotValidInThisState,
                                 {ServerSessionStatePrePlay, ServerSessionStatePlay, ServerSessionStatePreRecord,
                                  ServerSessionStateRecord},
                                 state_));
  }
  PathAndQuery(*p.Req->URL, false, p.Path, p.Query);
  return Ask(Callback::Pause, std::move(p));
}

ServerReply ServerSessionEngine::Paused(const Pending&, ServerStreamAnswer ans) {
  ServerReply r = FromAnswer(std::move(ans));
  if (r.Response.StatusCode != base::StatusOK || !OneOf(state_, {ServerSessionStatePlay, ServerSessionStateRecord})) {
    return r;
  }
  if (transport_->Protocol != ProtocolUDPMulticast) port_->DestroyWriter();
  // stream_ is set for readers only, so a publisher skips this.
  if (stream_ != nullptr) port_->ReaderSetInactive();
  port_->StopMedias();
  port_->TimeDecoder(false);
  if (transport_->Protocol == ProtocolTCP) {
    // Releases the binding, so another connection may continue the session.
    tcp_conn_ = 0;
    r.SwitchReadTCP = false;
    r.Error.reset();
  } else {
    check_.reset();
  }
  // Done after the steps above have taken the media down. transport_ and medias_ are kept, so PLAY
  // or RECORD can resume without a new SETUP.
  state_ = state_ == ServerSessionStatePlay ? ServerSessionStatePrePlay : ServerSessionStatePreRecord;
  port_->Changed();
  return r;
}

}  // namespace detail
}  // namespace rivelka
