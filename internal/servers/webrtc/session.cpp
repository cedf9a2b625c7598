/*
 * Carries one client from its POST to its removal from the server in a single coroutine, run(),
 * which waits for initialRequest() and then publishes to a path or reads from one. The answer to
 * the POST travels back through reply(), where the first call wins: either the SDP answer, or an
 * error with its HTTP status. Later ICE fragments go through a channel to a second coroutine that
 * works beside the first. Cancelling means setting ctx_, which wakes the waits that watch it and
 * makes the terminator close the peer connection. mutex_ guards user_, pc_ and reader_, which the
 * control API reads while the session runs.
 */
#include "internal/servers/webrtc/session.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "internal/hooks/hooks.hpp"
#include "internal/protocols/httpp/redacted_query.hpp"
#include "internal/protocols/webrtc/description.hpp"
#include "internal/protocols/webrtc/from_stream.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/protocols/webrtc/to_stream.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "internal/servers/webrtc/sdp_fragments.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "platform/ip_address.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::servers::webrtc {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace pwebrtc = protocols::webrtc;

// The IP of "ip:port" (IPv6 in brackets); empty when it does not parse.
common::Bytes clientIP(std::string_view remote_addr) {
  auto hp = restrictnetwork::SplitHostPort(remote_addr);
  if (!hp) return {};
  return platform::ParseIPAddress(hp->first);
}

// Closes the peer connection once the session is cancelled or its steps
// are done, whichever comes first.
class terminator {
 public:
  // The coroutine shares both signals and the connection, so these may outlive this object. ctx is
  // held by reference, so the session must stay alive until finish() has been awaited.
  terminator(common::Strand strand, std::shared_ptr<pwebrtc::PeerConnection> pc, common::Signal& ctx)
      : stop_(std::make_shared<common::Signal>()), finished_(std::make_shared<common::Signal>()) {
    boost::asio::co_spawn(
        std::move(strand),
        [pc = std::move(pc), &ctx, stop = stop_, finished = finished_]() -> common::Task<void> {
          // Steps such as WaitUntilConnected do not watch ctx_ themselves. Closing the connection
          // under them is how a cancellation reaches them.
          co_await (ctx.Wait() || stop->Wait());
          co_await pc->AsyncClose();
          finished->Set();
        },
        boost::asio::detached);
  }
  // Closes the connection now and waits until it is closed.
  common::Task<void> finish() {
    // When a cancellation came first, this signal changes nothing and the call just waits for the
    // close already under way.
    stop_->Set();
    co_await finished_->Wait();
  }

 private:
  std::shared_ptr<common::Signal> stop_;
  std::shared_ptr<common::Signal> finished_;
};

}  // namespace

// The id and the secret are drawn independently, so the id shown in logs and by the API tells
// nothing about the session's URL. Nothing starts here, because shared_from_this() does not work
// before a shared_ptr owns the object; that is left to initialize().
session::session(Server& parent, newSessionReq req)
    : parent_(parent),
      req_(std::move(req)),
      uuid_(common::UUID::New()),
      secret_(common::UUID::New()),
      created_(common::LocalTime::Now()) {}

session::~session() = default;

bool session::Enabled(logger::Level level) const { return parent_.Enabled(level); }

void session::LogText(logger::Level level, std::string_view text) {
  // Eight characters are the first group of the id. With the server's own prefix a line reads
  // "[WebRTC] [session 0f8fad5b] created by ...".
  parent_.LogText(level, common::Sprintf("[session %s] %s", uuid_.String().substr(0, 8), text));
}

void session::initialize() {
  Log(logger::Level::Info, "created by %s", req_.remoteAddr);
  // Counted before the task is spawned; otherwise a closing server could find the count at zero
  // while this task is about to start.
  parent_.wg_.Add();
  // The task holds a reference to the session, which keeps it alive until run() returns, even
  // after the server has dropped it from its maps.
  boost::asio::co_spawn(
      parent_.Runtime->MakeStrand(), [self = shared_from_this()]() -> common::Task<void> { co_await self->run(); },
      boost::asio::detached);
}

// Just signals and returns. The cleanup is done by run(), so the session is still there for a
// while after this call.
void session::Close() { ctx_.Set(); }

void session::reply(initialRequestRes res) {
  // The first answer wins. That lets run() send its "terminated" at the end without asking whether
  // the client has been answered.
  if (replied_.exchange(true)) return;
  // Stored before the signal, so whoever wakes up in initialRequest() finds the complete result.
  res_ = std::move(res);
  answered_.Set();
}

// Sets off the actual work, since runInner() touches no path before this signal. The wait does not
// watch ctx_ and need not: run() replies at its end in every case.
common::Task<initialRequestRes> session::initialRequest() {
  requested_.Set();
  co_await answered_.Wait();
  co_return res_;
}

common::Task<common::Result<std::optional<protocols::whip::SDPFragment>>> session::addCandidates(
    protocols::whip::SDPFragment frag) {
  // Shared with the receiving coroutine, because this caller may give up on a cancellation while
  // the request is still being served.
  auto req = std::make_shared<candidatesReq>();
  req->frag = std::move(frag);
  // The operator || cancels the wait that loses and returns a variant whose index names the
  // winner: 0 for the cancellation, 1 for the channel. Nothing receives before startCandidates(),
  // so a fragment that comes early gets its result only after that.
  const auto sent = co_await (ctx_.Wait() || chAddCandidates_.Send(req));
  if (sent.index() == 0 || !std::get<1>(sent)) co_return common::Fail(common::ErrTerminated);
  const auto done = co_await (ctx_.Wait() || req->done.Wait());
  if (done.index() == 0) co_return common::Fail(common::ErrTerminated);
  co_return std::move(req->res);
}

// Called once the SDP answer has been handed out. It needs a coroutine of its own because the main
// one goes on to WaitUntilConnected, and the candidates that make the connection possible may
// arrive during that wait. The flag tells run() that there is a coroutine to wait for.
void session::startCandidates(const std::shared_ptr<pwebrtc::PeerConnection>& pc) {
  candidatesStarted_ = true;
  boost::asio::co_spawn(
      parent_.Runtime->MakeStrand(),
      [self = shared_from_this(), pc]() -> common::Task<void> { co_await self->readRemoteCandidates(pc); },
      boost::asio::detached);
}

common::Task<void> session::readRemoteCandidates(std::shared_ptr<pwebrtc::PeerConnection> pc) {
  // The ufrag now in force, at first that of the POST's offer. It moves on only after a complete
  // restart, so a client can repeat a failed one with the same credentials.
  std::string remote_ufrag = parseOfferUfrag(req_.offer);
  while (true) {
    auto next = co_await (ctx_.Wait() || chAddCandidates_.Receive());
    if (next.index() == 0 || !std::get<1>(next)) break;
    std::shared_ptr<candidatesReq> req = std::move(*std::get<1>(next));
    // Captures by reference, which works because it is awaited right below, within the same round.
    // Requests are served one after the other, so a restart never mixes with the candidates of
    // another fragment.
    auto serve = [&]() -> common::Task<common::Result<std::optional<protocols::whip::SDPFragment>>> {
      // A fragment without credentials only adds candidates.
      auto creds = sdpFragmentToCredentials(req->frag);
      auto candidates = sdpFragmentToCandidates(req->frag);
      // Checked before the connection is touched: a malformed fragment neither restarts ICE nor
      // adds a part of its candidates.
      if (!candidates) co_return common::Fail(std::move(candidates).error());
      std::optional<pwebrtc::SessionDescription> answer;
      // With "abcd" in force, a fragment that names "abcd" just adds candidates, and one that
      // names "efgh" restarts ICE.
      if (creds && creds->ufrag != remote_ufrag) {
        // A fragment holds no full session description, so the offer for the restart is the POST's
        // offer with the new credentials put in.
        pwebrtc::SessionDescription offer{"offer", replaceICECredentials(req_.offer, creds->ufrag, creds->pwd)};
        auto a = co_await pc->CreateFullAnswer(std::move(offer), true);
        if (!a) co_return common::Fail(std::move(a).error());
        answer = std::move(*a);
      }
      // Added after the restart, since they belong to the new credentials. The first one that
      // fails ends the request, and those before it stay added.
      for (auto& c : *candidates) {
        if (auto st = co_await pc->AddRemoteCandidate(std::move(c)); !st) co_return common::Fail(std::move(st).error());
      }
      // An empty optional is a success without a restart: the PATCH has no fragment to send back.
      if (!answer) co_return std::optional<protocols::whip::SDPFragment>{};
      auto frag = fullAnswerToSDPFragment(answer->SDP);
      if (!frag) co_return common::Fail(std::move(frag).error());
      remote_ufrag = creds->ufrag;
      co_return std::optional<protocols::whip::SDPFragment>{std::move(*frag)};
    };
    // The result must be in place before the signal, as addCandidates() moves it out as soon as it
    // wakes.
    req->res = co_await serve();
    req->done.Set();
  }
  candidatesDone_.Set();
}

common::Task<void> session::run() {
  common::Error err = co_await runInner();
  // Needed even when the steps ended by themselves: it stops the candidates' coroutine and
  // releases callers of addCandidates(). Without it the next wait would not return.
  ctx_.Set();
  if (candidatesStarted_) co_await candidatesDone_.Wait();
  // A POST that came while the session ended still gets its answer.
  reply({.answer = {}, .err = common::Fail(common::ErrTerminated), .errStatusCode = 500});
  auto self = shared_from_this();
  co_await parent_.closeSession(std::move(self));
  Log(logger::Level::Info, "closed: %v", err.Message());
  // Comes last because a closing server waits for this count and may be destroyed afterwards. The
  // log line above still goes through parent_.
  parent_.wg_.Done();
}

common::Task<common::Error> session::runInner() {
  const auto first = co_await (ctx_.Wait() || requested_.Wait());
  // Cancelled before the POST asked for its answer: no path has been touched, so there is nothing
  // to undo.
  if (first.index() == 0) co_return common::Error(common::ErrTerminated);
  // Awaited in plain statements: g++ 12 destroys the result of a
  // conditional of co_await expressions twice.
  stepsResult r;
  if (req_.publish) {
    r = co_await runPublish();
  } else {
    r = co_await runRead();
  }
  // Status 0 marks an end after the SDP answer was sent, when HTTP can no longer report anything.
  // Any other status belongs to a POST that is still waiting.
  if (r.status != 0) reply({.answer = {}, .err = common::Fail(r.err), .errStatusCode = r.status});
  co_return r.err;
}

// Only fills in the settings; the caller starts the connection. `publish` is seen from the
// connection's side, so it is true for a session that reads, where the server sends the media, and
// false for a client that publishes.
std::shared_ptr<pwebrtc::PeerConnection> session::newPeerConnection(
    std::vector<webrtclib::transport::ICEServer> ice_servers, bool publish) {
  auto pc = std::make_shared<pwebrtc::PeerConnection>();
  pc->Runtime = parent_.Runtime;
  // The network and the muxes are borrowed from the server, which closes them after its sessions
  // have ended.
  pc->Net = parent_.net_.get();
  pc->ICEUDPMux = parent_.udpMux_.get();
  pc->ICETCPMux = parent_.tcpMuxWrapper_.get();
  pc->ICEServers = std::move(ice_servers);
  pc->IPsFromInterfaces = parent_.IPsFromInterfaces;
  pc->IPsFromInterfacesList = parent_.IPsFromInterfacesList;
  pc->IPsFromInterfacesExcludeList = parent_.IPsFromInterfacesExcludeList;
  pc->AdditionalHosts = parent_.AdditionalHosts;
  pc->STUNGatherTimeout = parent_.STUNGatherTimeout;
  pc->SupportsIPv6 = parent_.SupportsIPv6;
  pc->Publish = publish;
  pc->Log = this;
  return pc;
}

// The path's configuration and the user are settled first, so a refused client costs no peer
// connection.
common::Task<session::stepsResult> session::runPublish() {
  defs::PathFindPathConfReq req;
  req.Author = this;
  req.AccessRequest.Name = req_.pathName;
  req.AccessRequest.Query = req_.query;
  req.AccessRequest.UserAgent = req_.userAgent;
  req.AccessRequest.Publish = true;
  req.AccessRequest.Proto = "webrtc";
  req.AccessRequest.ID = uuid_;
  req.AccessRequest.Credentials = req_.credentials;
  req.AccessRequest.IP = clientIP(req_.remoteAddr);
  req.AccessRequest.EnableAskCredentials = true;
  auto found = co_await parent_.PathManager->FindPathConf(std::move(req));
  if (!found) co_return stepsResult{400, found.error()};
  {
    // Locked because apiItem() may read the user from another thread.
    std::unique_lock lock(mutex_);
    user_ = found->User;
  }
  co_return co_await publishOverConnection(found->Conf);
}

common::Task<session::stepsResult> session::publishOverConnection(const std::shared_ptr<const conf::Path>& path_conf) {
  auto ice_servers = parent_.generateICEServers(false);
  if (!ice_servers) co_return stepsResult{500, ice_servers.error()};
  auto pc = newPeerConnection(std::move(*ice_servers), false);
  if (auto st = pc->Start(); !st) co_return stepsResult{400, st.error()};

  // The tracks' callbacks write through `sub` until the connection is
  // closed: both outlive the terminator's end.
  publishTarget target;
  terminator term(parent_.Runtime->MakeStrand(), pc, ctx_);
  // publishToPath() has many early returns. Keeping them in a method of their own means that the
  // close below follows every one of them.
  stepsResult res = co_await publishToPath(path_conf, pc, target);
  co_await term.finish();
  co_return res;
}

common::Task<session::stepsResult> session::publishToPath(const std::shared_ptr<const conf::Path>& path_conf,
                                                          const std::shared_ptr<pwebrtc::PeerConnection>& pc,
                                                          publishTarget& target) {
  rivelka::sdp::SessionDescription parsed;
  // Parsed here just to check the offer: 400 when it is not valid SDP, 406 when its tracks are not
  // acceptable.
  if (auto st = parsed.Unmarshal(common::AsBytes(req_.offer)); !st) co_return stepsResult{400, st.error()};
  if (auto st = pwebrtc::TracksAreValid(parsed.MediaDescriptions); !st) co_return stepsResult{406, st.error()};

  pwebrtc::SessionDescription offer{"offer", req_.offer};
  auto answer = co_await pc->CreateFullAnswer(std::move(offer), false);
  if (!answer) co_return stepsResult{400, answer.error()};
  // Sent before the connection exists, since the client needs the answer to connect. From here on
  // errors carry status 0.
  reply({.answer = std::move(answer->SDP), .err = common::Ok(), .errStatusCode = 0});
  startCandidates(pc);

  if (auto st = co_await pc->WaitUntilConnected(parent_.HandshakeTimeout); !st) co_return stepsResult{0, st.error()};
  {
    // Set only once connected, because apiItem() reports a session with pc_ as established.
    std::unique_lock lock(mutex_);
    pc_ = pc;
  }
  if (auto st = co_await pc->GatherInboundTracks(parent_.TrackGatherTimeout); !st) {
    co_return stepsResult{0, st.error()};
  }
  // The callbacks get the address of target.sub, which is filled in further down when the path has
  // accepted the publisher.
  auto medias = pwebrtc::ToStream(*pc, *path_conf, &target.sub, *this);
  if (!medias) co_return stepsResult{0, medias.error()};

  defs::PathAddPublisherReq add;
  add.Author = &publisherView_;
  add.Desc = std::make_shared<rivelka::description::Session>();
  add.Desc->Medias = std::move(*medias);
  add.UseRTPPackets = true;
  // The two flags are opposites: a path that uses absolute timestamps keeps the publisher's, and
  // any other has them replaced.
  add.ReplaceNTP = !path_conf->UseAbsoluteTimestamp;
  add.ConfToCompare = path_conf;
  add.AccessRequest.Name = req_.pathName;
  add.AccessRequest.Query = req_.query;
  add.AccessRequest.UserAgent = req_.userAgent;
  add.AccessRequest.Publish = true;
  // FindPathConf has already dealt with the credentials in runPublish(). The configuration found
  // there goes along in ConfToCompare.
  add.AccessRequest.SkipAuth = true;
  auto added = co_await parent_.PathManager->AddPublisher(std::move(add));
  if (!added) co_return stepsResult{0, added.error()};

  target.owner = added->SubStream;
  // Must come before StartReading(), so that no packet reaches a callback while sub is unset. The
  // owner beside it keeps the sub-stream alive for as long as the callbacks may run.
  target.sub = target.owner.get();
  pc->StartReading();

  auto failed = pc->Failed();
  const auto which = co_await (ctx_.Wait() || failed->Wait());
  common::Error err = common::ErrTerminated;
  // Cancelling also makes the terminator close the connection, so the failure may be seen first.
  // The check of ctx_ keeps the reason at "terminated" in that case.
  if (which.index() == 1 && !ctx_.IsSet()) err = common::Error("peer connection closed");
  defs::PathRemovePublisherReq leave{.Author = &publisherView_};
  // The connection is still open here and packets may still come in; target, which the caller
  // holds, keeps their destination alive until the terminator is done.
  co_await added->Path->RemovePublisher(leave);
  co_return stepsResult{0, err};
}

common::Task<session::stepsResult> session::runRead() {
  defs::PathAddReaderReq req;
  req.Author = &readerView_;
  req.AccessRequest.Name = req_.pathName;
  req.AccessRequest.Query = req_.query;
  req.AccessRequest.UserAgent = req_.userAgent;
  req.AccessRequest.Publish = false;
  req.AccessRequest.Proto = "webrtc";
  req.AccessRequest.ID = uuid_;
  req.AccessRequest.Credentials = req_.credentials;
  req.AccessRequest.IP = clientIP(req_.remoteAddr);
  req.AccessRequest.EnableAskCredentials = true;
  auto added = co_await parent_.PathManager->AddReader(std::move(req));
  if (!added) {
    // A known path without a stream, like "empty" in the tests, gives 404; other refusals, such as
    // a path that is not configured, give 400.
    co_return stepsResult{added.error().Is(defs::ErrPathNoStreamAvailable) ? 404 : 400, added.error()};
  }
  {
    std::unique_lock lock(mutex_);
    user_ = added->User;
  }
  // Once the reader is registered, each way out of readFromPath() must lead to the RemoveReader
  // below, so its errors come back as a value.
  stepsResult out = co_await readFromPath(added->Path, added->Stream);
  defs::PathRemoveReaderReq leave{.Author = &readerView_};
  co_await added->Path->RemoveReader(leave);
  co_return out;
}

common::Task<session::stepsResult> session::readFromPath(const std::shared_ptr<defs::Path>& path,
                                                         const std::shared_ptr<stream::Stream>& strm) {
  auto ice_servers = parent_.generateICEServers(false);
  if (!ice_servers) co_return stepsResult{500, ice_servers.error()};

  auto pc = newPeerConnection(std::move(*ice_servers), true);

  // A local that the stream calls into once it is added. readOverConnection() must therefore await
  // its removal before returning.
  stream::Reader reader;
  reader.Parent = this;
  // The tracks only hand packets to the connection, which never waits.
  reader.NeverBlocks = true;
  // Sets up the tracks before Start(), so they are in place when the offer is answered.
  if (auto st = pwebrtc::FromStream(*strm->OrigDesc, reader, *pc); !st) co_return stepsResult{400, st.error()};
  if (auto st = pc->Start(); !st) co_return stepsResult{400, st.error()};

  terminator term(parent_.Runtime->MakeStrand(), pc, ctx_);
  stepsResult res = co_await readOverConnection(path, strm, pc, reader);
  co_await term.finish();
  co_return res;
}

common::Task<session::stepsResult> session::readOverConnection(const std::shared_ptr<defs::Path>& path,
                                                               const std::shared_ptr<stream::Stream>& strm,
                                                               const std::shared_ptr<pwebrtc::PeerConnection>& pc,
                                                               stream::Reader& reader) {
  pwebrtc::SessionDescription offer{"offer", req_.offer};
  auto answer = co_await pc->CreateFullAnswer(std::move(offer), false);
  if (!answer) co_return stepsResult{400, answer.error()};
  reply({.answer = std::move(answer->SDP), .err = common::Ok(), .errStatusCode = 0});
  startCandidates(pc);

  if (auto st = co_await pc->WaitUntilConnected(parent_.HandshakeTimeout); !st) co_return stepsResult{0, st.error()};
  {
    std::unique_lock lock(mutex_);
    pc_ = pc;
  }
  Log(logger::Level::Info, "is reading from path '%s', %s", path->Name(), defs::FormatsInfo(reader.Formats()));
  // Keeps this version of the configuration alive in a local, because the hook is given a bare
  // pointer to it and is closed only at the end of the method.
  const auto path_conf = path->SafeConf();
  // The hook opens before the stream accepts the reader, so on_unread() has to run on both
  // branches below, also when AddReader fails.
  hooks::Closer on_unread = hooks::OnRead({.Logger = this,
                                           .ExternalCmdPool = parent_.ExternalCmdPool,
                                           .Conf = path_conf.get(),
                                           .ExternalCmdEnv = path->ExternalCmdEnv(),
                                           .Reader = APIReaderDescribe(),
                                           .Query = req_.query});
  common::Error err = common::ErrTerminated;
  if (auto st = strm->AddReader(reader); !st) {
    err = st.error();
  } else {
    {
      std::unique_lock lock(mutex_);
      // Lets apiItem() read the count of discarded frames. The pointer is valid only while
      // `reader` is attached, hence the reset below under the same mutex.
      reader_ = &reader;
    }
    auto failed = pc->Failed();
    // Index 0 is the cancellation, which leaves err at "terminated"; 1 is an error of the reader,
    // and 2 a connection that failed.
    auto which = co_await (ctx_.Wait() || reader.Error() || failed->Wait());
    // A cancelled session closes its connection at once (the terminator):
    // its end is the cancellation, whichever wait saw it first.
    if (which.index() == 1) err = std::get<1>(which);
    if (which.index() == 2 && !ctx_.IsSet()) err = common::Error("peer connection closed");
    co_await strm->AsyncRemoveReader(reader);
    // Taken after the removal has been awaited, so the mutex is not held while the coroutine is
    // suspended.
    std::unique_lock lock(mutex_);
    reader_ = nullptr;
  }
  on_unread();
  co_return stepsResult{0, err};
}

common::Task<defs::APIWebRTCSession> session::apiItem() {
  std::shared_ptr<pwebrtc::PeerConnection> pc;
  defs::APIWebRTCSession item;
  {
    std::shared_lock lock(mutex_);
    // Copying the pointer keeps the connection alive for the queries below, which suspend and so
    // must run without the lock, even if the session ends meanwhile.
    pc = pc_;
    item.User = user_;
    // Read under the lock, since the reader is a local of readOverConnection() and is gone soon
    // after reader_ is cleared.
    if (reader_ != nullptr) item.OutboundFramesDiscarded = reader_->OutboundFramesDiscarded();
  }
  item.ID = uuid_;
  item.Created = created_;
  item.RemoteAddr = req_.remoteAddr;
  item.PeerConnectionEstablished = pc != nullptr;
  item.State = req_.publish ? "publish" : "read";
  item.Path = req_.pathName;
  // Tokens and passwords travel in the query: never shown.
  item.Query = protocols::httpp::QueryWithoutSecrets(req_.query);
  item.UserAgent = req_.userAgent;
  // Before the connection is established, the candidates and counters keep their defaults.
  if (pc != nullptr) {
    item.LocalCandidate = co_await pc->LocalCandidate();
    item.RemoteCandidate = co_await pc->RemoteCandidate();
    const pwebrtc::Stats s = co_await pc->Stats();
    item.InboundBytes = s.BytesReceived;
    item.InboundRTPPackets = s.RTPPacketsReceived;
    item.InboundRTPPacketsLost = s.RTPPacketsLost;
    item.InboundRTPPacketsJitter = s.RTPPacketsJitter;
    item.InboundRTCPPackets = s.RTCPPacketsReceived;
    item.OutboundBytes = s.BytesSent;
    item.OutboundRTPPackets = s.RTPPacketsSent;
    item.OutboundRTCPPackets = s.RTCPPacketsSent;
  }
  co_return item;
}

}  // namespace velm::servers::webrtc
