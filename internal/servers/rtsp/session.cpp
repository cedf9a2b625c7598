/*
 * Serves one RTSP session in either role: a peer that reads a path through SETUP and PLAY, or one
 * that publishes to it through ANNOUNCE and RECORD. The handlers pass results on through members:
 * OnAnnounce stores the path configuration that OnRecord needs, the first OnSetup attaches the
 * reader that OnPlay reports, and OnClose detaches whichever role is active. Published media
 * reaches the sub-stream directly, or through an MPEG-TS demuxer that adds the publisher from its
 * own thread. mutex_ covers user_ and user_agent_, which the handlers write and APIItem reads.
 */
#include <cstdio>

#include <boost/asio/use_future.hpp>

#include "internal/servers/rtsp/records.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/stream.hpp"

namespace velm::servers::rtsp {

namespace {

// A missing header and a header with an empty value list both give an empty string, so callers
// cannot tell the two apart.
std::string FirstValue(const rivelka::base::Request& req, const char* key) {
  auto it = req.Header.find(key);
  if (it == req.Header.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string RemoteOf(rivelka::ServerConn* rc) {
  auto ep = rc->RemoteAddr();
  auto addr = ep.address();
  // A dual-stack socket reports IPv4 peers as v4-mapped IPv6 addresses. They are turned back into
  // plain IPv4 so that the text has the form a.b.c.d:port; the mapped test must come first,
  // because the conversion throws for other IPv6 addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  // Brackets keep the colons of an IPv6 address apart from the one before the port.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// One media with one format, of MPEG-TS.
std::shared_ptr<rivelka::description::Media> SingleMPEGTSMedia(const rivelka::description::Session& desc) {
  // The size tests come first so that the two [0] accesses are in range. A null result makes
  // OnRecord publish the RTP packets without demuxing.
  if (desc.Medias.size() != 1 || desc.Medias[0]->Formats.size() != 1) return nullptr;
  if (desc.Medias[0]->Formats[0]->Kind() != rivelka::format::Kind::MPEGTS) return nullptr;
  return desc.Medias[0];
}

}  // namespace

// Members initialise in declaration order, so uuid_ must be declared ahead of prefix_, which takes
// the first eight characters of its text. rconn is read for its address and not kept.
Session::Session(Server* s, rivelka::ServerSession* rsession, rivelka::ServerConn* rconn)
    : s_(s),
      rsession_(rsession),
      remote_addr_(RemoteOf(rconn)),
      prefix_("[session " + uuid_.String().substr(0, 8) + "] ") {}

Session::~Session() = default;

void Session::LogText(logger::Level level, std::string_view text) {
  std::string line = prefix_;
  line += text;
  s_->LogText(level, line);
}

void Session::Open() { Log()->Log(logger::Level::Info, "created by %v", remote_addr_); }

// Builds the loss, decode-error and discard reporters on first use. Once they exist, calls return
// through the atomic pointer without locking; the mutex makes concurrent first calls agree on one
// instance. Returns null when OnClose has run and none were built before, so callers must check
// the result.
Session::Dumpers* Session::TheDumpers() {
  if (Dumpers* d = dumpers_.load(std::memory_order_acquire)) return d;
  std::lock_guard lock(dumpers_mutex_);
  // Another thread may have built the dumpers between the atomic load and the lock. This test
  // precedes the closed flag, so dumpers that already exist are still handed out after OnClose.
  if (dumpers_owned_ != nullptr) return dumpers_owned_.get();
  if (dumpers_closed_) return nullptr;
  auto d = std::make_unique<Dumpers>(*s_->Runtime);
  d->packets_lost.OnReport = [this](uint64_t n) {
    Log()->Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets");
  };
  d->decode_errors.OnReport = [this](uint64_t n, const common::Error& last) {
    errordumper::LogDecodeErrors(*Log(), n, last);
  };
  d->discarded.OnReport = [this](uint64_t n) {
    Log()->Log(logger::Level::Warn, "reader is too slow, discarding %d %s", n, n == 1 ? "frame" : "frames");
  };
  // The callbacks are set before the start, so that no report can find them missing.
  d->packets_lost.Start();
  d->decode_errors.Start();
  d->discarded.Start();
  dumpers_owned_ = std::move(d);
  // Published last: a thread whose acquire load sees the pointer also sees the finished, started
  // dumpers.
  dumpers_.store(dumpers_owned_.get(), std::memory_order_release);
  return dumpers_owned_.get();
}

// Asks the library session to end. The path, the demuxer and the dumpers are released in OnClose,
// not here.
void Session::Close() { rsession_->Close(); }

defs::APIPathReader Session::APIReaderDescribe() const { return {.Type = TypeWord(), .ID = uuid_.String()}; }

defs::APIPathSource Session::APISourceDescribe() const { return {.Type = TypeWord(), .ID = uuid_.String()}; }

// Checks the publisher's access and remembers the configuration of the path. No publisher is added
// yet; that waits for OnRecord, which relies on path_conf_ being set here.
common::Task<rivelka::ServerAnswer> Session::OnAnnounce(rivelka::ServerHandlerOnAnnounceCtx ctx) {
  auto e = CommonEntry(s_, ctx.Conn, *ctx.Request, ctx.Path, ctx.Query, true);
  if (e.Refused) co_return *e.Refused;
  e.Access.ID = uuid_;
  e.Access.UserAgent = FirstValue(*ctx.Request, "User-Agent");
  defs::PathFindPathConfReq req{.Author = Log(), .AccessRequest = std::move(e.Access)};
  auto res = co_await s_->PathManager->FindPathConf(std::move(req));
  if (!res) co_return PathError(res.error(), false);
  path_conf_ = res->Conf;
  {
    std::unique_lock lock(mutex_);
    user_ = res->User;
    user_agent_ = FirstValue(*ctx.Request, "User-Agent");
  }
  co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusOK), std::nullopt};
}

// Attaches the session to the path as a reader on the first SETUP. Later SETUPs of the same
// reader, in the PrePlay state, get the stored rtsp_stream_ again, while a SETUP in any other
// state, such as that of an announced publisher, is answered without a stream.
common::Task<rivelka::ServerStreamAnswer> Session::OnSetup(rivelka::ServerHandlerOnSetupCtx ctx) {
  if (ctx.Path.empty() || ctx.Path[0] != '/') {
    co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusBadRequest), nullptr, common::Error("invalid path")};
  }
  if (ctx.Transport.Protocol == rivelka::ProtocolTCP && !s_->Transports.contains(rivelka::ProtocolTCP)) {
    co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusUnsupportedTransport), nullptr, std::nullopt};
  }
  // Read once, before the awaits below, so that both tests further down decide on the same state.
  const auto state = rsession_->State();
  if (state == rivelka::ServerSessionStateInitial) {
    auto e = CommonEntry(s_, ctx.Conn, *ctx.Request, ctx.Path, ctx.Query, false);
    if (e.Refused) co_return rivelka::ServerStreamAnswer{e.Refused->Response, nullptr, e.Refused->Error};
    e.Access.ID = uuid_;
    e.Access.UserAgent = FirstValue(*ctx.Request, "User-Agent");
    defs::PathAddReaderReq req{.Author = static_cast<defs::Reader*>(this), .AccessRequest = std::move(e.Access)};
    auto res = co_await s_->PathManager->AddReader(std::move(req));
    if (!res) {
      auto a = PathError(res.error(), true);
      co_return rivelka::ServerStreamAnswer{a.Response, nullptr, a.Error};
    }
    auto st = ServerStreamOf(s_, *res->Stream);
    if (!st) {
      // The reader was already added, and path_ is not set yet, so OnClose would not remove it. It
      // has to be undone here.
      co_await res->Path->RemoveReader(defs::PathRemoveReaderReq{.Author = this});
      co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusBadRequest), nullptr, st.error()};
    }
    rtsp_stream_ = *st;
    path_ = res->Path;
    std::unique_lock lock(mutex_);
    user_ = res->User;
    user_agent_ = FirstValue(*ctx.Request, "User-Agent");
  }
  if (state == rivelka::ServerSessionStateInitial || state == rivelka::ServerSessionStatePrePlay) {
    co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusOK), rtsp_stream_, std::nullopt};
  }
  co_return rivelka::ServerStreamAnswer{Resp(rivelka::base::StatusOK), nullptr, std::nullopt};
}

// Announces the reader and starts its read hook; the reader itself was attached in OnSetup. The
// handler answers OK even when the state or path_ rules out the hook.
common::Task<rivelka::ServerAnswer> Session::OnPlay(rivelka::ServerHandlerOnPlayCtx ctx) {
  if (rsession_->State() == rivelka::ServerSessionStatePrePlay && path_ != nullptr) {
    auto tr = rsession_->Transport();
    Log()->Log(logger::Level::Info, "is reading from path '%s', with %s, %s", path_->Name(),
               tr ? TransportLabel(tr->Protocol) : std::string("unknown"), defs::MediasInfo(rsession_->Medias()));
    if (s_->ExternalCmdPool != nullptr) {
      auto conf = path_->SafeConf();
      // The returned closer is kept until OnPause or OnClose calls it, which ends the hook started
      // here.
      on_unread_ = hooks::OnRead({.Logger = Log(),
                                  .ExternalCmdPool = s_->ExternalCmdPool,
                                  .Conf = conf.get(),
                                  .ExternalCmdEnv = path_->ExternalCmdEnv(),
                                  .Reader = APIReaderDescribe(),
                                  .Query = rsession_->Query()});
    }
  }
  (void)ctx;
  co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusOK), std::nullopt};
}

// Adds the publisher that ANNOUNCE prepared and connects the session's packets to the new
// sub-stream. With demuxing enabled and a single MPEG-TS format, StartDemuxer takes over and the
// publisher is added later, when the tracks are known.
common::Task<rivelka::ServerAnswer> Session::OnRecord(rivelka::ServerHandlerOnRecordCtx ctx) {
  (void)ctx;
  auto announced = rsession_->AnnouncedDescription();
  if (announced == nullptr || path_conf_ == nullptr) {
    co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusBadRequest), common::Error("no description announced")};
  }
  // The cast drops const but copies nothing: the path gets the same description object that the
  // session holds.
  auto desc = std::const_pointer_cast<rivelka::description::Session>(announced);
  defs::PathAccessRequest access;
  const std::string path = rsession_->Path();
  // Drops the leading slash, so "/cam" becomes "cam". The empty case needs its own branch because
  // substr(1) throws on an empty string.
  access.Name = path.empty() ? "" : path.substr(1);
  access.Query = rsession_->Query();
  {
    std::shared_lock lock(mutex_);
    access.UserAgent = user_agent_;
  }
  access.Publish = true;
  // Access was already checked with the client's credentials in OnAnnounce, and this request
  // carries none.
  access.SkipAuth = true;
  access.Proto = std::string(auth::ProtocolRTSP);
  access.ID = uuid_;
  if (path_conf_->RTSPDemuxMpegts) {
    if (auto media = SingleMPEGTSMedia(*announced)) co_return StartDemuxer(media, std::move(access));
  }
  defs::PathAddPublisherReq req{.Author = static_cast<defs::Publisher*>(this),
                                .Desc = desc,
                                .UseRTPPackets = true,
                                .ReplaceNTP = !path_conf_->UseAbsoluteTimestamp,
                                .ConfToCompare = path_conf_,
                                .AccessRequest = std::move(access)};
  auto res = co_await s_->PathManager->AddPublisher(std::move(req));
  if (!res) co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusBadRequest), res.error()};
  if (place_ == nullptr) {
    // Callbacks are registered once; a RECORD after PAUSE writes into the
    // new sub-stream through the same place.
    place_ = std::make_shared<protocols::rtsp::SubStreamPlace>();
    place_->Set(res->SubStream);
    source_ = std::make_unique<protocols::rtsp::SessionSource>(rsession_);
    protocols::rtsp::ToStream(*source_, rsession_->Medias(), *res->Path->SafeConf(), place_, Log());
  } else {
    // The callbacks from the first RECORD still hold this place, so filling it again is enough.
    // Calling ToStream a second time would register them twice.
    place_->Set(res->SubStream);
  }
  sub_stream_ = res->SubStream;
  path_ = res->Path;
  co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusOK), std::nullopt};
}

// Sets up the demuxer and returns without waiting for the tracks. The media comes from
// SingleMPEGTSMedia, so Formats[0] exists. An OK answer therefore does not mean that the publisher
// was added; a later failure arrives through OnError.
rivelka::ServerAnswer Session::StartDemuxer(const std::shared_ptr<rivelka::description::Media>& media,
                                            defs::PathAccessRequest access) {
  Log()->Log(logger::Level::Info, "MPEG-TS demux mode enabled, starting demuxer...");
  source_ = std::make_unique<protocols::rtsp::SessionSource>(rsession_);
  auto d = std::make_unique<protocols::rtsp::MPEGTSDemuxer>();
  // The demuxer holds a plain pointer to the source, so source_ must stay in place for as long as
  // the demuxer runs.
  d->Source = source_.get();
  d->Log = Log();
  d->Media = media;
  d->Format = media->Formats[0];
  if (Dumpers* dumpers = TheDumpers()) d->DecodeErrors = &dumpers->decode_errors;
  // Runs on the demuxer's task, a thread of its own, which may wait for the
  // path manager.
  d->OnTracks =
      [this, access = std::move(access), conf = path_conf_](
          std::shared_ptr<rivelka::description::Session> desc) -> common::Result<std::shared_ptr<stream::SubStream>> {
    // access is copied, not moved, since the captures of this lambda are const.
    defs::PathAddPublisherReq req{.Author = static_cast<defs::Publisher*>(this),
                                  .Desc = std::move(desc),
                                  .UseRTPPackets = false,
                                  .ReplaceNTP = true,
                                  .ConfToCompare = conf,
                                  .AccessRequest = access};
    // Blocks this thread until the runtime has finished AddPublisher. On a runtime thread, the
    // wait could hold up the very task it waits for.
    auto res = boost::asio::co_spawn(s_->Runtime->Context(), s_->PathManager->AddPublisher(std::move(req)),
                                     boost::asio::use_future)
                   .get();
    if (!res) return common::Fail(common::Errorf("failed to add publisher: %w", res.error()));
    path_ = res->Path;
    sub_stream_ = res->SubStream;
    return res->SubStream;
  };
  // The library session is held weakly, so the callback neither keeps it alive nor touches it
  // after its end.
  d->OnError = [this, rs = rsession_->weak_from_this()](const common::Error& err) {
    Log()->Log(logger::Level::Error, "demux error: %v", err);
    if (auto s = rs.lock()) s->Close();
  };
  // Stored before Initialize, so that OnClose also closes and awaits a demuxer whose start failed.
  mpegts_demuxer_ = std::move(d);
  if (auto st = mpegts_demuxer_->Initialize(); !st) {
    return rivelka::ServerAnswer{Resp(rivelka::base::StatusInternalServerError), st.error()};
  }
  return rivelka::ServerAnswer{Resp(rivelka::base::StatusOK), std::nullopt};
}

// Suspends a reader or publisher while the session stays open. A paused reader remains attached to
// its path and ends just its hook; a paused publisher is removed and added anew by the next
// OnRecord.
common::Task<rivelka::ServerAnswer> Session::OnPause(rivelka::ServerHandlerOnPauseCtx ctx) {
  (void)ctx;
  if (mpegts_demuxer_ != nullptr) {
    co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusBadRequest),
                                    common::Error("cannot pause in MPEG-TS demux mode")};
  }
  switch (rsession_->State()) {
    case rivelka::ServerSessionStatePlay:
      if (on_unread_) {
        on_unread_();
        on_unread_ = nullptr;
      }
      break;
    case rivelka::ServerSessionStateRecord:
      // Emptied before the publisher is removed, so that packets arriving meanwhile no longer find
      // the old sub-stream.
      if (place_ != nullptr) place_->Set(nullptr);
      if (path_ != nullptr) co_await path_->RemovePublisher(defs::PathRemovePublisherReq{.Author = this});
      sub_stream_.reset();
      break;
    default:
      break;
  }
  co_return rivelka::ServerAnswer{Resp(rivelka::base::StatusOK), std::nullopt};
}

// Releases everything the session holds, in dependent order: hook, demuxer, path, then dumpers. A
// second call returns at once.
common::Task<void> Session::OnClose(common::Error reason) {
  if (closed_) co_return;
  closed_ = true;
  // Taken before the first await, so the role chosen below is the one the session had when closing
  // began.
  const auto state = rsession_->State();
  if (on_unread_) {
    on_unread_();
    on_unread_ = nullptr;
  }
  if (mpegts_demuxer_ != nullptr) {
    // The demuxer's task may be adding the publisher right now: the
    // publisher it adds is removed below, once that task has ended.
    mpegts_demuxer_->Close();
    (void)co_await mpegts_demuxer_->Wait();
  }
  // Tested after the demuxer has ended, because OnTracks sets path_ on the demuxer's thread.
  if (path_ != nullptr) {
    // PrePlay counts as well, since the reader was added at SETUP, before any PLAY.
    if (state == rivelka::ServerSessionStatePrePlay || state == rivelka::ServerSessionStatePlay) {
      co_await path_->RemoveReader(defs::PathRemoveReaderReq{.Author = this});
    } else if (state == rivelka::ServerSessionStateRecord) {
      if (place_ != nullptr) place_->Set(nullptr);
      co_await path_->RemovePublisher(defs::PathRemovePublisherReq{.Author = this});
    }
  }
  path_.reset();
  sub_stream_.reset();
  Dumpers* dumpers = nullptr;
  {
    std::lock_guard lock(dumpers_mutex_);
    // Set under the mutex, so that TheDumpers cannot create and start a new set once the pointer
    // below has been read.
    dumpers_closed_ = true;
    dumpers = dumpers_owned_.get();
  }
  if (dumpers != nullptr) {
    // Stopped outside the lock, which must not be held across an await. The dumpers stay
    // allocated, so pointers handed out earlier remain valid.
    co_await dumpers->packets_lost.AsyncStop();
    co_await dumpers->decode_errors.AsyncStop();
    co_await dumpers->discarded.AsyncStop();
  }
  Log()->Log(logger::Level::Info, "destroyed: %v", reason);
}

// Takes a snapshot for the API. States other than Play and Record, including a session that is set
// up but not yet playing, are shown as "idle".
defs::APIRTSPSession Session::APIItem() const {
  const auto stats = rsession_->Stats();
  defs::APIRTSPSession item;
  item.ID = uuid_;
  item.Created = created_;
  item.RemoteAddr = remote_addr_;
  switch (rsession_->State()) {
    case rivelka::ServerSessionStatePlay:
      item.State = "read";
      break;
    case rivelka::ServerSessionStateRecord:
      item.State = "publish";
      break;
    default:
      item.State = "idle";
  }
  const std::string path = rsession_->Path();
  item.Path = path.empty() ? "" : path.substr(1);
  item.Query = rsession_->Query();
  {
    std::shared_lock lock(mutex_);
    item.User = user_;
    item.UserAgent = user_agent_;
  }
  if (auto tr = rsession_->Transport()) {
    item.Transport = TransportLabel(tr->Protocol);
    item.Profile = tr->Profile == rivelka::headers::TransportProfileAVP    ? "AVP"
                   : tr->Profile == rivelka::headers::TransportProfileSAVP ? "SAVP"
                                                                          : "unknown";
  }
  for (const auto& rc : rsession_->Conns()) {
    // A connection that the server has no entry for is left out of the list.
    if (auto c = s_->ConnByRConnUnsafe(rc.get())) item.Conns.push_back(c->UUID());
  }
  item.CopyMatching(stats);
  // Loads the pointer directly instead of calling TheDumpers, so that a status query does not
  // create the dumpers. Without them the count is 0.
  const Dumpers* dumpers = dumpers_.load(std::memory_order_acquire);
  item.OutboundRTPPacketsDiscarded = dumpers != nullptr ? dumpers->discarded.Get() : 0;
  return item;
}

}  // namespace velm::servers::rtsp
