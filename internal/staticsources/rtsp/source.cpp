#include "internal/staticsources/rtsp/source.hpp"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "internal/conf/duration.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/protocols/rtsp/capture.hpp"
#include "internal/protocols/rtsp/client_info.hpp"
#include "internal/protocols/rtsp/mpegts_demuxer.hpp"
#include "internal/protocols/rtsp/rtsp.hpp"
#include "internal/staticsources/rtmp/source.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/conn/socket_conn.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/liberrors/liberrors.hpp"

namespace velm::staticsources::rtsp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The client as the packet source of the conversion into units.
class ClientPackets final : public protocols::rtsp::PacketSource {
 public:
  explicit ClientPackets(rivelka::Client* c) : c_(c) {}
  void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>& media,
                   const std::shared_ptr<rivelka::format::Format>& format, OnPacketRTPFunc cb) override {
    c_->OnPacketRTP(media, format, std::move(cb));
  }
  std::optional<std::chrono::system_clock::time_point> PacketNTP(
      const std::shared_ptr<rivelka::description::Media>& media, const rivelka::rtp::Packet& pkt) override {
    return c_->PacketNTP(media, pkt);
  }
  std::optional<int64_t> PacketPTS(const std::shared_ptr<rivelka::description::Media>& media,
                                   const rivelka::rtp::Packet& pkt) override {
    return c_->PacketPTS(media, pkt);
  }

 private:
  rivelka::Client* c_;
};

// New settings of the path change nothing in a running source.
common::Task<void> IgnoreReloads(std::shared_ptr<defs::ReloadConfChannel> reload) {
  if (reload != nullptr) {
    while (co_await reload->Receive()) {
    }
  }
  common::Signal never;
  co_await never.Wait();
}

}  // namespace

common::Result<Target> TargetOf(std::string_view source) {
  auto u = common::ParseURL(source);
  if (!u) return common::Fail(u.error());
  Target t;
  const std::string& scheme = u->Scheme;
  t.Scheme = (scheme == "rtsp" || scheme == "rtsp+http" || scheme == "rtsp+ws") ? "rtsp" : "rtsps";
  if (scheme == "rtsp+ws" || scheme == "rtsps+ws") {
    t.Tunnel = rivelka::TunnelWebSocket;
  } else if (scheme == "rtsp+http" || scheme == "rtsps+http") {
    t.Tunnel = rivelka::TunnelHTTP;
  }
  u->Scheme = t.Scheme;
  auto rewritten = rivelka::base::ParseURL(u->String());
  if (!rewritten) return common::Fail(rewritten.error());
  t.URL = std::move(*rewritten);
  return t;
}

common::Result<std::optional<rivelka::headers::Range>> CreateRangeHeader(const conf::Path& c) {
  namespace headers = rivelka::headers;
  const std::string& type = c.RTSPRangeType.String();
  const std::string& start = c.RTSPRangeStart;
  auto duration = [&]() -> common::Result<std::chrono::nanoseconds> {
    // The configuration reads an empty text as zero; a start must be written.
    if (start.empty()) return common::Fail(common::Error("invalid rtspRangeStart: the start is empty"));
    auto d = conf::Duration::Parse(start);
    if (!d) return common::Fail(d.error());
    return d->Nanoseconds();
  };
  if (type == "npt") {
    auto d = duration();
    if (!d) return common::Fail(d.error());
    return std::optional<headers::Range>(headers::Range{headers::RangeNPT{*d, std::nullopt}, std::nullopt});
  }
  if (type == "clock") {
    auto t = headers::ParseCompactUTC(start);
    if (!t) return common::Fail(t.error());
    return std::optional<headers::Range>(headers::Range{headers::RangeUTC{*t, std::nullopt}, std::nullopt});
  }
  if (type == "smpte") {
    auto d = duration();
    if (!d) return common::Fail(d.error());
    headers::RangeSMPTE r;
    r.Start.Time = *d;
    return std::optional<headers::Range>(headers::Range{r, std::nullopt});
  }
  return std::optional<headers::Range>();
}

common::Result<std::array<uint16_t, 2>> UDPSourcePortRange(const conf::Path& c) {
  const auto& r = c.RTSPUDPSourcePortRange;
  if (r.size() != 2 || r[0] > 65535 || r[1] > 65535) {
    return common::Fail(common::Error("rtspUDPSourcePortRange must hold two port numbers"));
  }
  return std::array<uint16_t, 2>{static_cast<uint16_t>(r[0]), static_cast<uint16_t>(r[1])};
}

struct Source::Pull {
  std::shared_ptr<const conf::Path> conf;
  std::shared_ptr<rivelka::Client> client;
  common::URL url;
  std::shared_ptr<protocols::rtsp::SubStreamPlace> place = std::make_shared<protocols::rtsp::SubStreamPlace>();
  std::unique_ptr<protocols::rtsp::PacketSource> packets;
  std::unique_ptr<counterdumper::Dumper> lost;
  std::unique_ptr<errordumper::Dumper> decode_errors;
  // SetReady succeeded: the run reports the end with SetNotReady. Set by
  // the demuxer's task in MPEG-TS demux mode.
  std::atomic<bool> ready = false;
  // Set by `attach` when the pull ends otherwise than with the client.
  std::function<common::Task<common::Error>()> wait;
  // In MPEG-TS demux mode; after the counters, which it reports to.
  std::unique_ptr<protocols::rtsp::MPEGTSDemuxer> demuxer;
};

void Source::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, "[RTSP source] " + std::string(text));
}

defs::StaticSourceInfo Source::Info() const {
  std::shared_lock lock(mutex_);
  if (!client_) return {};
  const rivelka::ClientStats st = client_->Stats();
  defs::APIStaticSourceTypeSpecificRTSP r;
  if (auto nc = client_->NetConn()) r.RemoteAddr = protocols::rtsp::HostPort(nc->RemoteAddr());
  r.Transport = protocols::rtsp::TransportLabel(client_->Transport()).value_or("");
  r.CopyMatching(st.Session);
  return {r};
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  Log(logger::Level::Debug, "connecting");
  common::Clock& clock = Clock != nullptr ? *Clock : common::SteadyClock();

  auto p = std::make_shared<Pull>();
  p->conf = params.Conf;
  p->lost = std::make_unique<counterdumper::Dumper>(*Runtime, clock);
  p->lost->OnReport = [this](uint64_t n) {
    Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets");
  };
  p->lost->Start();
  p->decode_errors = std::make_unique<errordumper::Dumper>(*Runtime, clock);
  p->decode_errors->OnReport = [this](uint64_t n, const common::Error& last) {
    errordumper::LogDecodeErrors(*this, n, last);
  };
  p->decode_errors->Start();
  auto stop_reports = [p]() -> common::Task<void> {
    co_await p->lost->AsyncStop();
    co_await p->decode_errors->AsyncStop();
  };

  auto target = TargetOf(params.ResolvedSource);
  auto ports = UDPSourcePortRange(*p->conf);
  if (!target || !ports) {
    co_await stop_reports();
    co_return !target ? target.error() : ports.error();
  }
  p->url = target->URL;

  const conf::Path& c = *p->conf;
  auto client = std::make_shared<rivelka::Client>();
  client->Runtime = Runtime;
  client->Scheme = target->URL.Scheme;
  client->Host = target->URL.Host;
  client->Tunnel = target->Tunnel;
  if (c.RTSPTransport.Protocol) client->Protocol = static_cast<rivelka::Protocol>(*c.RTSPTransport.Protocol);
  client->ReadTimeout = ReadTimeout;
  client->WriteTimeout = WriteTimeout;
  client->WriteQueueSize = WriteQueueSize;
  client->UDPReadBufferSize = static_cast<int>(c.RTSPUDPReadBufferSize.value_or(UDPReadBufferSize));
  client->AnyPortEnable = c.RTSPAnyPort;
  client->UDPSourcePortRange = *ports;
  auto mismatch = std::make_shared<std::string>();
  client->TLSConfig = staticsources::rtmp::PinnedTLS(c.SourceFingerprint, mismatch);
  if (DumpPackets) {
    // The connection (beneath TLS, with its secrets) and every UDP socket.
    const std::string& scheme = target->URL.Scheme;
    protocols::rtsp::DialCaptured(*client, Runtime->Context().get_executor(), scheme + "_source_conn",
                                  scheme + "_source_packet_conn");
  }
  client->OnRequest = [this, scale = c.RTSPScale](rivelka::base::Request& req) {
    if (!scale.empty() && req.Method == rivelka::base::Play) req.Header["Scale"] = rivelka::base::HeaderValue{scale};
    if (Enabled(logger::Level::Debug)) Log(logger::Level::Debug, "[c->s] %s", protocols::rtsp::RequestForLog(req));
  };
  client->OnResponse = [this](const rivelka::base::Response& res) {
    // The redacted form: answers may carry SRTP keys.
    if (Enabled(logger::Level::Debug)) Log(logger::Level::Debug, "[s->c] %s", protocols::rtsp::ResponseForLog(res));
  };
  client->OnTransportSwitch = [this](const common::Error& why) { Log(logger::Level::Warn, "%s", why.Message()); };
  client->OnPacketsLost = [lost = p->lost.get()](uint64_t n) { lost->Add(n); };
  client->OnDecodeError = [errs = p->decode_errors.get()](const common::Error& err) { errs->Add(err); };
  if (auto st = client->Start(); !st) {
    co_await stop_reports();
    co_return st.error();
  }
  p->client = client;
  {
    std::unique_lock lock(mutex_);
    client_ = client;
  }

  common::Error err("terminated");
  try {
    auto which = co_await (pull(p) || IgnoreReloads(params.ReloadConf));
    if (which.index() == 0) err = std::get<0>(std::move(which));
  } catch (const boost::system::system_error&) {
    // Stopped while a request waited for its answer.
  } catch (const asio::multiple_exceptions&) {
    // The same, seen by more than one wait.
  }
  co_await asio::this_coro::reset_cancellation_state();
  p->place->Set(nullptr);
  co_await client->AsyncClose();
  {
    std::unique_lock lock(mutex_);
    client_.reset();
  }
  if (p->demuxer != nullptr) {
    // Its task may still be making the path ready: wait for it.
    p->demuxer->Close();
    (void)co_await p->demuxer->Wait();
  }
  if (p->ready) co_await Parent->SetNotReady();
  co_await stop_reports();
  p->client.reset();
  // A handshake refused for its fingerprint says why.
  if (!mismatch->empty()) co_return common::Error(*mismatch);
  co_return err;
}

common::Task<common::Error> Source::pull(std::shared_ptr<Pull> p) {
  rivelka::Client& client = *p->client;
  auto described = co_await client.Describe(p->url);
  if (!described) co_return described.error();
  const auto& session = described->Session;

  const std::optional<rivelka::base::URL> base_url = session->BaseURL;
  std::vector<std::shared_ptr<rivelka::description::Media>> medias;
  for (const auto& m : session->Medias) {
    if (m->IsBackChannel) continue;
    auto r = co_await client.Setup(base_url, m, 0, 0);
    if (!r) co_return r.error();
    medias.push_back(m);
  }
  if (medias.empty()) co_return common::Error("no medias have been setupped");

  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Title = session->Title;
  desc->Medias = std::move(medias);
  if (auto st = co_await attach(p, desc); !st) co_return st.error();

  auto range = CreateRangeHeader(*p->conf);
  if (!range) co_return range.error();
  const std::optional<rivelka::headers::Range> play_range = *range;
  auto played = co_await client.Play(play_range);
  if (!played) co_return played.error();

  if (p->wait) co_return co_await p->wait();
  auto st = co_await client.AsyncWait();
  if (!st) co_return st.error();
  co_return common::Error(rivelka::liberrors::ErrClientTerminated{});
}

namespace {

// One medium with one format, of MPEG-TS.
bool SingleMPEGTS(const rivelka::description::Session& desc) {
  return desc.Medias.size() == 1 && desc.Medias[0]->Formats.size() == 1 &&
         desc.Medias[0]->Formats[0]->Kind() == rivelka::format::Kind::MPEGTS;
}

}  // namespace

common::Task<common::Status> Source::attach(std::shared_ptr<Pull> p,
                                            std::shared_ptr<rivelka::description::Session> desc) {
  if (p->conf->RTSPDemuxMpegts && SingleMPEGTS(*desc)) co_return attachDemuxer(std::move(p), std::move(desc));
  // Each received packet becomes a unit of the medium and format it came
  // with; the stream stamps the units with its own absolute times unless
  // "useAbsoluteTimestamp" asks for the server's.
  p->packets = std::make_unique<ClientPackets>(p->client.get());
  protocols::rtsp::ToStream(*p->packets, desc->Medias, *p->conf, p->place, this);

  defs::PathSourceStaticSetReadyReq req;
  req.Desc = desc;
  req.UseRTPPackets = true;
  req.ReplaceNTP = !p->conf->UseAbsoluteTimestamp;
  auto sub = co_await Parent->SetReady(std::move(req));
  if (!sub) co_return common::Fail(sub.error());
  p->ready = true;
  // The path keeps the sub-stream until SetNotReady; the place is emptied
  // before that.
  p->place->Set(std::shared_ptr<stream::SubStream>(*sub, [](stream::SubStream*) {}));
  co_return common::Ok();
}

common::Status Source::attachDemuxer(std::shared_ptr<Pull> p, std::shared_ptr<rivelka::description::Session> desc) {
  Log(logger::Level::Info, "MPEG-TS demux mode enabled");
  p->packets = std::make_unique<ClientPackets>(p->client.get());
  auto d = std::make_unique<protocols::rtsp::MPEGTSDemuxer>();
  d->Source = p->packets.get();
  d->Log = this;
  d->Media = desc->Medias[0];
  d->Format = desc->Medias[0]->Formats[0];
  d->DecodeErrors = p->decode_errors.get();
  // The path becomes ready only once the tracks are known. Runs on the
  // demuxer's task, a thread of its own, which may wait for the handler.
  d->OnTracks =
      [this, pull = p.get()](
          std::shared_ptr<rivelka::description::Session> tracks) -> common::Result<std::shared_ptr<stream::SubStream>> {
    defs::PathSourceStaticSetReadyReq req;
    req.Desc = std::move(tracks);
    req.UseRTPPackets = false;
    req.ReplaceNTP = true;
    auto sub = asio::co_spawn(Runtime->Context(), Parent->SetReady(std::move(req)), asio::use_future).get();
    if (!sub) return common::Fail(sub.error());
    pull->ready = true;
    // The path keeps the sub-stream until SetNotReady, which comes after
    // the demuxer's end.
    return std::shared_ptr<stream::SubStream>(*sub, [](stream::SubStream*) {});
  };
  if (auto st = d->Initialize(); !st) return st;
  p->demuxer = std::move(d);
  // The pull ends with the demuxer (its error, such as a transport stream
  // without a track the path can carry) or with the client, whose end
  // leaves the demuxer nothing to read: the demuxer is closed then.
  p->wait = [pull = p.get()]() -> common::Task<common::Error> {
    auto which = co_await (pull->demuxer->Wait() || pull->client->AsyncWait());
    common::Status st = which.index() == 0 ? std::get<0>(std::move(which)) : std::get<1>(std::move(which));
    if (!st) co_return st.error();
    co_return common::Error(rivelka::liberrors::ErrClientTerminated{});
  };
  return common::Ok();
}

void Register(SourceFactories& factories, common::Runtime& runtime) {
  factories[Kind::RTSP] = [&runtime](const SourceParams& p) {
    auto s = std::make_unique<Source>();
    s->DumpPackets = p.DumpPackets;
    s->ReadTimeout = p.ReadTimeout;
    s->WriteTimeout = p.WriteTimeout;
    s->WriteQueueSize = p.WriteQueueSize;
    s->UDPReadBufferSize = p.UDPReadBufferSize;
    s->Parent = p.Parent;
    s->Runtime = &runtime;
    return s;
  };
}

}  // namespace velm::staticsources::rtsp
