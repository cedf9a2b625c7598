/*
 * Runs one RTSP session as a queue of events served on its strand. Calls from other tasks go
 * through Post; Serve takes the events in order and hands a request to a coroutine of its own,
 * during which later events wait. For a request the engine first names a step, the application's
 * callback runs, and its answer goes back to the engine, which meanwhile calls the port methods in
 * the last part to build medias and writers. Those methods cannot wait, so what they drop is put
 * aside and closed by FlushCloses. End takes everything down in a fixed order, and the session
 * needs Initialize before any other use.
 */
#include "rtsplib/server/session.hpp"

#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "common/runtime.hpp"
#include "rtsplib/default_log.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/stream.hpp"
#include "rtsplib/server/udp_listener.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;
using namespace std::chrono_literals;

// How long an ending publisher over UDP waits for the RTP listener to read
// what its socket held (see ServerUDPListener::Drain).
constexpr std::chrono::nanoseconds kUDPDrainLimit = 1s;

std::string NewSecretID() {
  // A random version-4 UUID without its dashes.
  std::string text = common::UUID::New().String();
  std::erase(text, '-');
  return text;
}

liberrors::NetAddr NetAddrOf(const conn::TCPEndpoint& ep) {
  return liberrors::NetAddr{ep.address().to_string(), ep.port()};
}

// Leaves Link null and KeepLink false, so a caller that wants the connection to stay linked must
// set KeepLink itself.
ServerSession::Answer Respond(base::StatusCode code, std::optional<common::Error> err = std::nullopt) {
  ServerSession::Answer a;
  a.Response.StatusCode = code;
  a.Error = std::move(err);
  return a;
}

// Only OnSetup can name a stream; the answers of the other callbacks are brought to its type with
// a null one, so that CallHandler has a single result type.
ServerStreamAnswer WithoutStream(ServerAnswer a) {
  return ServerStreamAnswer{std::move(a.Response), nullptr, std::move(a.Error)};
}

}  // namespace

// The engine and the check timer stay empty here. The start needs shared_from_this, which works
// only once a shared_ptr owns the session, so it is left to Initialize.
ServerSession::ServerSession(Server* s, std::shared_ptr<ServerConn> author)
    : s_(s), author_(std::move(author)), strand_(s->Runtime->MakeStrand()) {}

ServerSession::~ServerSession() = default;

common::Status ServerSession::Initialize() {
  secret_id_ = NewSecretID();
  conns_.insert(author_);
  engine_.emplace(s_->EngineSettings(), static_cast<detail::ServerSessionPort&>(*this), secret_id_, s_->Clock().Now());
  check_timer_.emplace(strand_, s_->Clock());
  // Matched by the Done at the end of End; until then the server's wait group counts this session.
  s_->Tasks()->Add();
  // Events that come before the start wait for it (serving_ is set).
  asio::post(strand_, [self = shared_from_this()] {
    // Called before Serve, so the application hears of the session before any queued request can
    // reach another callback.
    if (self->s_->Handler.OnSessionOpen) self->s_->Handler.OnSessionOpen({self.get(), self->author_.get()});
    self->WaitCheck();
    self->Serve();
  });
  return common::Ok();
}

void ServerSession::Close() {
  // Set before the event is queued: a request that sits in GStreamerDelay wakes at once, while the
  // event itself is served only after that request. On an ended session Post refuses the event and
  // nothing happens.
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

// Walks the ordered list because the map is sorted by pointer, which says nothing about the order
// of the SETUPs.
std::vector<std::shared_ptr<description::Media>> ServerSession::Medias() const {
  std::shared_lock lock(props_mutex_);
  std::vector<std::shared_ptr<description::Media>> out;
  for (const auto* m : setupped_medias_ordered_) out.push_back(m->Media());
  return out;
}

std::vector<std::shared_ptr<ServerConn>> ServerSession::Conns() const {
  std::shared_lock lock(props_mutex_);
  return {conns_.begin(), conns_.end()};
}

std::optional<SessionTransport> ServerSession::Transport() const {
  std::shared_lock lock(props_mutex_);
  return setupped_transport_;
}

// The lock is held while every media is read, so End cannot swap the medias out in the middle of
// the count.
SessionStats ServerSession::Stats() const {
  std::shared_lock lock(props_mutex_);
  SessionStatsMedias medias;
  for (const auto& [m, ssm] : setupped_medias_) medias[m] = ssm->Stats();
  return SessionStatsFromMedias(std::move(medias));
}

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

// Entries of first_medias_ fill from the front, so an empty one proves that the media is not set
// up. With two medias, an unknown one is compared twice and the empty third entry answers null.
// Only when all four are taken and none matches, as for a fifth media, is the map searched.
detail::ServerSessionMedia* ServerSession::SetuppedMedia(const std::shared_ptr<description::Media>& media) const {
  for (const auto& [m, ssm] : first_medias_) {
    if (m == media.get()) return ssm;
    if (m == nullptr) return nullptr;
  }
  auto it = setupped_medias_.find(media);
  return it == setupped_medias_.end() ? nullptr : it->second.get();
}

// The pointer leads into the map. Adding other channels does not move its nodes, so it holds until
// End clears the map, which happens after the linked connections are done.
const detail::ReadFunc* ServerSession::TCPCallback(int channel) const {
  auto it = tcp_callbacks_.find(channel);
  return it == tcp_callbacks_.end() ? nullptr : &it->second;
}

// ---- Packets ------------------------------------------------------------------

void ServerSession::OnPacketRTPAny(const OnPacketRTPAnyFunc& cb) {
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

void ServerSession::OnPacketRTP(const std::shared_ptr<description::Media>& media,
                                const std::shared_ptr<format::Format>& f, OnPacketRTPFunc cb) {
  // An unknown media or payload type is passed over without an error, and the callback is then not
  // installed.
  auto* ssm = SetuppedMedia(media);
  if (ssm == nullptr) return;
  if (auto* ssf = ssm->FormatByPayloadType(f->PayloadType())) ssf->OnPacketRTP = std::move(cb);
}

void ServerSession::OnPacketRTCP(const std::shared_ptr<description::Media>& media, OnPacketRTCPFunc cb) {
  if (auto* ssm = SetuppedMedia(media)) ssm->OnPacketRTCP = std::move(cb);
}

common::Status ServerSession::WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt) {
  return WritePacketRTPWithNTP(media, pkt, s_->TimeNow());
}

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
  // Keeps TimeDecoder from replacing the decoder while it is in use. The null test belongs under
  // the lock too, as the decoder comes and goes with play and record.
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

// Pushes share the lock, so several producers can queue at once, while DestroyWriter takes it
// alone and so cannot remove the writer during a push. Without a writer the packet is dropped and
// the call still succeeds.
common::Status ServerSession::Push(detail::SessionWrite w) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return common::Ok();
  if (writer_->Push(std::move(w)) > 0) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

size_t ServerSession::PushRun(std::span<detail::SessionWrite> run) {
  std::shared_lock lock(writer_mutex_);
  if (!writer_) return 0;
  size_t refused = 0;
  // A refusal does not stop the run: later records are still tried, and the counts add up. If one
  // record is refused with 1 and another with 2, the answer is 3.
  for (auto& w : run) refused += writer_->Push(std::move(w));
  return refused;
}

void ServerSession::TouchUDP() {
  // Relaxed order is enough, since the time stands alone and publishes no other data. HandleEvent
  // turns the same tick count back into a time point for the engine's check.
  udp_last_packet_time_.store(s_->Clock().Now().time_since_epoch().count(), std::memory_order_relaxed);
}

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
  auto reply = std::make_shared<ServerSession::Reply>();
  if (!Post(RequestEvent{std::move(sc), &req, reply})) {
    Answer a = ::rivelka::Respond(base::StatusBadRequest, liberrors::ErrClientTerminated{});
    a.KeepLink = true;
    co_return a;
  }
  co_await reply->Done.Wait();
  co_return std::move(reply->Value);
}

void ServerSession::RemoveConn(std::shared_ptr<ServerConn> sc) { Post(RemoveConnEvent{std::move(sc)}); }

void ServerSession::StartWriter() { Post(StartWriterEvent{}); }

// ---- The session's task -------------------------------------------------------

bool ServerSession::Post(Event ev) {
  bool start = false;
  {
    std::lock_guard lock(events_mutex_);
    if (events_closed_) return false;
    events_.push_back(std::move(ev));
    // Only the call that turns serving_ from false to true posts Serve, so two never run at once.
    // Of three events posted to an idle session, the first starts Serve and the others just join
    // the queue.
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
      if (events_.empty()) {
        // Cleared under the same lock as the empty test. Otherwise an event queued between the two
        // would see serving_ set, start nothing and stay unserved.
        serving_ = false;
        return;
      }
      ev.emplace(std::move(events_.front()));
      events_.erase(events_.begin());
      // Erasing keeps the vector's capacity; swapping with a new one gives it back, so an idle
      // session holds no buffer.
      if (events_.empty()) std::vector<Event>().swap(events_);
    }
    if (auto* r = std::get_if<RequestEvent>(&*ev)) {
      asio::co_spawn(
          strand_,
          [self = shared_from_this(), r = std::move(*r)]() mutable { return self->ServeRequest(std::move(r)); },
          asio::detached);
      // Returns with serving_ still set, so events posted while the handler waits are queued and
      // do not overtake the request.
      return;
    }
    if (auto end = HandleEvent(*ev)) {
      StartEnd(std::move(*end));
      return;
    }
  }
}

common::Task<void> ServerSession::ServeRequest(RequestEvent r) {
  // The reply is already with the connection when End starts, so a TEARDOWN is answered before the
  // session closes anything.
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
    self->WaitCheck();
  });
}

// Called after each answered request and each check that does not end the session, as both can
// move the engine's deadline. The timer takes a duration, hence the subtraction.
void ServerSession::SyncCheckTimer() {
  const auto deadline = engine_->NextDeadline();
  if (!deadline) {
    check_timer_->Stop();
    return;
  }
  check_timer_->Reset(*deadline - s_->Clock().Now());
}

detail::ServerTimes ServerSession::Now() const { return detail::ServerTimes{s_->Clock().Now(), s_->TimeNow()}; }

std::optional<common::Error> ServerSession::HandleEvent(Event& ev) {
  if (std::holds_alternative<CloseEvent>(ev)) return liberrors::ErrClientTerminated{};
  if (auto* we = std::get_if<WriterErrorEvent>(&ev)) return we->Error;

  if (std::holds_alternative<CheckEvent>(ev)) {
    // A request served between the expiry and this event may have set a new deadline. The old
    // check is then dropped, and the timer brings another.
    if (check_timer_->Running()) return std::nullopt;  // re-armed since it fired
    const auto last_udp = common::SteadyTime(common::SteadyTime::duration(udp_last_packet_time_.load()));
    if (auto end = engine_->Check(s_->Clock().Now(), last_udp)) return end;
    SyncCheckTimer();
    return std::nullopt;
  }

  if (std::holds_alternative<StartWriterEvent>(ev)) {
    if (engine_->WriterMayStart()) StartWriterNow();
    return std::nullopt;
  }

  // Every other kind must have returned by now: std::get throws on a different alternative, so a
  // new event type needs its own branch above.
  auto& rc = std::get<RemoveConnEvent>(ev);
  bool none_left = false;
  {
    std::unique_lock lock(props_mutex_);
    conns_.erase(rc.Conn);
    none_left = conns_.empty();
  }
  return engine_->ConnGone(none_left);
}

common::Task<std::optional<common::Error>> ServerSession::AnswerRequest(RequestEvent& r) {
  {
    std::unique_lock lock(props_mutex_);
    // Linked before the request is handled, so Conns already lists the connection inside the
    // callback. In a set, repeated requests from one connection change nothing.
    conns_.insert(r.Conn);
  }
  auto a = co_await HandleRequestInner(r.Conn, *r.Request);
  if (a.Unlink) {
    std::unique_lock lock(props_mutex_);
    conns_.erase(r.Conn);
  }
  Answer out{std::move(a.Reply.Response), std::move(a.Reply.Error), a.Reply.SwitchReadTCP,
             a.Unlink ? nullptr : shared_from_this(), false};
  r.Answer->Value = std::move(out);
  // Value must be complete before this. Afterwards the connection's coroutine may go on and drop
  // the request, so r.Request must not be used any more.
  r.Answer->Done.Set();
  co_return std::move(a.End);
}

common::Task<detail::ServerSessionEngine::Answer> ServerSession::HandleRequestInner(
    const std::shared_ptr<ServerConn>& sc, base::Request& req) {
  const detail::SessionRequestFrom from{sc->ID(), sc->Transport().Tunnel, NetAddrOf(sc->RemoteAddr())};
  // Done in the step is a final answer that needs no callback. Otherwise the engine waits for
  // Answered; no other event is served in between, so its state is the same when the callback
  // returns.
  auto step = engine_->Request(from, req, Now(), detail::OffersOf(s_->Handler));
  // Follows each engine call of a request, since the engine may have had a writer or a media put
  // aside that still has to close before the reply goes out.
  co_await FlushCloses();
  if (step.Done) co_return std::move(*step.Done);

  auto ans = co_await CallHandler(step, sc, req);
  if (step.Delay) co_await GStreamerDelay();
  auto a = engine_->Answered(std::move(ans), Now());
  co_await FlushCloses();
  SyncCheckTimer();
  // The connection that carries the session's interleaved media, for its
  // writer.
  if (a.Reply.SwitchReadTCP) tcp_conn_ = *a.Reply.SwitchReadTCP ? sc : nullptr;
  co_return a;
}

// The callbacks are called without testing that they are set. The engine is told through OffersOf
// what the handler offers and must name nothing else.
common::Task<ServerStreamAnswer> ServerSession::CallHandler(const detail::ServerSessionEngine::Step& step,
                                                            const std::shared_ptr<ServerConn>& sc, base::Request& req) {
  using Callback = detail::ServerSessionEngine::Callback;
  const auto& h = s_->Handler;
  switch (step.Call) {
    case Callback::Announce: {
      ServerHandlerOnAnnounceCtx ctx{this, sc.get(), &req, step.Path, step.Query, step.Description.get()};
      co_return WithoutStream(co_await h.OnAnnounce(std::move(ctx)));
    }
    case Callback::Setup: {
      ServerHandlerOnSetupCtx ctx{this, sc.get(), &req, step.Path, step.Query, step.Transport};
      co_return co_await h.OnSetup(std::move(ctx));
    }
    case Callback::Play:
    case Callback::Record:
    case Callback::Pause:
    case Callback::GetParameter:
    case Callback::SetParameter: {
      ServerHandlerOnRequestCtx ctx{this, sc.get(), &req, step.Path, step.Query};
      const auto& cb = step.Call == Callback::Play           ? h.OnPlay
                       : step.Call == Callback::Record       ? h.OnRecord
                       : step.Call == Callback::Pause        ? h.OnPause
                       : step.Call == Callback::GetParameter ? h.OnGetParameter
                                                             : h.OnSetParameter;
      co_return WithoutStream(co_await cb(std::move(ctx)));
    }
    case Callback::None: break;
  }
  co_return ServerStreamAnswer{};
}

common::Task<void> ServerSession::GStreamerDelay() {
  using namespace asio::experimental::awaitable_operators;
  common::Timer t(strand_, s_->Clock());
  t.Reset(1s);
  // Whichever comes first ends the wait and cancels the other, so Close need not sit out the full
  // second.
  co_await (t.Wait() || closing_.Wait());
}

common::Task<void> ServerSession::FlushCloses() {
  while (!closing_writers_.empty() || !closing_medias_.empty()) {
    // The lists are moved to locals because each wait suspends the coroutine: an item put aside
    // meanwhile lands in the emptied member, does not disturb the iteration, and is taken by the
    // next round.
    auto writers = std::move(closing_writers_);
    auto medias = std::move(closing_medias_);
    closing_writers_.clear();
    closing_medias_.clear();
    for (auto& w : writers) co_await w->AsyncClose();
    for (auto& m : medias) co_await m->AsyncClose();
  }
}

common::Task<void> ServerSession::End(common::Error reason) {
  // Must be set before the timer is fired below. WaitCheck's callback then returns; otherwise it
  // would wait again and hold the session for good.
  ended_ = true;
  closing_.Set();
  // Requests that were waiting are answered as the session has ended; later
  // ones are refused by Post.
  std::vector<Event> left;
  {
    // Closing and emptying the queue under one lock means that an event is either in left or
    // refused by Post, and no request is lost between the two.
    std::lock_guard lock(events_mutex_);
    events_closed_ = true;
    left.swap(events_);
  }
  // Done before the waits on the connections below, as a connection inside HandleRequest goes on
  // only once its reply is set. Events of other kinds have nothing left to act on and are dropped.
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
    // A copy, since the lock cannot be held across the waits that follow.
    conns.assign(conns_.begin(), conns_.end());
  }
  for (const auto& sc : conns) {
    sc->Close();
    co_await sc->Done().Wait();
    sc->RemoveSession(shared_from_this());
  }

  if (auto st = Stream()) {
    // The stream reaches this session's medias through bare pointers, so it has to let go of the
    // reader before they are taken down.
    st->ReaderSetInactive(shared_from_this());
    st->ReaderRemove(shared_from_this());
  }
  std::map<std::shared_ptr<description::Media>, std::unique_ptr<detail::ServerSessionMedia>> medias;
  {
    std::unique_lock lock(props_mutex_);
    // Moved out under the lock and closed outside it. The ordered list and the inline entries
    // point into this map and are therefore emptied in the same hold.
    medias.swap(setupped_medias_);
    setupped_medias_ordered_.clear();
    first_medias_ = {};
    setupped_stream_.reset();
    conns_.clear();
  }
  {
    std::lock_guard lock(media_list_mutex_);
    media_list_.clear();
  }
  // A publisher's TEARDOWN comes over its connection while its last packets
  // may still wait in the RTP listener's socket: they are read first.
  if (!medias.empty() && MediaProtocol() == ProtocolUDP && Recording()) {
    co_await s_->UDPRTPListener()->Drain(s_->Clock(), kUDPDrainLimit);
  }
  for (auto& [m, ssm] : medias) co_await ssm->AsyncClose();
  // Only puts the writer aside; the FlushCloses after it does the closing. From here a push finds
  // no writer and is dropped.
  DestroyWriter();
  co_await FlushCloses();
  tcp_conn_.reset();
  tcp_callbacks_.clear();

  s_->SessionClosed(shared_from_this());
  if (s_->Handler.OnSessionClose) {
    ServerHandlerOnSessionCloseCtx ctx{this, reason};
    co_await s_->Handler.OnSessionClose(std::move(ctx));
  }
  // Done may let a server that waits for its tasks go on, so it comes last and s_ is not used
  // after it.
  auto wg = s_->Tasks();
  wg->Done();
}

// ---- What the engine has the session do ---------------------------------------

const description::Session& ServerSession::StreamDescription(const ServerStream& st) { return *st.Desc; }

std::optional<detail::StreamMediaInfo> ServerSession::StreamMedia(const ServerStream& st,
                                                                  const std::shared_ptr<description::Media>& m) {
  const auto* sm = st.FindMedia(m);
  if (sm == nullptr) return std::nullopt;
  return detail::StreamMediaInfo{sm->TrackID, sm->LocalSSRCs, sm->SRTPOut};
}

std::map<uint8_t, uint32_t> ServerSession::NewLocalSSRCs(const std::vector<uint32_t>& existing,
                                                         const description::Media& m) {
  return detail::GenerateLocalSSRCs(existing, m.Formats);
}

common::Result<std::shared_ptr<WrappedSRTPContext>> ServerSession::NewSRTPContext(
    const std::map<uint8_t, uint32_t>& local_ssrcs) {
  auto ctx = std::make_shared<WrappedSRTPContext>();
  ctx->Key.resize(SRTPKeyLength);
  common::RandomBytes(ctx->Key);
  // The map is sorted by payload type, so the context lists the SSRCs in that order.
  for (const auto& [pt, ssrc] : local_ssrcs) ctx->SSRCs.push_back(ssrc);
  if (auto ok = ctx->Initialize(); !ok) return common::Fail(ok.error());
  return ctx;
}

common::Status ServerSession::ReaderAdd(const std::shared_ptr<ServerStream>& st, const SessionTransport&,
                                        std::optional<std::array<int, 2>> client_ports) {
  return st->ReaderAdd(shared_from_this(), client_ports);
}

std::optional<detail::MulticastGroupInfo> ServerSession::MulticastGroup(const ServerStream& st,
                                                                        const std::shared_ptr<description::Media>& m) {
  auto group = st.MulticastGroup(m);
  if (!group) return std::nullopt;
  return detail::MulticastGroupInfo{group->IP.to_string(), group->RTPPort, group->RTCPPort};
}

common::Status ServerSession::AddMedia(const detail::SessionMediaPlan& plan) {
  auto ssm = std::make_unique<detail::ServerSessionMedia>(this, plan.Media, plan.LocalSSRCs);
  ssm->SRTPIn = plan.SRTPIn;
  ssm->SRTPOut = plan.SRTPOut;
  if (plan.ClientPorts) {
    ssm->UDPRTPReadPort = (*plan.ClientPorts)[0];
    ssm->UDPRTCPReadPort = (*plan.ClientPorts)[1];
    // The host is the address of the connection that created the session, and only the ports come
    // from the client. With ports 5000 and 5001, RTP goes to that host at 5000 and RTCP at 5001.
    const auto ip = author_->RemoteAddr().address();
    ssm->UDPRTPWriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>(ssm->UDPRTPReadPort));
    ssm->UDPRTCPWriteAddr = multicast::UDPEndpoint(ip, static_cast<uint16_t>(ssm->UDPRTCPReadPort));
  }
  ssm->TCPChannel = plan.TCPChannel;
  if (auto ok = ssm->Initialize(); !ok) {
    // Closing a media waits, which this method cannot do, so the failed one is kept for the next
    // FlushCloses.
    closing_medias_.push_back(std::move(ssm));
    return ok;
  }
  auto* raw = ssm.get();
  {
    std::unique_lock lock(props_mutex_);
    const bool again = setupped_medias_.count(plan.Media) != 0;
    setupped_medias_[plan.Media] = std::move(ssm);
    setupped_medias_ordered_.push_back(raw);
    // A new media takes the first empty entry. The third goes to index 2; a fifth finds none and
    // is reachable through the map alone.
    for (auto& [m, first] : first_medias_) {
      if (m == plan.Media.get() || (m == nullptr && !again)) {
        m = plan.Media.get();
        first = raw;
        break;
      }
    }
  }
  // Taken once props_mutex_ is released, so the two locks are not held together and need no order
  // between them.
  std::lock_guard list_lock(media_list_mutex_);
  media_list_.push_back(raw);
  return common::Ok();
}

common::Status ServerSession::CreateWriter(int queue_size) {
  // Dereferences the protocol, so Changed must have stored a transport before a writer is created.
  auto w = std::make_unique<detail::SessionWriter>(this, *MediaProtocol(), queue_size);
  // The session owns the writer; a strong pointer in the writer's callback would form a cycle and
  // keep both alive. An error that comes after the session has gone is dropped.
  auto weak = weak_from_this();
  auto ok = w->Initialize(*s_->Runtime, [weak](common::Error e) {
    if (auto self = weak.lock()) self->Post(WriterErrorEvent{std::move(e)});
  });
  if (!ok) return ok;
  std::unique_lock lock(writer_mutex_);
  const auto lines = w->PushLines();
  // PushLines must give no more entries than the array's five. Relaxed stores do, as the addresses
  // serve only as prefetch hints.
  for (size_t i = 0; i < lines.size(); ++i) writer_lines_[i].store(lines[i], std::memory_order_relaxed);
  writer_ = std::move(w);
  writer_started_ = false;
  return common::Ok();
}

void ServerSession::StartWriterNow() {
  std::shared_lock lock(writer_mutex_);
  // Both the engine and a StartWriter event can lead here, so a second call does nothing. The
  // connection is handed over before Start, when the writer begins to need it.
  if (!writer_ || writer_started_) return;
  writer_->TCPConn = tcp_conn_;
  writer_started_ = true;
  writer_->Start();
}

void ServerSession::DestroyWriter() {
  std::unique_ptr<detail::SessionWriter> w;
  {
    std::unique_lock lock(writer_mutex_);
    for (auto& line : writer_lines_) line.store(nullptr, std::memory_order_relaxed);
    // The exclusive lock waits for pushes in progress; later ones see null. The writer is closed
    // by FlushCloses, outside the lock.
    w = std::move(writer_);
  }
  if (w) closing_writers_.push_back(std::move(w));
}

common::Status ServerSession::StartMedias() {
  for (size_t i = 0; i < setupped_medias_ordered_.size(); ++i) {
    if (auto ok = setupped_medias_ordered_[i]->Start(); !ok) {
      // Undoes a partial start: if the third media fails, the first two are stopped and the failed
      // one is left alone.
      for (size_t j = 0; j < i; ++j) setupped_medias_ordered_[j]->Stop();
      return ok;
    }
  }
  return common::Ok();
}

void ServerSession::StopMedias() {
  for (auto* m : setupped_medias_ordered_) m->Stop();
}

// Each switch-on stores a fresh decoder that carries nothing over from an earlier play or record.
// Switching off stores null, and PacketPTS then answers nothing.
void ServerSession::TimeDecoder(bool on) {
  std::unique_ptr<rtptime::GlobalDecoder> decoder;
  if (on) {
    decoder = std::make_unique<rtptime::GlobalDecoder>();
    decoder->Initialize();
  }
  std::unique_lock lock(props_mutex_);
  time_decoder_ = std::move(decoder);
}

void ServerSession::ReaderSetActive() {
  // Asks the engine and not Stream(), whose copy is only as recent as the last Changed.
  if (auto st = engine_->Stream()) st->ReaderSetActive(shared_from_this());
}

void ServerSession::ReaderSetInactive() {
  if (auto st = engine_->Stream()) st->ReaderSetInactive(shared_from_this());
}

std::optional<headers::RTPInfoEntry> ServerSession::RTPInfo(const ServerStream& st,
                                                            const std::shared_ptr<description::Media>& m,
                                                            ntp::Time now) {
  const auto* sm = st.FindMedia(m);
  // An entry describes a single format, so a media with two formats gets none.
  if (sm == nullptr || sm->Formats.size() != 1) return std::nullopt;
  return detail::FormatRTPInfoEntry(*sm->Formats.begin()->second, now);
}

void ServerSession::Changed() {
  const auto& e = *engine_;
  if (const auto& t = e.Transport()) {
    protocol_.store(t->Protocol, std::memory_order_release);
  } else {
    // MediaProtocol reads any negative value as no protocol chosen.
    protocol_.store(-1, std::memory_order_release);
  }
  recording_side_ = e.Recording();
  // All fields change in one hold, so a reader never sees half an update. Two accessor calls in a
  // row lock separately, though, and may straddle a change.
  std::unique_lock lock(props_mutex_);
  state_ = e.State();
  setupped_transport_ = e.Transport();
  setupped_stream_ = e.Stream();
  setupped_path_ = e.Path();
  setupped_query_ = e.Query();
  announced_desc_ = e.AnnouncedDescription();
}

}  // namespace rivelka
