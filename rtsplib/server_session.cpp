/*
 * Runs one RTSP session as a queue of events that are handled one at a time on the session's
 * strand. Post adds an event from whichever thread calls it and wakes Serve if no loop is running;
 * a request leaves the loop for a coroutine, which re-enters Serve once the answer is set.
 * Requests move the state from initial to prePlay and play, or to preRecord and record, and PAUSE
 * steps back. A failure, a time-out, a close or a TEARDOWN leads to End, which releases
 * connections, stream, medias and writer in that order. props_mutex_ covers what accessors on
 * other threads read, while the writer, the event queue and the plain media list have mutexes of
 * their own.
 */
#include "rtsplib/server_session.hpp"

#include <charconv>
#include <limits>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/headers/key_mgmt.hpp"
#include "rtsplib/headers/rtp_info.hpp"
#include "rtsplib/headers/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "rtsplib/sdpunmarshaler/unmarshal.hpp"
#include "rtsplib/server.hpp"
#include "rtsplib/server_conn.hpp"
#include "rtsplib/server_stream.hpp"
#include "rtsplib/server_udp_listener.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;
using namespace std::chrono_literals;

// Separates the stream's own URL from the media's index in a SETUP URL. HandlePlay writes the same
// text into the RTP-Info URLs, so the two must stay alike.
constexpr std::string_view kTrackMarker = "/trackID=";

std::string NewSecretID() {
  // A random version-4 UUID without its dashes.
  std::string text = common::UUID::New().String();
  // The UUID's 36 characters become 32 hex digits. This is the id that AnswerRequest puts in the
  // Session header.
  std::erase(text, '-');
  return text;
}

liberrors::NetAddr NetAddrOf(const conn::TCPEndpoint& ep) {
  return liberrors::NetAddr{ep.address().to_string(), ep.port()};
}

// The status and the error are independent: AnswerRequest looks at Error alone when it decides on
// the Session header and on whether a TEARDOWN ends the session. Link stays unset here and is
// filled in there.
ServerSession::Answer Respond(base::StatusCode code, std::optional<common::Error> err = std::nullopt) {
  ServerSession::Answer a;
  a.Response.StatusCode = code;
  a.Error = std::move(err);
  return a;
}

// The error lists the states in which the request would have been accepted next to the current
// one, so callers pass the same list that they tested.
ServerSession::Answer InvalidState(base::StatusCode code, std::vector<ServerSessionState> allowed,
                                   ServerSessionState state) {
  liberrors::ErrServerInvalidState e;
  for (auto s : allowed) e.AllowedList.emplace_back(s);
  e.State = liberrors::State(state);
  return Respond(code, common::Error(e));
}

bool OneOf(ServerSessionState s, std::initializer_list<ServerSessionState> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// The last position of the marker, searched backwards from the last position
// at which at least one character follows it.
size_t FindTrackMarker(std::string_view text) {
  // The marker has 9 characters, so a match with something after it needs at least 10. Returning
  // here also keeps size() - 1 from wrapping around on an empty text.
  if (text.size() <= kTrackMarker.size()) return std::string_view::npos;
  // Cutting off the last character hides a marker that ends the text: "/cam/trackID=" gives npos,
  // while "/cam/trackID=1" gives 4.
  return text.substr(0, text.size() - 1).rfind(kTrackMarker);
}

bool PortOK(int p) { return p >= 1 && p <= 65535; }

}  // namespace

// The switch has no default, so a value outside the enumeration falls through to "unknown".
std::string_view String(ServerSessionState s) {
  switch (s) {
    case ServerSessionStateInitial:
      return "initial";
    case ServerSessionStatePrePlay:
      return "prePlay";
    case ServerSessionStatePlay:
      return "play";
    case ServerSessionStatePreRecord:
      return "preRecord";
    case ServerSessionStateRecord:
      return "record";
  }
  return "unknown";
}

namespace detail {

// Drops at most one trailing slash, looking at the query first because a slash added to the end of
// a whole URL lands there: "/cam?a=1/" gives "/cam" and "a=1", and "/cam/" gives "/cam". A lone
// "/" is kept. With announce set, both parts stay as the client sent them.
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

// Splits a SETUP URL into the stream's path and query and the media's index. The query is searched
// before the path, since a client that appends the track to a URL with a query puts it there:
// "/cam?a=1/trackID=2" gives "/cam", "a=1" and "2", and "/cam/trackID=2?a=1" gives the same three
// parts.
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
  // Without a marker the first media is meant, but the URL must then end in a slash or have an
  // empty or root path. "/cam/" gives "/cam" with track "0", while plain "/cam" ends in the error
  // at the bottom.
  track = "0";
  if (!u.RawQuery.empty() && u.RawQuery.back() == '/') {
    path = u.Path;
    query = u.RawQuery.substr(0, u.RawQuery.size() - 1);
    return common::Ok();
  }
  // At least two characters are needed so that "/" is not cut down to an empty path; the next
  // branch takes it unchanged.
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

// Reads the track as an index into the description's medias, with an empty track standing for the
// first one. A null result covers both a malformed number and an index past the end.
std::shared_ptr<description::Media> FindMediaByTrackID(const std::vector<std::shared_ptr<description::Media>>& medias,
                                                       const std::string& track) {
  if (track.empty()) return medias.empty() ? nullptr : medias[0];
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(track.data(), track.data() + track.size(), n);
  // from_chars stops at the first character that is not a digit, so comparing end refuses "1x",
  // and ec refuses "-1", "+1" and numbers too large for 32 bits. The last test keeps the index
  // inside the vector; for two medias, "2" is refused.
  if (ec != std::errc() || end != track.data() + track.size() || n > 0x7FFFFFFF || n >= medias.size()) {
    return nullptr;
  }
  return medias[n];
}

// Finds the announced media whose control attribute leads to the URL of a SETUP. An absolute
// control must equal the whole URL; a relative one is joined to the announced path and query, and
// the result is compared as text. The first match in the order of the description wins, and null
// means that no media fits.
std::shared_ptr<description::Media> FindMediaByURL(const std::vector<std::shared_ptr<description::Media>>& medias,
                                                   const std::string& path, const std::string& query,
                                                   const base::URL& u) {
  const std::string target = u.String();
  for (const auto& m : medias) {
    const std::string& c = m->Control;
    if (c.starts_with("rtsp://") || c.starts_with("rtsps://")) {
      if (c == target) return m;
      continue;
    }
    // Clients differ in where they append the control when there is a query. For path "/cam",
    // query "a=1" and control "trackID=0", this first form gives "/cam?a=1/trackID=0" and the
    // second gives "/cam/trackID=0?a=1". Without a query both forms are the same.
    base::URL a = base::Clone(u);
    a.Path = path;
    // The clone brings along the raw path of the request's URL, which does not belong to the path
    // set above.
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

// Decides whether the session has been silent for too long; a gap equal to the limit already
// counts. A recording session lives by its packets alone, so requests do not prolong it. In the
// other states both times must be old: with an idle limit of 60 seconds, a request 10 seconds ago
// keeps a player whose last packet came 2 minutes ago.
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

// Tells the client a time 5 seconds shorter than the real limit, so that a keep-alive sent at the
// last moment still arrives in time. 60 seconds become 55. Fractions are cut first, so 5.9 seconds
// give 0, which is raised to 1.
uint32_t SessionHeaderTimeout(std::chrono::nanoseconds idle_timeout) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout).count() - 5;
  return secs <= 0 ? 1 : static_cast<uint32_t>(secs);
}

}  // namespace detail

// Work that needs shared_from_this is left to Initialize, since no shared_ptr owns the object yet
// while its constructor runs.
ServerSession::ServerSession(Server* s, std::shared_ptr<ServerConn> author)
    : s_(s), author_(std::move(author)), strand_(s->Runtime->MakeStrand()) {}

ServerSession::~ServerSession() = default;

// Must be called on a session that a shared_ptr already owns, because the posted start captures
// shared_from_this.
common::Status ServerSession::Initialize() {
  secret_id_ = NewSecretID();
  // The creating connection counts as a user from the beginning; a session without connections is
  // ended by HandleEvent unless it streams over UDP.
  conns_.insert(author_);
  last_request_time_ = s_->Clock().Now();
  check_timer_.emplace(strand_, s_->Clock());
  // Balanced by Done at the bottom of End, so the server's task count includes this session until
  // its close handler has returned.
  s_->Tasks()->Add();
  // Events that come before the start wait for it (serving_ is set).
  asio::post(strand_, [self = shared_from_this()] {
    // The open handler runs before Serve takes the first event, so it comes ahead of the handling
    // of a request that was queued in the meantime.
    if (self->s_->Handler.OnSessionOpen) self->s_->Handler.OnSessionOpen({self.get(), self->author_.get()});
    self->WaitCheck();
    self->Serve();
  });
  return common::Ok();
}

// Returns without waiting for the session to end. The event is handled after the request in
// progress, so closing_ is set first to cut short a wait inside that request, such as the one in
// GStreamerDelay. Once the session has ended, Post refuses the event and nothing more happens.
void ServerSession::Close() {
  closing_.Set();
  Post(CloseEvent{});
}

// ---- Accessors ----------------------------------------------------------------

ServerSessionState ServerSession::State() const {
  std::shared_lock lock(props_mutex_);
  return state_;
}

std::shared_ptr<ServerStream> ServerSession::Stream() const {
  std::shared_lock lock(props_mutex_);
  return setupped_stream_;
}

std::string ServerSession::Path() const {
  std::shared_lock lock(props_mutex_);
  return setupped_path_;
}

std::string ServerSession::Query() const {
  std::shared_lock lock(props_mutex_);
  return setupped_query_;
}

std::shared_ptr<const description::Session> ServerSession::AnnouncedDescription() const {
  std::shared_lock lock(props_mutex_);
  return announced_desc_;
}

std::vector<std::shared_ptr<description::Media>> ServerSession::Medias() const {
  std::shared_lock lock(props_mutex_);
  std::vector<std::shared_ptr<description::Media>> out;
  // Medias come out in the order of their SETUP requests, which may differ from their order in the
  // description.
  for (const auto* m : setupped_medias_ordered_) out.push_back(m->Media());
  return out;
}

std::vector<std::shared_ptr<ServerConn>> ServerSession::Conns() const {
  std::shared_lock lock(props_mutex_);
  // The copy shares ownership, so the connections stay alive for the caller even if the session
  // lets go of them meanwhile.
  return {conns_.begin(), conns_.end()};
}

std::optional<SessionTransport> ServerSession::Transport() const {
  std::shared_lock lock(props_mutex_);
  return setupped_transport_;
}

SessionStats ServerSession::Stats() const {
  std::shared_lock lock(props_mutex_);
  SessionStatsMedias medias;
  for (const auto& [m, ssm] : setupped_medias_) medias[m] = ssm->Stats();
  return SessionStatsFromMedias(std::move(medias));
}

// Has a mutex of its own so that the list can be read while HandleSetup holds props_mutex_ and
// calls into the stream. Where both are needed, props_mutex_ is locked first. The pointers do not
// own the medias, which are destroyed when the session ends.
std::vector<detail::ServerSessionMedia*> ServerSession::SetuppedMediaList() const {
  std::lock_guard lock(media_list_mutex_);
  return media_list_;
}

std::vector<int> ServerSession::UDPClientRTPPorts() const {
  std::lock_guard lock(media_list_mutex_);
  std::vector<int> out;
  for (const auto* m : media_list_) out.push_back(m->UDPRTPReadPort);
  return out;
}

// Looks the media up by pointer, not by content, so callers must pass the object from the
// description that was set up and not an equal copy. The result stays owned by the map, and End
// destroys it.
detail::ServerSessionMedia* ServerSession::SetuppedMedia(const std::shared_ptr<description::Media>& media) const {
  auto it = setupped_medias_.find(media);
  return it == setupped_medias_.end() ? nullptr : it->second.get();
}

// Gives a pointer into the map, or null for a channel without a callback. It is valid while the
// entry exists, and End clears the map.
const detail::ReadFunc* ServerSession::TCPCallback(int channel) const {
  auto it = tcp_callbacks_.find(channel);
  return it == tcp_callbacks_.end() ? nullptr : &it->second;
}

// ---- Packets ------------------------------------------------------------------

void ServerSession::OnPacketRTPAny(const OnPacketRTPAnyFunc& cb) {
  // Covers the medias set up so far; one that a later SETUP adds does not get this callback. A
  // callback set earlier on the same format is replaced.
  for (auto* ssm : setupped_medias_ordered_) {
    for (const auto& [pt, f] : ssm->Formats()) {
      f->OnPacketRTP = [cb, media = ssm->Media(), format = f->Format()](const rtp::Packet& p) { cb(media, format, p); };
    }
  }
}

void ServerSession::OnPacketRTCPAny(const OnPacketRTCPAnyFunc& cb) {
  for (auto* ssm : setupped_medias_ordered_) {
    ssm->OnPacketRTCP = [cb, media = ssm->Media()](const rtcp::Packet& p) { cb(media, p); };
  }
}

// A media that was not set up, or a payload type that it does not have, is ignored without a
// report to the caller.
void ServerSession::OnPacketRTP(const std::shared_ptr<description::Media>& media,
                                const std::shared_ptr<format::Format>& f, OnPacketRTPFunc cb) {
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return;
  if (auto* ssf = ssm->FormatByPayloadType(f->PayloadType())) ssf->OnPacketRTP = std::move(cb);
}

void ServerSession::OnPacketRTCP(const std::shared_ptr<description::Media>& media, OnPacketRTCPFunc cb) {
  if (auto* ssm = SetuppedMedia(media)) ssm->OnPacketRTCP = std::move(cb);
}

// Pairs the packet with the server's present time; a caller that knows the real capture time uses
// WritePacketRTPWithNTP.
common::Status ServerSession::WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt) {
  return WritePacketRTPWithNTP(media, pkt, s_->TimeNow());
}

// The format is picked by the packet's payload type, so that field must be set to one of the
// media's formats before the call. Missing media and unknown payload type give different errors.
common::Status ServerSession::WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                    rtp::Packet& pkt, ntp::Time ntp) {
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return common::Fail(liberrors::ErrServerMediaNotFound{});
  auto* ssf = ssm->FormatByPayloadType(pkt.PayloadType);
  if (ssf == nullptr) return common::Fail(liberrors::ErrClientRTPPacketUnknownPayloadType{pkt.PayloadType});
  return ssf->WritePacketRTP(pkt, ntp);
}

common::Status ServerSession::WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                              const rtcp::Packet& pkt) {
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return common::Fail(liberrors::ErrServerMediaNotFound{});
  return ssm->WritePacketRTCP(pkt);
}

std::optional<int64_t> ServerSession::PacketPTS(const std::shared_ptr<description::Media>& media,
                                                const rtp::Packet& pkt) {
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return std::nullopt;
  auto* ssf = ssm->FormatByPayloadType(pkt.PayloadType);
  if (ssf == nullptr) return std::nullopt;
  // Held during the decoding as well, so that PAUSE cannot destroy the decoder while it is in use.
  // The decoder is made by PLAY or RECORD, and before that there is no result. One decoder serves
  // the medias of the whole session.
  std::shared_lock lock(props_mutex_);
  if (!time_decoder_) return std::nullopt;
  return time_decoder_->Decode(*ssf->Format(), pkt);
}

std::optional<ntp::Time> ServerSession::PacketNTP(const std::shared_ptr<description::Media>& media,
                                                  const rtp::Packet& pkt) {
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return std::nullopt;
  auto* ssf = ssm->FormatByPayloadType(pkt.PayloadType);
  if (ssf == nullptr) return std::nullopt;
  return ssf->PacketNTP(pkt.Timestamp);
}

// Without a writer the packet is dropped and the call still succeeds, because a stream may send to
// a session that is just being paused. The shared lock lets several threads push at once and keeps
// DestroyWriter from taking the writer away during a push.
common::Status ServerSession::Push(detail::SessionWrite w) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return common::Ok();
  if (writer_->Push(std::move(w)) > 0) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

// Queues a run of packets under a single lock and returns how many the writer refused. It goes on
// after a refusal, and the elements are moved from either way. A missing writer gives 0, so
// packets dropped for that reason do not count as refused.
size_t ServerSession::PushRun(std::span<detail::SessionWrite> run) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return 0;
  size_t refused = 0;
  for (auto& w : run) refused += writer_->Push(std::move(w));
  return refused;
}

// The time is kept as a plain tick count so that it fits in an atomic; HandleEvent turns it back
// into a time point. Relaxed order is enough because no other data is published through it.
void ServerSession::TouchUDP() {
  udp_last_packet_time_.store(s_->Clock().Now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Called directly on the reporting thread, like the two reports below, so a slow handler holds up
// that thread. Without a handler the message goes to the default log.
void ServerSession::OnDecodeError(const common::Error& err) {
  if (s_->Handler.OnDecodeError) {
    s_->Handler.OnDecodeError({this, err});
  } else {
    detail::LogDefault(err.Message());
  }
}

void ServerSession::OnPacketsLost(uint64_t lost) {
  if (s_->Handler.OnPacketsLost) {
    s_->Handler.OnPacketsLost({this, lost});
  } else {
    detail::LogDefault(common::Sprintf("%d RTP %s lost", lost, lost == 1 ? "packet" : "packets"));
  }
}

void ServerSession::OnStreamWriteError(const common::Error& err) {
  if (s_->Handler.OnStreamWriteError) {
    s_->Handler.OnStreamWriteError({this, err});
  } else {
    detail::LogDefault(err.Message());
  }
}

// ---- Events from other tasks --------------------------------------------------

common::Task<ServerSession::Answer> ServerSession::HandleRequest(std::shared_ptr<ServerConn> sc, base::Request& req) {
  // Shared by the waiting connection and the session's task, so it lives until the later of the
  // two is done with it.
  auto reply = std::make_shared<ServerSession::Reply>();
  // The request travels as a bare pointer. That works because this coroutine stays suspended, and
  // with it the caller's request alive, until the answer is set.
  if (!Post(RequestEvent{std::move(sc), &req, reply})) {
    Answer a = ::rivelka::Respond(base::StatusBadRequest, liberrors::ErrClientTerminated{});
    // Marks an answer that did not pass through AnswerRequest and so has no Link filled in. End
    // does the same for requests it finds in the queue.
    a.KeepLink = true;
    co_return a;
  }
  // An accepted request is answered either by AnswerRequest or by End, which empties the queue, so
  // this wait does not outlast the session.
  co_await reply->Done.Wait();
  co_return std::move(reply->Value);
}

void ServerSession::RemoveConn(std::shared_ptr<ServerConn> sc) { Post(RemoveConnEvent{std::move(sc)}); }

// Over TCP, HandlePlay and HandleRecord leave the writer unstarted, and this event starts it. That
// lets the connection send the answer to the request before packets are written between its
// responses.
void ServerSession::StartWriter() { Post(StartWriterEvent{}); }

// True for multicast as well as unicast. Such a session may outlive its connections, and the check
// timer watches it instead.
bool ServerSession::StreamingOverUDP() const {
  if (state_ != ServerSessionStatePlay && state_ != ServerSessionStateRecord) return false;
  return setupped_transport_ && setupped_transport_->Protocol != ProtocolTCP;
}

// The exclusive lock is for State(), which reads from other threads. Code on the strand reads
// state_ without a lock because the changes are made there too.
void ServerSession::SetState(ServerSessionState s) {
  std::unique_lock lock(props_mutex_);
  state_ = s;
}

// ---- The session's task -------------------------------------------------------

bool ServerSession::Post(Event ev) {
  bool start = false;
  {
    std::lock_guard lock(events_mutex_);
    // Tested under the lock with which End sets it, so an event is either in the queue that End
    // empties or refused here, and no request is left waiting between the two.
    if (events_closed_) return false;
    events_.push_back(std::move(ev));
    // serving_ stands for a loop that is running or already scheduled. Whoever turns it from false
    // to true schedules Serve, which keeps two loops from running side by side.
    start = !serving_;
    serving_ = true;
  }
  if (start) asio::post(strand_, [self = shared_from_this()] { self->Serve(); });
  return true;
}

void ServerSession::Serve() {
  while (true) {
    std::optional<Event> ev;
    {
      std::lock_guard lock(events_mutex_);
      // Clearing serving_ under the same lock that found the queue empty closes the gap with Post:
      // an event added just afterwards sees false and schedules a new loop.
      if (events_.empty()) {
        serving_ = false;
        return;
      }
      ev.emplace(std::move(events_.front()));
      events_.erase(events_.begin());
      // Swapping with a fresh vector gives the storage back, which clear() would not do, so an
      // idle session holds no queue memory.
      if (events_.empty()) std::vector<Event>().swap(events_);
    }
    if (auto* r = std::get_if<RequestEvent>(&*ev)) {
      // serving_ stays true while the request runs, so later events pile up in order until
      // ServeRequest calls Serve again. The lambda holds the session alive for as long as the
      // coroutine runs.
      asio::co_spawn(
          strand_,
          [self = shared_from_this(), r = std::move(*r)]() mutable { return self->ServeRequest(std::move(r)); },
          asio::detached);
      return;
    }
    if (auto end = HandleEvent(*ev)) {
      // serving_ is deliberately left true: events posted from now on do not start another loop
      // beside End, which empties the queue itself.
      StartEnd(std::move(*end));
      return;
    }
  }
}

common::Task<void> ServerSession::ServeRequest(RequestEvent r) {
  // Exactly one of two things follows the answer: the session ends, or the loop that Serve left
  // goes on.
  if (auto end = co_await AnswerRequest(r)) {
    co_await End(std::move(*end));
    co_return;
  }
  Serve();
}

void ServerSession::StartEnd(common::Error reason) {
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), reason = std::move(reason)]() mutable { return self->End(std::move(reason)); },
      asio::detached);
}

// The check timer's wait, without a task of its own: each expiry hands the
// session's task a check, until the session has ended (End fires the timer
// once more, which lets the wait go and with it the session it holds).
void ServerSession::WaitCheck() {
  check_timer_->AsyncWait([self = shared_from_this()] {
    if (self->ended_) return;
    self->Post(CheckEvent{});
    // Listens for the next expiry but sets no new deadline; that is left to the Reset calls in
    // HandleEvent, HandlePlay, HandleRecord and End.
    self->WaitCheck();
  });
}

// Handles the events that need no waiting. A returned error is the reason for ending the session,
// and an empty result lets Serve go on.
std::optional<common::Error> ServerSession::HandleEvent(Event& ev) {
  if (std::holds_alternative<CloseEvent>(ev)) return liberrors::ErrClientTerminated{};
  if (auto* we = std::get_if<WriterErrorEvent>(&ev)) return we->Error;

  if (std::holds_alternative<CheckEvent>(ev)) {
    // A timer that is running again was reset after this check had been queued, for example by a
    // PAUSE and a new PLAY. The check is then out of date, and the new deadline brings its own.
    if (!check_timer_->Running()) {
      const auto last_udp = common::SteadyTime(common::SteadyTime::duration(udp_last_packet_time_.load()));
      auto timed_out = detail::SessionTimedOut(state_, s_->Clock().Now(), last_request_time_, last_udp, s_->ReadTimeout,
                                               s_->IdleTimeout);
      if (timed_out) return timed_out;
      // Checks repeat while packets flow over UDP. A session over TCP ends through RemoveConn when
      // its last connection goes.
      if (StreamingOverUDP()) check_timer_->Reset(s_->CheckStreamPeriod());
    }
    return std::nullopt;
  }

  if (std::holds_alternative<StartWriterEvent>(ev)) {
    // The state is tested again because a PAUSE or TEARDOWN may have been handled between the
    // posting of this event and now.
    if ((state_ == ServerSessionStatePlay || state_ == ServerSessionStateRecord) && protocol_ == ProtocolTCP) {
      StartWriterNow();
    }
    return std::nullopt;
  }

  // What remains must be a removal: Serve takes out requests beforehand, and std::get would throw
  // on another alternative. A new event type needs its own branch above.
  auto& rc = std::get<RemoveConnEvent>(ev);
  {
    std::unique_lock lock(props_mutex_);
    conns_.erase(rc.Conn);
  }
  // Over UDP the stream may go on after the RTSP connection has closed, so the time-out decides
  // there. Otherwise no one could reach the session any more.
  if (!StreamingOverUDP() && conns_.empty()) return liberrors::ErrServerSessionNotInUse{};
  return std::nullopt;
}

common::Task<std::optional<common::Error>> ServerSession::AnswerRequest(RequestEvent& r) {
  // The time is taken before the handling, so even a refused request keeps a session alive that is
  // not recording.
  last_request_time_ = s_->Clock().Now();
  {
    std::unique_lock lock(props_mutex_);
    // A session can be used from several connections. Inserting one that is already in the set
    // changes nothing.
    conns_.insert(r.Conn);
  }
  Answer a = co_await HandleRequestInner(r.Conn, *r.Request);
  const bool ok = !a.Error;
  const bool teardown = r.Request->Method == base::Teardown;
  if (ok) {
    // An answer to ANNOUNCE carries no Session header, so a publisher first learns the id from its
    // SETUP. After TEARDOWN the id is of no more use.
    if (r.Request->Method != base::Announce && !teardown) {
      headers::Session h{secret_id_, detail::SessionHeaderTimeout(s_->IdleTimeout)};
      a.Response.Header["Session"] = h.Marshal();
    }
    if (teardown) {
      std::unique_lock lock(props_mutex_);
      // Taken out before End runs, because End closes the connections that are left in the set and
      // this one still has to send its answer.
      conns_.erase(r.Conn);
    }
  }
  a.Link = teardown && ok ? nullptr : shared_from_this();
  const auto author = r.Conn->RemoteAddr();
  r.Answer->Value = std::move(a);
  // From here on the connection's task may resume and release the request, so r.Request must not
  // be read below. The method was tested and the address copied earlier for that reason.
  r.Answer->Done.Set();
  if (teardown && ok) co_return liberrors::ErrServerSessionTornDown{NetAddrOf(author)};
  co_return std::nullopt;
}

// Takes the session apart once, on the strand. Runs after Serve or ServeRequest has stopped the
// loop, so no event is handled beside it.
common::Task<void> ServerSession::End(common::Error reason) {
  ended_ = true;
  closing_.Set();
  // Requests that were waiting are answered as the session has ended; later
  // ones are refused by Post.
  std::vector<Event> left;
  {
    std::lock_guard lock(events_mutex_);
    events_closed_ = true;
    left.swap(events_);
  }
  for (auto& ev : left) {
    if (auto* r = std::get_if<RequestEvent>(&ev)) {
      r->Answer->Value = ::rivelka::Respond(base::StatusBadRequest, liberrors::ErrClientTerminated{});
      r->Answer->Value.KeepLink = true;
      r->Answer->Done.Set();
    }
  }
  check_timer_->Reset(0ns);  // lets the check timer's wait end

  std::vector<std::shared_ptr<ServerConn>> conns;
  {
    std::shared_lock lock(props_mutex_);
    conns.assign(conns_.begin(), conns_.end());
  }
  // The waiting requests had to be answered first: a connection suspended in HandleRequest could
  // not finish, and waiting for its Done would block for good. The loop works on a copy so that no
  // lock is held across the waits.
  for (const auto& sc : conns) {
    sc->Close();
    co_await sc->Done().Wait();
    sc->RemoveSession(shared_from_this());
  }

  if (auto st = Stream()) {
    // The stream stops feeding this reader before the medias it writes through are taken apart
    // below.
    st->ReaderSetInactive(shared_from_this());
    st->ReaderRemove(shared_from_this());
  }
  std::map<std::shared_ptr<description::Media>, std::unique_ptr<detail::ServerSessionMedia>> medias;
  {
    std::unique_lock lock(props_mutex_);
    // Moved to a local so that accessors find an empty session at once and the closing can wait
    // without the lock. The two lists of bare pointers are cleared before the medias are
    // destroyed.
    medias.swap(setupped_medias_);
    setupped_medias_ordered_.clear();
    setupped_stream_.reset();
    conns_.clear();
  }
  {
    std::lock_guard lock(media_list_mutex_);
    media_list_.clear();
  }
  for (auto& [m, ssm] : medias) co_await ssm->AsyncClose();
  co_await DestroyWriter();
  tcp_conn_.reset();
  tcp_callbacks_.clear();

  // The server is told before the close handler runs, so by then the session has already been
  // reported as closed to it.
  s_->SessionClosed(shared_from_this());
  if (s_->Handler.OnSessionClose) {
    ServerHandlerOnSessionCloseCtx ctx{this, reason};
    co_await s_->Handler.OnSessionClose(std::move(ctx));
  }
  auto wg = s_->Tasks();
  // Must stay last: once the count drops, a waiter may tear the server down, and nothing here
  // touches s_ afterwards.
  wg->Done();
}

// ---- Writer -------------------------------------------------------------------

common::Status ServerSession::CreateWriter() {
  // Called before PLAY or RECORD changes the state, so prePlay means a player, which gets the
  // configured queue size. A recording session gets 8 places.
  const int size = state_ == ServerSessionStatePrePlay ? s_->WriteQueueSize : 8;
  auto w = std::make_unique<detail::SessionWriter>(this, *MediaProtocol(), size);
  // The session owns the writer, so a strong pointer in its callback would form a cycle and
  // neither would be freed. The callback just posts, which leaves the closing to the strand.
  auto weak = weak_from_this();
  auto ok = w->Initialize(*s_->Runtime, [weak](common::Error e) {
    if (auto self = weak.lock()) self->Post(WriterErrorEvent{std::move(e)});
  });
  if (!ok) return ok;
  std::unique_lock lock(writer_mutex_);
  // Replaced only after Initialize succeeded. From here on Push reaches the writer, although
  // StartWriterNow has not started it yet.
  writer_ = std::move(w);
  writer_started_ = false;
  return common::Ok();
}

void ServerSession::StartWriterNow() {
  std::shared_lock lock(writer_mutex_);
  // Makes a repeated call, or one that comes after PAUSE has removed the writer, do nothing.
  if (!writer_ || writer_started_) return;
  // Set before Start, since the writer may use it as soon as it runs. It is null over UDP, where
  // tcp_conn_ is not set.
  writer_->TCPConn = tcp_conn_;
  writer_started_ = true;
  writer_->Start();
}

// Takes the writer out under the lock and closes it without, so a Push that comes during the
// closing finds no writer and returns at once. Does nothing for a session that has none, such as a
// multicast player.
common::Task<void> ServerSession::DestroyWriter() {
  std::unique_ptr<detail::SessionWriter> w;
  {
    std::unique_lock lock(writer_mutex_);
    w = std::move(writer_);
  }
  if (w) co_await w->AsyncClose();
}

// ---- Requests -----------------------------------------------------------------

common::Task<ServerSession::Answer> ServerSession::HandleRequestInner(const std::shared_ptr<ServerConn>& sc,
                                                                      base::Request& req) {
  const auto& h = s_->Handler;
  // While packets are interleaved on one TCP connection, requests from another are refused
  // whatever their method, TEARDOWN included. PAUSE lifts this by resetting tcp_conn_.
  if (tcp_conn_ != nullptr && tcp_conn_ != sc) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerSessionLinkedToOtherConn{});
  }
  if (req.Method == base::Options) {
    Answer a = Respond(base::StatusOK);
    a.Response.Header["Public"] = base::HeaderValue{PublicMethods(h)};
    co_return a;
  }
  if (req.Method == base::Announce) co_return co_await HandleAnnounce(sc, req);
  if (req.Method == base::Setup) co_return co_await HandleSetup(sc, req);
  if (req.Method == base::Play) co_return co_await HandlePlay(sc, req);
  if (req.Method == base::Record) co_return co_await HandleRecord(sc, req);
  if (req.Method == base::Pause) co_return co_await HandlePause(sc, req);
  if (req.Method == base::Teardown) {
    Answer a = Respond(base::StatusOK);
    if ((state_ == ServerSessionStatePlay || state_ == ServerSessionStateRecord) && protocol_ == ProtocolTCP) {
      // Tells the connection to leave interleaved reading. The field is optional, and answers that
      // leave it unset do not ask for a change.
      a.SwitchReadTCP = false;
    }
    co_return a;
  }
  if (req.Method == base::GetParameter || req.Method == base::SetParameter) {
    const auto& cb = req.Method == base::GetParameter ? h.OnGetParameter : h.OnSetParameter;
    if (cb) {
      ServerHandlerOnRequestCtx ctx{this, sc.get(), &req, {}, {}};
      detail::PathAndQuery(*req.URL, false, ctx.Path, ctx.Query);
      auto ans = co_await cb(std::move(ctx));
      co_return Answer{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
    }
    // Clients use an empty GET_PARAMETER as a keep-alive, so it succeeds without a handler.
    // SET_PARAMETER without one falls through to "not implemented".
    if (req.Method == base::GetParameter) {
      Answer a = Respond(base::StatusOK);
      a.Response.Header["Content-Type"] = base::HeaderValue{"text/parameters"};
      co_return a;
    }
  }
  co_return Respond(base::StatusNotImplemented);
}

common::Task<ServerSession::Answer> ServerSession::HandleAnnounce(const std::shared_ptr<ServerConn>& sc,
                                                                  base::Request& req) {
  if (state_ != ServerSessionStateInitial) {
    co_return InvalidState(base::StatusBadRequest, {ServerSessionStateInitial}, state_);
  }
  std::string path;
  std::string query;
  detail::PathAndQuery(*req.URL, true, path, query);

  auto ct = req.Header.find("Content-Type");
  // Header values are lists, and a repeated Content-Type is treated like a missing one.
  if (ct == req.Header.end() || ct->second.size() != 1) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrClientContentTypeMissing{});
  }
  if (ct->second[0] != "application/sdp") {
    co_return Respond(base::StatusBadRequest, liberrors::ErrClientContentTypeUnsupported{ct->second});
  }
  auto sd = sdpunmarshaler::Unmarshal(req.Body);
  if (!sd) co_return Respond(base::StatusBadRequest, liberrors::ErrClientSDPInvalid{sd.error()});
  auto desc = std::make_shared<description::Session>();
  if (auto ok = desc->Unmarshal(*sd); !ok) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrClientSDPInvalid{ok.error()});
  }
  for (const auto& m : desc->Medias) {
    if (m->IsBackChannel) {
      co_return Respond(base::StatusBadRequest,
                      liberrors::ErrClientSDPInvalid{common::Error("back channels cannot be recorded")});
    }
  }
  // In packetization mode 0 an H264 NAL unit is not split over packets, so a large one would not
  // fit in a datagram. The test looks at what the server offers, not at the publisher's transport,
  // because readers may ask for UDP later.
  if (!s_->UDPRTPAddress.empty() || !s_->MulticastIPRange.empty()) {
    for (const auto& m : desc->Medias) {
      for (const auto& f : m->Formats) {
        const auto* h264 = format::As<format::H264>(*f);
        if (h264 != nullptr && h264->PacketizationMode == 0) {
          co_return Respond(base::StatusBadRequest, liberrors::ErrServerH264PacketizationMode0{});
        }
      }
    }
  }

  ServerHandlerOnAnnounceCtx ctx{this, sc.get(), &req, path, query, desc.get()};
  auto ans = co_await s_->Handler.OnAnnounce(std::move(ctx));
  // The handler's status decides. After another status the session stays in the initial state, so
  // the client may try ANNOUNCE again.
  if (ans.Response.StatusCode == base::StatusOK) {
    std::unique_lock lock(props_mutex_);
    state_ = ServerSessionStatePreRecord;
    setupped_path_ = path;
    setupped_query_ = query;
    announced_desc_ = desc;
  }
  co_return Answer{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
}

// Tells whether one offer of the Transport header can be served. UDP needs the matching listener
// or multicast range, no tunnel and, on a server with TLS, the secure profile. Over TCP the plain
// profile is accepted with TLS too, because the connection itself is encrypted.
bool ServerSession::TransportSupported(const ServerConn& sc, const headers::Transport& th) const {
  const bool tls = s_->TLSConfig != nullptr;
  if (th.Protocol == headers::TransportProtocolUDP) {
    const bool multicast = th.Delivery && *th.Delivery == headers::TransportDeliveryMulticast;
    if (!multicast && s_->UDPRTPListener() == nullptr) return false;
    if (multicast && s_->MulticastIPRange.empty()) return false;
    if (sc.Transport().Tunnel != TunnelNone) return false;
    if (tls && th.Profile != headers::TransportProfileSAVP) return false;
  }
  // The secure profile sends its keys in the RTSP headers, which plain connections would carry in
  // clear text.
  if (th.Profile == headers::TransportProfileSAVP && !tls) return false;
  return true;
}

// Waits one second on the server's clock, or less if the session is closed meanwhile. Other events
// of the session wait in the queue during this time.
common::Task<void> ServerSession::GStreamerDelay() {
  using namespace asio::experimental::awaitable_operators;
  common::Timer t(strand_, s_->Clock());
  t.Reset(1s);
  co_await (t.Wait() || closing_.Wait());
}

common::Task<ServerSession::Answer> ServerSession::HandleSetup(const std::shared_ptr<ServerConn>& sc,
                                                               base::Request& req) {
  if (!OneOf(state_, {ServerSessionStateInitial, ServerSessionStatePrePlay, ServerSessionStatePreRecord})) {
    co_return InvalidState(
        base::StatusBadRequest,
        {ServerSessionStateInitial, ServerSessionStatePrePlay, ServerSessionStatePreRecord}, state_);
  }
  headers::Transports offers;
  if (auto ok = offers.Unmarshal(req.Header["Transport"]); !ok) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrClientTransportHeaderInvalid{ok.error()});
  }
  const headers::Transport* chosen = nullptr;
  // The client lists its offers by preference, so the first one that can be served wins. If UDP
  // comes before TCP and the server has no UDP listener, TCP is chosen.
  for (const auto& t : offers) {
    if (TransportSupported(*sc, t)) {
      chosen = &t;
      break;
    }
  }
  if (chosen == nullptr) co_return Respond(base::StatusUnsupportedTransport);
  const headers::Transport th = *chosen;
  const bool multicast = th.Delivery && *th.Delivery == headers::TransportDeliveryMulticast;
  const rivelka::Protocol protocol = th.Protocol == headers::TransportProtocolTCP ? ProtocolTCP
                                     : multicast                                  ? ProtocolUDPMulticast
                                                                                  : ProtocolUDP;

  std::string path;
  std::string query;
  std::string track;
  // A publisher's path was fixed by ANNOUNCE, and its media is found later by comparing whole
  // URLs, so track stays empty here.
  if (state_ == ServerSessionStatePreRecord) {
    path = setupped_path_;
    query = setupped_query_;
  } else {
    if (auto ok = detail::PathQueryAndTrack(*req.URL, path, query, track); !ok) {
      co_return Respond(base::StatusBadRequest, ok.error());
    }
    if (state_ == ServerSessionStatePrePlay && path != setupped_path_) {
      co_return Respond(base::StatusBadRequest, liberrors::ErrServerMediasDifferentPaths{});
    }
  }

  std::shared_ptr<WrappedSRTPContext> srtp_in;
  if (th.Profile == headers::TransportProfileSAVP) {
    headers::KeyMgmt km;
    if (auto ok = km.Unmarshal(req.Header["KeyMgmt"]); !ok) {
      co_return Respond(base::StatusBadRequest, liberrors::ErrServerInvalidKeyMgmtHeader{ok.error()});
    }
    // These are the client's keys, for the packets that it sends. The keys for the opposite
    // direction are settled further down.
    auto ctx = MikeyToContext(*km.MikeyMessage, s_->TimeNow());
    if (!ctx) co_return Respond(base::StatusBadRequest, liberrors::ErrServerInvalidKeyMgmtHeader{ctx.error()});
    srtp_in = std::move(*ctx);
  }

  // The session has one protocol and one writer for its medias, so the first SETUP binds the later
  // ones.
  if (setupped_transport_ && (setupped_transport_->Protocol != protocol || setupped_transport_->Profile != th.Profile)) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerMediasDifferentTransports{});
  }

  int channel = 0;
  if (protocol == ProtocolUDP) {
    if (!th.ClientPorts) co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderNoClientPorts{});
    // Ports that no datagram can be sent to would make every write fail.
    if (!PortOK((*th.ClientPorts)[0]) || !PortOK((*th.ClientPorts)[1])) {
      co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidClientPorts{});
    }
  } else if (protocol == ProtocolTCP) {
    // A media takes two channels, one for RTP and the next for RTCP, so two pairs collide when
    // their starts are less than 2 apart. With 2 and 3 taken, a start at 1, 2 or 3 is refused and
    // 0 or 4 is free. If the client names no channels, the search below tries 0, 2, 4 and so on.
    auto in_use = [this](int c) {
      for (const auto* m : setupped_medias_ordered_) {
        const int u = m->TCPChannel;
        if (c == u || c == u + 1 || c + 1 == u) return true;
      }
      return false;
    };
    if (th.InterleavedIDs) {
      if ((*th.InterleavedIDs)[1] != (*th.InterleavedIDs)[0] + 1) {
        co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidInterleavedIDs{});
      }
      channel = (*th.InterleavedIDs)[0];
      if (in_use(channel)) {
        co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInterleavedIDsInUse{});
      }
    } else {
      while (in_use(channel)) channel += 2;
    }
  }

  // A publisher must state the record mode. For a reader a missing mode counts as play, so just a
  // different one is refused.
  if (state_ == ServerSessionStatePreRecord) {
    if (multicast) co_return Respond(base::StatusUnsupportedTransport);
    if (!th.Mode || *th.Mode != headers::TransportModeRecord) {
      co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidMode{th.Mode});
    }
  } else if (th.Mode && *th.Mode != headers::TransportModePlay) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerTransportHeaderInvalidMode{th.Mode});
  }

  ServerHandlerOnSetupCtx ctx{this, sc.get(), &req, path, query, SessionTransport{protocol, th.Profile}};
  auto ans = co_await s_->Handler.OnSetup(std::move(ctx));

  if (auto ua = req.Header.find("User-Agent");
      ua != req.Header.end() && ua->second.size() == 1 && ua->second[0].starts_with("GStreamer")) {
    // GStreamer sends PLAY right after the last SETUP's answer and drops the
    // first packets if they come too soon; a pause here gives it time.
    co_await GStreamerDelay();
  }

  if (state_ == ServerSessionStatePreRecord) {
    // These aborts concern the application's handler, not the client: a publisher has no stream, a
    // successful reader must get one, and its medias must come from the same stream.
    if (ans.Stream != nullptr) detail::Abort("stream must be nil when handling publishers");
  } else {
    if (ans.Response.StatusCode == base::StatusOK && ans.Stream == nullptr) {
      detail::Abort("stream cannot be nil when StatusCode is StatusOK");
    }
    if (state_ == ServerSessionStatePrePlay && ans.Stream != setupped_stream_) {
      detail::Abort("stream cannot be different than the one returned in previous OnSetup call");
    }
  }
  if (ans.Response.StatusCode != base::StatusOK) {
    co_return Answer{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
  }

  std::shared_ptr<description::Media> media;
  const detail::StreamMedia* sm = nullptr;
  if (state_ == ServerSessionStatePreRecord) {
    media = detail::FindMediaByURL(announced_desc_->Medias, path, query, *req.URL);
  } else {
    media = detail::FindMediaByTrackID(ans.Stream->Desc->Medias, track);
    if (media) sm = ans.Stream->FindMedia(media);
  }
  if (!media) co_return Respond(base::StatusBadRequest, liberrors::ErrServerMediaNotFound{});
  // The map is keyed by media, so a second SETUP would replace the entry while the list of bare
  // pointers still held the old one.
  if (setupped_medias_.count(media) != 0) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerMediaAlreadySetup{});
  }

  std::optional<uint32_t> answer_ssrc;
  // With several formats there are several SSRCs, and the Transport header has room for one, so it
  // is left out.
  if (sm != nullptr && media->Formats.size() == 1) answer_ssrc = sm->LocalSSRCs.begin()->second;

  // A player receives the stream's packets and so shares its SSRCs and encryption context. For a
  // publisher or a back channel the session itself writes to the client and needs SSRCs and a key
  // of its own.
  const bool own_keys = state_ == ServerSessionStatePreRecord || media->IsBackChannel;
  std::map<uint8_t, uint32_t> local_ssrcs;
  if (own_keys) {
    // Collected from the medias set up earlier, so that the new SSRCs can differ from those
    // already used in this session.
    std::vector<uint32_t> existing;
    for (const auto* m : setupped_medias_ordered_) {
      for (const auto& [pt, f] : m->Formats()) existing.push_back(f->LocalSSRC());
    }
    local_ssrcs = detail::GenerateLocalSSRCs(existing, media->Formats);
  } else {
    local_ssrcs = sm->LocalSSRCs;
  }

  std::shared_ptr<WrappedSRTPContext> srtp_out;
  if (th.Profile == headers::TransportProfileSAVP) {
    if (own_keys) {
      auto ctx_out = std::make_shared<WrappedSRTPContext>();
      ctx_out->Key.resize(SRTPKeyLength);
      common::RandomBytes(ctx_out->Key);
      for (const auto& [pt, ssrc] : local_ssrcs) ctx_out->SSRCs.push_back(ssrc);
      if (auto ok = ctx_out->Initialize(); !ok) co_return Respond(base::StatusInternalServerError, ok.error());
      srtp_out = std::move(ctx_out);
    } else {
      srtp_out = sm->SRTPOut;
    }
    // The answer carries the key that the server encrypts with, which the client needs to read the
    // packets.
    auto mikey = ContextToMikey(*srtp_out, s_->TimeNow());
    if (!mikey) co_return Respond(base::StatusInternalServerError, mikey.error());
    headers::KeyMgmt km{req.URL->String(), std::move(*mikey)};
    auto value = km.Marshal();
    if (!value) co_return Respond(base::StatusInternalServerError, value.error());
    ans.Response.Header["KeyMgmt"] = std::move(*value);
  }

  // Held until the media is stored, so accessors do not see a transport without its media. It is
  // taken after OnSetup has returned, because a handler that calls State() or Path() would
  // otherwise block on it.
  std::unique_lock lock(props_mutex_);
  setupped_transport_ = SessionTransport{protocol, th.Profile};
  protocol_.store(protocol, std::memory_order_release);
  recording_side_ = state_ == ServerSessionStatePreRecord;
  if (state_ == ServerSessionStateInitial) {
    std::optional<std::array<int, 2>> client_ports;
    if (protocol == ProtocolUDP) client_ports = th.ClientPorts;
    if (auto ok = ans.Stream->ReaderAdd(shared_from_this(), client_ports); !ok) {
      // In the initial state no earlier media has set these, so clearing them restores the session
      // and a later SETUP may use another transport.
      setupped_transport_.reset();
      protocol_.store(-1, std::memory_order_release);
      co_return Respond(base::StatusBadRequest, ok.error());
    }
  }

  headers::Transport out;
  out.Profile = th.Profile;
  out.SSRC = answer_ssrc;
  auto ssm = std::make_unique<detail::ServerSessionMedia>(this, media, local_ssrcs);
  ssm->SRTPIn = srtp_in;
  ssm->SRTPOut = srtp_out;
  if (protocol == ProtocolUDP) {
    out.Protocol = headers::TransportProtocolUDP;
    out.Delivery = headers::TransportDeliveryUnicast;
    out.ClientPorts = th.ClientPorts;
    out.ServerPorts = std::array<int, 2>{s_->UDPRTPListener()->Port(), s_->UDPRTCPListener()->Port()};
    ssm->UDPRTPReadPort = (*th.ClientPorts)[0];
    ssm->UDPRTCPReadPort = (*th.ClientPorts)[1];
    // Packets go to the host of the connection that opened the session; the client chooses just
    // the ports.
    const auto ip = author_->RemoteAddr().address();
    ssm->UDPRTPWriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>(ssm->UDPRTPReadPort));
    ssm->UDPRTCPWriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>(ssm->UDPRTCPReadPort));
  } else if (protocol == ProtocolUDPMulticast) {
    auto group = ans.Stream->MulticastGroup(media);
    out.Protocol = headers::TransportProtocolUDP;
    out.Delivery = headers::TransportDeliveryMulticast;
    if (group) {
      out.Destination2 = group->IP.to_string();
      out.Ports = std::array<int, 2>{group->RTPPort, group->RTCPPort};
    }
    out.TTL = 127;
  } else {
    out.Protocol = headers::TransportProtocolTCP;
    out.Delivery = headers::TransportDeliveryUnicast;
    out.InterleavedIDs = std::array<int, 2>{channel, channel + 1};
    ssm->TCPChannel = channel;
  }
  ans.Response.Header["Transport"] = out.Marshal();

  if (auto ok = ssm->Initialize(); !ok) {
    // The lock must not be held over the wait, since the coroutine may resume on a different
    // thread.
    lock.unlock();
    co_await ssm->AsyncClose();
    co_return Respond(base::StatusInternalServerError, ok.error());
  }
  auto* raw = ssm.get();
  // The map owns the media; the two lists keep the bare pointer, which was taken before the move.
  // Moving the unique_ptr does not move the object.
  setupped_medias_[media] = std::move(ssm);
  setupped_medias_ordered_.push_back(raw);
  {
    std::lock_guard list_lock(media_list_mutex_);
    media_list_.push_back(raw);
  }
  // The first SETUP of a reader fixes path, query and stream, against which later ones are
  // compared. A publisher already has its path and stays in preRecord.
  if (state_ == ServerSessionStateInitial) {
    state_ = ServerSessionStatePrePlay;
    setupped_path_ = path;
    setupped_query_ = query;
    setupped_stream_ = ans.Stream;
  }
  lock.unlock();
  co_return Answer{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
}

// Starts the medias as a whole: if the third fails, the first two are stopped again. The one that
// failed is not stopped here.
common::Status ServerSession::StartMedias() {
  for (size_t i = 0; i < setupped_medias_ordered_.size(); ++i) {
    if (auto ok = setupped_medias_ordered_[i]->Start(); !ok) {
      for (size_t j = 0; j < i; ++j) setupped_medias_ordered_[j]->Stop();
      return ok;
    }
  }
  return common::Ok();
}

void ServerSession::StopMedias() {
  for (auto* m : setupped_medias_ordered_) m->Stop();
}

common::Task<ServerSession::Answer> ServerSession::HandlePlay(const std::shared_ptr<ServerConn>& sc,
                                                              base::Request& req) {
  if (!OneOf(state_, {ServerSessionStatePrePlay, ServerSessionStatePlay})) {
    co_return InvalidState(base::StatusBadRequest, {ServerSessionStatePrePlay, ServerSessionStatePlay}, state_);
  }
  std::string path;
  std::string query;
  detail::PathAndQuery(*req.URL, false, path, query);
  if (state_ == ServerSessionStatePrePlay && path != setupped_path_) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerPathHasChanged{setupped_path_, path});
  }
  // PLAY during play still asks the handler, but nothing is started a second time and the path is
  // not compared.
  const bool starting = state_ != ServerSessionStatePlay;
  // Made before the handler runs, because Push drops packets while there is no writer. Multicast
  // players read from the stream's group and need none.
  if (starting && protocol_ != ProtocolUDPMulticast) {
    if (auto ok = CreateWriter(); !ok) co_return Respond(base::StatusInternalServerError, ok.error());
  }

  ServerHandlerOnPlayCtx ctx{this, sc.get(), &req, path, query};
  auto ans = co_await s_->Handler.OnPlay(std::move(ctx));
  Answer a{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};

  if (a.Response.StatusCode != base::StatusOK) {
    // A refused PLAY removes just the writer made above; during play the running one is kept.
    if (starting) co_await DestroyWriter();
    co_return a;
  }
  if (!starting) co_return a;

  // A start that fails leaves the session as it was before PLAY: nothing
  // started, no writer, state prePlay.
  auto decoder = std::make_unique<rtptime::GlobalDecoder>();
  decoder->Initialize();
  {
    std::unique_lock lock(props_mutex_);
    state_ = ServerSessionStatePlay;
    time_decoder_ = std::move(decoder);
  }
  // Gives the time-out a fresh starting point, since a value left from an earlier play could end
  // the session at the first check.
  TouchUDP();
  if (auto ok = StartMedias(); !ok) {
    {
      std::unique_lock lock(props_mutex_);
      state_ = ServerSessionStatePrePlay;
      time_decoder_.reset();
    }
    co_await DestroyWriter();
    co_return Respond(base::StatusBadRequest, ok.error());
  }

  if (protocol_ == ProtocolTCP) {
    // Binds the session to this connection. The writer is not started here but by the StartWriter
    // event.
    tcp_conn_ = sc;
    a.SwitchReadTCP = true;
  } else {
    check_timer_->Reset(s_->CheckStreamPeriod());
    if (protocol_ == ProtocolUDP) StartWriterNow();
  }
  auto st = Stream();
  // Comes after the medias and the writer are in place, so that the stream's first packets are not
  // dropped by Push.
  st->ReaderSetActive(shared_from_this());

  headers::RTPInfo info;
  const auto now = s_->TimeNow();
  for (const auto* ssm : setupped_medias_ordered_) {
    const auto* sm = st->FindMedia(ssm->Media());
    headers::RTPInfoEntry e;
    // With several formats there is no single sequence number and timestamp to report, so the
    // entry then holds the URL alone.
    if (sm != nullptr && sm->Formats.size() == 1) {
      if (auto fe = detail::FormatRTPInfoEntry(*sm->Formats.begin()->second, now)) e = *fe;
    }
    base::URL u;
    u.Scheme = req.URL->Scheme;
    u.Host = req.URL->Host;
    // For path "/cam" and track 1 this gives "/cam/trackID=1", which PathQueryAndTrack would split
    // the same way. The query is left out.
    u.Path = setupped_path_ + "/trackID=" + std::to_string(sm != nullptr ? sm->TrackID : 0);
    e.URL = u.String();
    info.push_back(std::move(e));
  }
  if (!info.empty()) a.Response.Header["RTP-Info"] = info.Marshal();
  co_return a;
}

common::Task<ServerSession::Answer> ServerSession::HandleRecord(const std::shared_ptr<ServerConn>& sc,
                                                                base::Request& req) {
  if (state_ != ServerSessionStatePreRecord) {
    co_return InvalidState(base::StatusMethodNotAllowed, {ServerSessionStatePreRecord}, state_);
  }
  // Comparing the counts is enough, because the keys come from the announced medias and a repeated
  // SETUP is refused.
  if (setupped_medias_.size() != announced_desc_->Medias.size()) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerNotAllAnnouncedMediasSetup{});
  }
  std::string path;
  std::string query;
  detail::PathAndQuery(*req.URL, false, path, query);
  if (path != setupped_path_) {
    co_return Respond(base::StatusBadRequest, liberrors::ErrServerPathHasChanged{setupped_path_, path});
  }
  if (auto ok = CreateWriter(); !ok) co_return Respond(base::StatusInternalServerError, ok.error());

  ServerHandlerOnRecordCtx ctx{this, sc.get(), &req, path, query};
  auto ans = co_await s_->Handler.OnRecord(std::move(ctx));
  Answer a{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
  if (a.Response.StatusCode != base::StatusOK) {
    co_await DestroyWriter();
    co_return a;
  }

  auto decoder = std::make_unique<rtptime::GlobalDecoder>();
  decoder->Initialize();
  {
    std::unique_lock lock(props_mutex_);
    state_ = ServerSessionStateRecord;
    time_decoder_ = std::move(decoder);
  }
  // A recording session is timed by its packets alone, so the count has to start here rather than
  // at an old packet.
  TouchUDP();
  // A start that fails (a NAT-opening packet that cannot be encrypted or
  // sent) leaves the session as before RECORD: nothing started, no writer,
  // state preRecord, so that a publisher over UDP is not left recording
  // without time-out.
  if (auto ok = StartMedias(); !ok) {
    {
      std::unique_lock lock(props_mutex_);
      state_ = ServerSessionStatePreRecord;
      time_decoder_.reset();
    }
    co_await DestroyWriter();
    co_return Respond(base::StatusBadRequest, ok.error());
  }
  if (protocol_ == ProtocolTCP) {
    tcp_conn_ = sc;
    a.SwitchReadTCP = true;
  } else {
    // This branch is UDP unicast, since HandleSetup refuses multicast for publishers.
    check_timer_->Reset(s_->CheckStreamPeriod());
    StartWriterNow();
  }
  co_return a;
}

common::Task<ServerSession::Answer> ServerSession::HandlePause(const std::shared_ptr<ServerConn>& sc,
                                                               base::Request& req) {
  if (!OneOf(state_, {ServerSessionStatePrePlay, ServerSessionStatePlay, ServerSessionStatePreRecord,
                      ServerSessionStateRecord})) {
    co_return InvalidState(base::StatusMethodNotValidInThisState,
                           {ServerSessionStatePrePlay, ServerSessionStatePlay, ServerSessionStatePreRecord,
                            ServerSessionStateRecord},
                           state_);
  }
  std::string path;
  std::string query;
  detail::PathAndQuery(*req.URL, false, path, query);
  ServerHandlerOnPauseCtx ctx{this, sc.get(), &req, path, query};
  auto ans = co_await s_->Handler.OnPause(std::move(ctx));
  Answer a{std::move(ans.Response), std::move(ans.Error), std::nullopt, nullptr, false};
  // In prePlay or preRecord there is nothing to stop, so the handler's answer goes back and the
  // session stays as it is.
  if (a.Response.StatusCode != base::StatusOK ||
      !OneOf(state_, {ServerSessionStatePlay, ServerSessionStateRecord})) {
    co_return a;
  }

  // With the writer gone first, packets that the stream still sends are dropped by Push until the
  // reader is set inactive.
  if (protocol_ != ProtocolUDPMulticast) co_await DestroyWriter();
  if (auto st = Stream()) st->ReaderSetInactive(shared_from_this());
  StopMedias();
  {
    std::unique_lock lock(props_mutex_);
    time_decoder_.reset();
  }
  if (protocol_ == ProtocolTCP) {
    // Lets other connections send requests to this session again.
    tcp_conn_.reset();
    a.SwitchReadTCP = false;
    a.Error.reset();
  } else {
    // A paused session is not checked for time-outs; it ends when its last connection is removed.
    check_timer_->Stop();
  }
  // The medias stay set up, so PLAY or RECORD can follow without another SETUP.
  SetState(state_ == ServerSessionStatePlay ? ServerSessionStatePrePlay : ServerSessionStatePreRecord);
  co_return a;
}

}  // namespace rivelka
