/*
 * Drives a Media over QUIC connection from setup to teardown, with stream readers running as
 * coroutines on separate strands. Accept loops feed a task group whose first error ends the
 * session. Three signals order the work: setup_received_ releases the request streams,
 * publish_ready_ releases media subgroups, and ctx_ ends the waits. The catalog request moves
 * state_ from "idle" to "read" or "publish", and the other track requests depend on that. The
 * mutex guards state_, the path name, the query and what a reader gets from the path, and is
 * released before a co_await.
 */
#include "internal/servers/moq/session.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/auth/request.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/controlmessage/controlmessage.hpp"
#include "internal/protocols/moq/inbound_tracks.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/moq/track_sender.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "platform/ip_address.hpp"

namespace velm::servers::moq {

namespace cm = pmoq::controlmessage;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The first read of a request stream's reader (see readStream).
constexpr size_t kRequestReadSize = 1024;

// A message that can't be marshalled fails before anything reaches the stream. The bytes and the
// parts array live in the coroutine frame, so they stay valid while Write is suspended.
common::Task<common::Status> writeMessage(pmoq::Stream& s, const cm::Message& m) {
  auto bytes = cm::Marshal(m);
  if (!bytes) co_return common::Fail(std::move(bytes.error()));
  const common::SharedBytes parts[] = {common::SharedBytes(std::move(*bytes))};
  co_return co_await s.Write(parts);
}

bool isCatalogTrack(std::string_view name) { return name == "catalog" || name == ".catalog"; }

// The host of "host:port" or "[host]:port".
std::string hostOf(const std::string& address) {
  // An IPv6 host has colons of its own, so the brackets delimit it: in "[::1]:4433" the "]" is at
  // 4, and substr(1, 3) gives "::1".
  if (address.starts_with('[')) {
    const size_t end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

// A request URI: an absolute path, or an absolute URL.
common::Result<common::URL> parseRequestURI(std::string_view text) {
  if (text.starts_with('/')) {
    // A path, whatever follows: "//a/b" names no authority here.
    while (text.starts_with("//")) text.remove_prefix(1);
    return common::ParseURL(text);
  }
  auto u = common::ParseURL(text);
  if (!u) return u;
  // Without a leading "/" the text must carry a scheme, so a relative "live/cam" is refused here
  // rather than taken as a path.
  if (u->Scheme.empty()) return common::Fail("invalid URI for request");
  return u;
}

}  // namespace

// Trims slashes at both ends, because path names are kept without them: "/live/cam/?x=1" gives
// Name "live/cam" and Query "x=1". A bare "/" trims down to nothing and is refused.
common::Result<setupPath> pathFromSetupOption(std::string_view option) {
  if (option.empty()) return common::Fail("missing PATH setup option");
  auto u = parseRequestURI(option);
  if (!u) return common::Fail(common::Errorf("invalid PATH setup option: %w", u.error()));
  std::string_view p = u->Path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return common::Fail("invalid PATH setup option: empty path");
  return setupPath{.Name = std::string(p), .Query = u->RawQuery};
}

// "Basic " and base64 of "user:password", or "Bearer " and a token;
// anything else gives empty credentials.
std::shared_ptr<const auth::Credentials> credentialsFromAuthorizationToken(const pmoq::parameter::Parameters& ps) {
  auth::Credentials c;
  for (const auto& p : ps) {
    const auto* t = std::get_if<pmoq::parameter::AuthorizationToken>(&p);
    if (t == nullptr) continue;
    const std::string_view value = common::AsString(common::ByteView(t->TokenValue));
    if (value.starts_with("Basic ")) {
      // Text that isn't valid base64, or that has no colon once decoded, is no error here: the
      // credentials stay empty and the decision is left to the path's authentication.
      auto plain = common::Base64Decode(value.substr(6));
      if (plain) {
        const std::string_view text = common::AsString(common::ByteView(*plain));
        // Splits at the first colon, so a password may contain more of them: "a:b:c" gives user
        // "a" and password "b:c".
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
          c.User = std::string(text.substr(0, colon));
          c.Pass = std::string(text.substr(colon + 1));
        }
      }
    } else if (value.starts_with("Bearer ")) {
      c.Token = std::string(value.substr(7));
    }
    // The first authorization token decides, even when its scheme is neither of the two; later
    // tokens are not tried.
    break;
  }
  return std::make_shared<const auth::Credentials>(std::move(c));
}

// ---- taskGroup ----

// Tasks that end the group at their first failure; each on a strand of its
// own. An exception escaping a task (a programming error) counts as its
// failure.
class session::taskGroup {
 public:
  explicit taskGroup(common::Runtime& rt) : rt_(rt) {}

  template <typename F>
  void Go(F f) {
    // Counted before the spawn, so Wait can't complete between Go and the task's start. A running
    // task may call Go too: its own count is still held then, so the group can't drain before the
    // new task is counted.
    wg_.Add();
    boost::asio::co_spawn(
        rt_.MakeStrand(),
        [this, f = std::move(f)]() mutable -> common::Task<void> {
          common::Status st = common::Ok();
          try {
            st = co_await f();
          } catch (const std::exception& e) {
            st = common::Fail(common::Error(e.what()));
          }
          // The error is stored before Done, so whoever returns from Wait finds it in Err. A task
          // that returns OK leaves the group running.
          if (!st) Fail(std::move(st.error()));
          wg_.Done();
        },
        boost::asio::detached);
  }

  void Fail(common::Error e) {
    {
      std::lock_guard lock(mu_);
      // The first error is kept. Those that follow are mostly consequences of the teardown it
      // causes and would hide the reason.
      if (err_) return;
      err_ = std::move(e);
    }
    failed_.Set();
  }
  common::Task<void> Failed() { return failed_.Wait(); }
  common::Task<void> Wait() { return wg_.Wait(); }
  common::Error Err() {
    std::lock_guard lock(mu_);
    // With no failure recorded, the result reads as a normal termination.
    return err_ ? *err_ : common::Error(common::ErrTerminated);
  }

 private:
  common::Runtime& rt_;
  std::mutex mu_;
  std::optional<common::Error> err_;
  common::Signal failed_;
  common::WaitGroup wg_;
};

// ---- session ----

session::session(Config c)
    : conn_(std::move(c.Conn)),
      version_(std::move(c.Version)),
      webtransport_(c.WebTransport),
      user_agent_(std::move(c.UserAgent)),
      remote_addr_(conn_->RemoteAddr().String()),
      path_manager_(*c.PathManager),
      parent_(*c.Parent),
      wg_(*c.WG),
      runtime_(*c.Runtime),
      path_name_(std::move(c.PathName)),
      query_(std::move(c.Query)) {
  // Routes the drop counter's messages through this session, so that they carry its log prefix.
  drops_.Log = this;
}

// Defined here because destroying the unique_ptr to InboundTracks needs the complete type, which
// the header only declares.
session::~session() = default;

bool session::Enabled(logger::Level level) const { return parent_.Enabled(level); }

void session::LogText(logger::Level level, std::string_view text) {
  parent_.LogText(level, common::Sprintf("%s%s", log_prefix_, text));
}

// The id, the creation time and the log prefix must be set before the spawn, since the task and
// its log lines read them without a lock. The session must already be owned by a shared_ptr,
// because shared_from_this throws otherwise; the copy in the lambda keeps it alive until run
// returns.
void session::initialize() {
  created_ = common::LocalTime::Now();
  uuid_ = common::UUID::New();
  log_prefix_ = "[session " + uuid_.String().substr(0, 8) + "] ";
  Log(logger::Level::Info, "created by %s", remote_addr_);
  // Paired with the Done at the end of run. Adding before the spawn lets the server's wait cover a
  // task that has not started yet.
  wg_.Add();
  boost::asio::co_spawn(
      runtime_.MakeStrand(), [self = shared_from_this()]() -> common::Task<void> { co_await self->run(); },
      boost::asio::detached);
}

// Just raises the signal. runInner wakes on it and does the teardown in the session's own task, so
// this can be called from a path's thread.
void session::Close() { ctx_.Set(); }

defs::APIMoQSession session::apiItem() const {
  defs::APIMoQSession item;
  item.ID = uuid_;
  item.Created = created_;
  item.RemoteAddr = remote_addr_;
  {
    // These three fields change while requests are handled; the rest are constant, set before the
    // task starts, or atomic.
    std::lock_guard lock(mutex_);
    item.State = state_;
    item.Path = path_name_;
    item.Query = query_;
  }
  item.UserAgent = user_agent_;
  item.Transport = std::string(webtransport_ ? transportWebTransport : transportQUIC);
  item.Version = version_;
  // Relaxed order is enough: the counters are statistics, and no other data is published through
  // them.
  item.InboundBytes = inbound_bytes_.load(std::memory_order_relaxed);
  item.OutboundBytes = outbound_bytes_.load(std::memory_order_relaxed);
  return item;
}

// Wraps the session's whole life. The order at the end matters: leave the path, tell the parent,
// log, then complete Done and the server's wait group.
common::Task<void> session::run() {
  common::Error err = common::ErrTerminated;
  try {
    err = co_await runInner();
  } catch (const std::exception& e) {
    err = common::Error(e.what());
    // An exception may have left runInner before it closed the connection, so it is closed here
    // too.
    conn_->CloseWithError(0, "");
  }
  std::shared_ptr<defs::Path> path;
  defs::APIMoQSessionState state;
  {
    // Copied under the lock and used after it, because leaving the path suspends and a mutex must
    // not be held across a co_await.
    std::lock_guard lock(mutex_);
    path = path_;
    state = state_;
  }
  // path_ is set once the path manager has accepted the session, so a refused request changes
  // state_ but leaves nothing to remove here.
  if (path && state == "read") co_await path->RemoveReader({.Author = &reader_view_});
  if (path && state == "publish") co_await path->RemovePublisher({.Author = &publisher_view_});
  parent_.closeSession(shared_from_this());
  Log(logger::Level::Info, "closed: %v", err.Message());
  done_.Set();
  wg_.Done();
}

common::Task<common::Error> session::runInner() {
  taskGroup group(runtime_);
  group_ = &group;
  group.Go([this] { return acceptUniStreams(); });
  group.Go([this] { return acceptStreams(); });
  // In moqt-16 the server's setup is the SERVER_SETUP answer that readStream writes on the
  // client's own stream, so no separate stream is opened for it.
  if (version_ != "moqt-16") group.Go([this] { return setupWriter(); });

  // Index 0 means that ctx_ was raised, by Close; index 1 that a task failed first.
  const auto which = (co_await (ctx_.Wait() || group.Failed())).index();
  // Closing the connection fails every pending stream operation, and the
  // context every other wait: every task of the group ends.
  ctx_.Set();
  conn_->CloseWithError(0, "");
  // The tasks use the group and the session through plain pointers, so they must all have ended
  // before the group leaves scope.
  co_await group.Wait();
  group_ = nullptr;
  // After a requested close, the errors in the group come from closing the connection, so they are
  // passed over for "terminated".
  if (which == 0) co_return common::Error(common::ErrTerminated);
  co_return group.Err();
}

common::Task<common::Status> session::waitFor(common::Signal& s) {
  // Returns without suspending when the signal is already up, even if the session is ending.
  if (s.IsSet()) co_return common::Ok();
  const auto which = (co_await (ctx_.Wait() || s.Wait())).index();
  if (which == 0) co_return common::Fail(common::ErrTerminated);
  co_return common::Ok();
}

// Sends SETUP on a stream of its own and finishes it. Returning OK afterwards does not end the
// session, as the group reacts to failures alone.
common::Task<common::Status> session::setupWriter() {
  auto s = co_await conn_->OpenUniStreamSync();
  if (!s) co_return common::Fail(std::move(s.error()));
  // Named, not a braced temporary of the co_await expression: g++ 12
  // destroys such a temporary twice.
  const cm::Message setup = cm::Setup{};
  auto st = co_await writeMessage(**s, setup);
  (void)(*s)->Close();
  co_return st;
}

common::Task<common::Status> session::acceptUniStreams() {
  while (true) {
    auto s = co_await conn_->AcceptUniStream();
    // The loop has no successful end: a connection closed by either side shows up as this failure,
    // which then ends the group.
    if (!s) co_return common::Fail(common::Errorf("AcceptUniStream returned: %w", s.error()));
    // A publisher's subgroup that has wholly arrived, once the path took
    // the publisher, is read here: none of its reads waits. A task of its
    // own (a strand, a spawn that ends with a post) cost a wake of another
    // pool thread for every object.
    if (publish_ready_.IsSet() && (*s)->Arrived()) {
      // Read inline, so a failure is returned from the accept loop and ends the session just as it
      // would from a separate task.
      if (auto st = co_await readUniStream(std::move(*s)); !st) co_return st;
      continue;
    }
    group_->Go([this, s = std::move(*s)] { return readUniStream(s); });
  }
}

common::Task<common::Status> session::acceptStreams() {
  while (true) {
    auto s = co_await conn_->AcceptStream();
    if (!s) co_return common::Fail(common::Errorf("AcceptStream returned: %w", s.error()));
    group_->Go([this, s = std::move(*s)] { return readStream(s); });
  }
}

common::Task<common::Status> session::readUniStream(std::shared_ptr<pmoq::Stream> s) {
  pmoq::StreamReader r(std::move(s));
  // Peeking leaves the type byte in the reader, so that either parser below sees its stream from
  // the start.
  auto first = co_await r.PeekByte();
  if (!first) co_return common::Fail(std::move(first.error()));
  if (pmoq::subgroup::IsSubGroupType(*first)) co_return co_await readSubGroup(r);

  auto m = co_await r.ReadMessage();
  if (!m) co_return common::Fail(std::move(m.error()));
  const auto* setup = std::get_if<cm::Setup>(&*m);
  if (setup == nullptr) {
    co_return common::Fail(common::Sprintf("unsupported stream type: %s", pmoq::MessageTypeName(*m)));
  }
  // That draft carries its setup on a bidirectional stream, which readStream handles.
  if (version_ == "moqt-16") co_return common::Fail("received SETUP over unidirectional stream with draft-16");
  if (auto st = processSetup(setup->Path, setup->Authority); !st) co_return st;
  (void)co_await r.Discard();
  co_return common::Ok();
}

common::Task<common::Status> session::readSubGroup(pmoq::StreamReader& r) {
  // The header decides before any payload is read.
  auto h = co_await r.PeekSubGroupHeader();
  if (!h) co_return common::Fail(std::move(h.error()));

  if (h->TrackAlias == 0) {
    // The exchange marks the catalog as taken before its payload is read, so of two such streams
    // on different strands exactly one goes on.
    if (catalog_taken_.exchange(true)) co_return common::Fail("catalog already received");
    auto sg = co_await r.ReadSubGroup();
    if (!sg) co_return common::Fail(std::move(sg.error()));
    pmoq::catalog::Catalog c;
    if (auto st = c.Unmarshal(sg->Objects.front().Payload.View()); !st) {
      co_return common::Fail(common::Errorf("failed to parse catalog JSON: %w", st.error()));
    }
    // Exactly maxCatalogTracks tracks pass; with the limit at 50, a catalog of 51 ends the
    // session.
    if (c.Tracks.size() > maxCatalogTracks) {
      co_return common::Fail(common::Sprintf("too many catalog tracks: %d", c.Tracks.size()));
    }
    // The channel holds one catalog, so this doesn't wait for publishCatalog: the data may arrive
    // before the PUBLISH request that consumes it.
    if (!catalog_received_.TrySend(std::move(c))) co_return common::Fail("catalog already received");
    (void)co_await r.Discard();
    co_return common::Ok();
  }

  {
    std::lock_guard lock(mutex_);
    // publishCatalog sets this state before it waits for the catalog, so media that arrives early
    // during a publish gets past here and waits below.
    if (state_ != "publish") {
      co_return common::Fail(common::Sprintf("unexpected subgroup of track %d in state %s", h->TrackAlias, state_));
    }
  }
  // Unread until the path has taken the publisher: the peer's flow-control
  // credit bounds what waits meanwhile.
  if (!publish_ready_.IsSet()) {
    Log(logger::Level::Debug, "subgroup of track %d waits for the path to take the publisher", h->TrackAlias);
    if (auto st = co_await waitFor(publish_ready_); !st) co_return st;
  }
  // Checked on the header, so the payload of an undeclared track is never read.
  if (!inbound_tracks_->Has(h->TrackAlias)) {
    co_return common::Fail(common::Sprintf("track %d not found", h->TrackAlias));
  }
  auto sg = co_await r.ReadSubGroup();
  if (!sg) co_return common::Fail(std::move(sg.error()));
  // Counts the payload once the subgroup is fully read and before Push, so a subgroup that Push
  // rejects is counted too. Catalog data is not included.
  inbound_bytes_.fetch_add(pmoq::PayloadBytes(*sg), std::memory_order_relaxed);
  if (auto st = inbound_tracks_->Push(h->TrackAlias, std::move(*sg)); !st) co_return st;
  (void)co_await r.Discard();
  co_return common::Ok();
}

common::Task<common::Status> session::readStream(std::shared_ptr<pmoq::Stream> s) {
  // Request streams carry a few short messages and then wait, for the
  // session's life: a small buffer (grown for a long message).
  pmoq::StreamReader r(std::move(s), kRequestReadSize);
  // In moqt-16 the setup shares the bidirectional kind of stream with the requests, so a stream
  // read before a setup was accepted must open with CLIENT_SETUP. Once the signal is up, streams
  // skip this branch.
  if (version_ == "moqt-16" && !setup_received_.IsSet()) {
    auto m = co_await r.ReadMessage();
    if (!m) co_return common::Fail(std::move(m.error()));
    const auto* setup = std::get_if<cm::ClientSetup>(&*m);
    if (setup == nullptr) {
      co_return common::Fail("expected CLIENT_SETUP as first message on draft-16 bidirectional stream");
    }
    if (auto st = processSetup(setup->Path, setup->Authority); !st) co_return st;
    const cm::Message answer = cm::ServerSetup{};
    if (auto st = co_await writeMessage(*r.Get(), answer); !st) co_return st;
    (void)r.Get()->Close();
    (void)co_await r.Discard();
    co_return common::Ok();
  }

  // In the later drafts SETUP comes on another stream, and QUIC gives no order between streams, so
  // a request may get here first. In moqt-16 the signal is already set and this returns at once.
  if (auto st = co_await waitFor(setup_received_); !st) co_return st;
  auto m = co_await r.ReadMessage();
  if (!m) co_return common::Fail(std::move(m.error()));
  if (const auto* pub = std::get_if<cm::Publish>(&*m)) {
    Log(logger::Level::Debug, "PUBLISH track=%s alias=%d", pub->TrackName, pub->TrackAlias);
    // The catalog request needs the whole message for its authorization token. A track request is
    // passed without it, since access was asked for with the catalog.
    if (isCatalogTrack(pub->TrackName)) co_return co_await publishCatalog(r, *pub);
    co_return co_await publishTrack(r);
  }
  if (const auto* sub = std::get_if<cm::Subscribe>(&*m)) {
    Log(logger::Level::Debug, "SUBSCRIBE track=%s", sub->TrackName);
    if (isCatalogTrack(sub->TrackName)) co_return co_await subscribeCatalog(r, *sub);
    co_return co_await subscribeTrack(r, *sub);
  }
  co_return common::Fail(common::Sprintf("unsupported message type: %s", pmoq::MessageTypeName(*m)));
}

// Called from tasks on different strands, so the lock covers the check and the change together. A
// failure returned from here ends the session.
common::Status session::processSetup(const std::string& path_option, const std::string& authority_option) {
  std::lock_guard lock(mutex_);
  if (webtransport_) {
    if (!path_option.empty()) return common::Fail("received PATH setup option over WebTransport");
    if (!authority_option.empty()) return common::Fail("received AUTHORITY setup option over WebTransport");
  } else if (path_name_.empty()) {
    auto p = pathFromSetupOption(path_option);
    if (!p) return common::Fail(std::move(p.error()));
    path_name_ = std::move(p->Name);
    query_ = std::move(p->Query);
  }
  // Catches a repeated setup. On a native session the path is filled by then, so the second option
  // isn't parsed and the failure comes from here.
  if (setup_accepted_) return common::Fail("SETUP stream is already present");
  setup_accepted_ = true;
  // Raised after the path and query are stored, because the request streams it releases read them.
  setup_received_.Set();
  return common::Ok();
}

// The path and query are parameters because the callers copied them under the mutex, which is no
// longer held here.
defs::PathAccessRequest session::accessRequest(bool publish, const std::string& path_name, const std::string& query,
                                               std::shared_ptr<const auth::Credentials> credentials) const {
  defs::PathAccessRequest a;
  a.Name = path_name;
  a.Query = query;
  a.UserAgent = user_agent_;
  a.Publish = publish;
  a.Proto = std::string(auth::ProtocolMoQ);
  a.ID = uuid_;
  a.Credentials = std::move(credentials);
  a.IP = platform::ParseIPAddress(hostOf(remote_addr_));
  a.EnableAskCredentials = false;
  return a;
}

namespace {

// Answers a request with REQUEST_ERROR, then drops what the client still
// sends on its stream.
common::Task<void> refuse(pmoq::StreamReader& r, uint64_t code, const common::Error& err) {
  // The caller returns a failure right afterwards, and that closes the connection. Draining the
  // client's side first gives the answer time to arrive.
  cm::RequestError e;
  e.Code = code;
  e.Reason = err.Message();
  (void)co_await writeMessage(*r.Get(), e);
  (void)r.Get()->Close();
  (void)co_await r.Discard();
}

}  // namespace

common::Task<common::Status> session::subscribeCatalog(pmoq::StreamReader& r, const cm::Subscribe& req) {
  std::string path_name;
  std::string query;
  {
    std::lock_guard lock(mutex_);
    // Check and change happen under one lock, so of two simultaneous catalog requests one wins.
    // The state never returns to "idle": a session makes one attempt.
    if (state_ != "idle") co_return common::Fail(common::Sprintf("unexpected SUBSCRIBE in state %s", state_));
    state_ = "read";
    path_name = path_name_;
    query = query_;
  }

  defs::PathAddReaderReq add{
      .Author = &reader_view_,
      .AccessRequest = accessRequest(false, path_name, query, credentialsFromAuthorizationToken(req.Parameters))};
  auto res = co_await path_manager_.AddReader(std::move(add));
  if (!res) {
    // Failures that are neither about authentication nor about a missing stream are reported with
    // the general code.
    uint64_t code = cm::RequestErrorCodeSubscribeFailed;
    if (res.error().Is(core::ErrAuthenticationFailed)) {
      code = cm::RequestErrorCodeUnauthorized;
    } else if (res.error().Is(defs::ErrPathNoStreamAvailable)) {
      code = cm::RequestErrorCodeDoesNotExist;
    }
    co_await refuse(r, code, res.error());
    co_return common::Fail(std::move(res.error()));
  }

  auto b = pmoq::FromStream(*res->Stream->OrigDesc);
  if (!b) {
    // path_ is not set yet, so run would not undo this AddReader; it has to be done here.
    co_await res->Path->RemoveReader({.Author = &reader_view_});
    co_return common::Fail(std::move(b.error()));
  }
  {
    // Stored before SUBSCRIBE_OK goes out, so that a client which asks for track "0" on seeing the
    // answer finds the stream and its setup functions.
    std::lock_guard lock(mutex_);
    path_ = res->Path;
    stream_ = res->Stream;
    setup_tracks_ = std::move(b->Setups);
  }
  Log(logger::Level::Info, "is reading from path %s", path_name);

  cm::SubscribeOk ok;
  ok.TrackAlias = req.RequestID;
  if (auto st = co_await writeMessage(*r.Get(), ok); !st) co_return st;

  auto out = co_await conn_->OpenUniStreamSync();
  if (!out) co_return common::Fail(std::move(out.error()));
  pmoq::subgroup::SubGroup sg;
  sg.Header.IsFirstObject = true;
  sg.Header.TrackAlias = req.RequestID;
  sg.Header.GroupID = 0;
  const std::string json = b->Catalog.Marshal();
  sg.Objects.push_back(
      {.IDDelta = 0, .Properties = {}, .Payload = common::SharedBytes(common::Bytes(json.begin(), json.end()))});
  const common::SharedBytes parts[] = {common::SharedBytes(sg.Marshal())};
  auto written = co_await (*out)->Write(parts);
  // A failed write ends the session with the write's own error. On success the catalog's stream
  // stays open until the client ends its request.
  if (!written) {
    (void)(*out)->Close();
    co_return written;
  }

  (void)r.Get()->Close();
  (void)co_await r.Discard();
  (void)(*out)->Close();
  // Returned as a failure on purpose: it is what makes the group end the session when the client
  // finishes its catalog request.
  co_return common::Fail("SUBSCRIBE catalog stream closed");
}

common::Task<common::Status> session::subscribeTrack(pmoq::StreamReader& r, const cm::Subscribe& req) {
  const std::string& name = req.TrackName;
  int64_t index = -1;
  {
    // Parses a signed decimal by hand. "3" and "+3" give 3 and "-0" gives 0, while "-1", "+" and
    // "3a" are refused. At most 18 digits are allowed, so the largest value, 10^18 - 1, fits in
    // int64_t.
    std::string_view digits = name;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty() && digits.size() <= 18;
    int64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + (c - '0');
    }
    if (ok && negative) ok = v == 0;
    if (!ok) co_return common::Fail(common::Sprintf("invalid track name: %s", name));
    index = v;
  }

  std::shared_ptr<stream::Stream> strm;
  pmoq::SetupTrackFunc setup;
  {
    std::lock_guard lock(mutex_);
    // The catalog must have been requested first. The state turns to "read" before the path
    // answers, which is why stream_ is checked separately.
    if (state_ != "read") co_return common::Fail(common::Sprintf("unexpected SUBSCRIBE in state %s", state_));
    if (!stream_) co_return common::Fail("stream not ready");
    // The index follows the order of setup_tracks_: with two tracks, "0" and "1" are valid and "2"
    // is out of range.
    if (static_cast<size_t>(index) >= setup_tracks_.size()) {
      co_return common::Fail(common::Sprintf("track index %d out of range", index));
    }
    strm = stream_;
    setup = setup_tracks_[static_cast<size_t>(index)];
  }

  stream::Reader reader;
  reader.Parent = this;
  // The write function hands each object to the connection and returns.
  reader.NeverBlocks = true;
  // Shared with the write callback, which may run until the reader is removed. The sender points
  // at the session's counters, so the session must outlive it.
  auto track = std::make_shared<pmoq::TrackSender>();
  track->Alias = req.RequestID;
  track->Drops = &drops_;
  track->SentBytes = &outbound_bytes_;
  setup(reader, [conn = conn_, track](pmoq::ObjectPayload payload, int64_t pts, bool random_access) {
    return track->Write(*conn, std::move(payload), pts, random_access);
  });
  // Joined before the answer is written, so a stream that refuses the reader never leads to a
  // SUBSCRIBE_OK.
  if (auto st = strm->AddReader(reader); !st) co_return st;

  common::Status result = common::Ok();
  cm::SubscribeOk ok;
  ok.TrackAlias = req.RequestID;
  // From here on, errors go into result instead of returning, because the stream still refers to
  // the local reader and the removal below must run.
  if (auto st = co_await writeMessage(*r.Get(), ok); !st) {
    result = std::move(st);
  } else {
    (void)r.Get()->Close();
    // The subscription lasts as long as its request stream.
    auto ended = std::make_shared<common::Signal>();
    boost::asio::co_spawn(
        runtime_.MakeStrand(),
        [reader = std::make_shared<pmoq::StreamReader>(std::move(r)), ended]() -> common::Task<void> {
          (void)co_await reader->Discard();
          ended->Set();
        },
        boost::asio::detached);
    // Index 0 is the session's end, 1 the client ending its request, 2 an error of the stream
    // reader. Index 1 leaves the result OK, so dropping one track does not end the session, unlike
    // the catalog request.
    auto which = co_await (ctx_.Wait() || ended->Wait() || reader.Error());
    if (which.index() == 0) result = common::Fail(common::ErrTerminated);
    if (which.index() == 2) result = common::Fail(std::move(std::get<2>(which)));
  }
  // Must complete before returning: reader is a local, and its callbacks must not run once it is
  // gone.
  co_await strm->AsyncRemoveReader(reader);
  co_return result;
}

common::Task<common::Status> session::publishCatalog(pmoq::StreamReader& r, const cm::Publish& req) {
  std::string path_name;
  std::string query;
  {
    std::lock_guard lock(mutex_);
    // Also refuses a PUBLISH on a session that is already reading, which keeps it to one role.
    if (state_ != "idle") co_return common::Fail(common::Sprintf("unexpected PUBLISH in state %s", state_));
    state_ = "publish";
    path_name = path_name_;
    query = query_;
  }

  auto received = co_await (ctx_.Wait() || catalog_received_.Receive());
  // Fails as terminated both when the session ends and when the channel yields no catalog.
  if (received.index() == 0 || !std::get<1>(received)) co_return common::Fail(common::ErrTerminated);
  const pmoq::catalog::Catalog c = std::move(*std::get<1>(received));

  // The cell breaks a circle: the track writers are made from the catalog before the path is
  // asked, but the SubStream they need comes with the path's acceptance.
  auto cell = std::make_shared<pmoq::SubStreamCell>();
  auto broadcast = pmoq::ToStream(c, cell);
  if (!broadcast) co_return common::Fail(std::move(broadcast.error()));

  inbound_tracks_ = std::make_unique<pmoq::InboundTracks>(this, broadcast->Writes);

  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = broadcast->Medias;
  defs::PathAddPublisherReq add{
      .Author = &publisher_view_,
      .Desc = std::move(desc),
      .UseRTPPackets = false,
      .ReplaceNTP = true,
      .ConfToCompare = nullptr,
      .AccessRequest = accessRequest(true, path_name, query, credentialsFromAuthorizationToken(req.Parameters))};
  auto res = co_await path_manager_.AddPublisher(std::move(add));
  if (!res) {
    const uint64_t code = res.error().Is(core::ErrAuthenticationFailed) ? cm::RequestErrorCodeUnauthorized
                                                                        : cm::RequestErrorCodePublishFailed;
    // inbound_tracks_ already exists, but publish_ready_ was not raised, so no media has gone
    // through it.
    co_await refuse(r, code, res.error());
    co_return common::Fail(std::move(res.error()));
  }
  {
    std::lock_guard lock(mutex_);
    path_ = res->Path;
  }
  // The shared pointer keeps the SubStream alive for the raw pointer put in the cell. Both are set
  // before publish_ready_, which lets waiting subgroups write at once.
  sub_stream_ = res->SubStream;
  cell->SubStream = sub_stream_.get();
  publish_ready_.Set();

  cm::Message answer = cm::RequestOk{};
  // Drafts 16 and 17 have a message of their own for accepting a PUBLISH; the later ones use the
  // general REQUEST_OK.
  if (version_ == "moqt-16" || version_ == "moqt-17") answer = cm::PublishOk{};
  if (auto st = co_await writeMessage(*r.Get(), answer); !st) co_return st;
  (void)r.Get()->Close();
  (void)co_await r.Discard();
  // As with a catalog subscription, the end of this request is reported as a failure so that the
  // publisher leaves its path.
  co_return common::Fail("PUBLISH catalog stream closed");
}

common::Task<common::Status> session::publishTrack(pmoq::StreamReader& r) {
  {
    std::lock_guard lock(mutex_);
    // The state is "publish" from the start of the catalog request, so a track may be answered
    // before the path has accepted the publisher; its media still waits in readSubGroup.
    if (state_ != "publish") co_return common::Fail(common::Sprintf("unexpected PUBLISH in state %s", state_));
  }
  cm::Message answer = cm::RequestOk{};
  if (version_ == "moqt-16" || version_ == "moqt-17") answer = cm::PublishOk{};
  if (auto st = co_await writeMessage(*r.Get(), answer); !st) co_return st;
  (void)r.Get()->Close();
  (void)co_await r.Discard();
  // Ending one track's request therefore ends the whole publishing session, not just that track.
  co_return common::Fail("PUBLISH track stream closed");
}

}  // namespace velm::servers::moq
