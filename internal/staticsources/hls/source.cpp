#include "internal/staticsources/hls/source.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/actor.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "hlslib/client/client.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/httpclient/client.hpp"
#include "internal/protocols/hls/client_http.hpp"
#include "internal/protocols/hls/to_stream.hpp"
#include "internal/tls/tls.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::staticsources::hls {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A URL as the logs show it: its password replaced by "xxxxx". A text that
// does not read as a URL is not shown at all, since it could hold one.
std::string ForLog(const std::string& url) {
  auto u = common::ParseURL(url);
  return u ? u->Redacted() : std::string("(invalid URL)");
}

// The path's answer to the offer of the stream, awaited in a task of its
// own: a client that ends while the path is answering must still learn
// whether the path took the stream, so as to give it back.
struct Offer {
  common::Signal done;
  std::optional<common::Error> err;
};

common::Task<void> MakeOffer(Handler* parent, defs::PathSourceStaticSetReadyReq req,
                             std::shared_ptr<protocols::hls::SubStreamHolder> holder, std::shared_ptr<Offer> offer) {
  auto res = co_await parent->SetReady(std::move(req));
  if (res) {
    holder->Set(*res);
  } else {
    offer->err = res.error();
  }
  offer->done.Set();
}

}  // namespace

std::string CapturePrefix(std::string_view url) {
  return std::string(url.starts_with("https") ? "hlss" : "hls") + "_source_conn";
}

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[HLS source] ";
  line += text;
  Parent->LogText(level, line);
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  // Prepared in this order and cleaned up the other way round: the holder
  // of the path's sub-stream, the decode-error reports, the HTTP client.
  auto holder = std::make_shared<protocols::hls::SubStreamHolder>();
  std::shared_ptr<Offer> offer;

  auto dumper = std::make_shared<errordumper::Dumper>(*Runtime);
  dumper->OnReport = [this](uint64_t n, const common::Error& last) { errordumper::LogDecodeErrors(*this, n, last); };
  dumper->Start();

  auto http = std::make_shared<httpclient::Client>();
  http->Timeout = ReadTimeout;
  http->Jar = std::make_shared<httpclient::CookieJar>();
  http->TLSConfig = tls::MakeConfig(params.Conf->SourceFingerprint);
  if (DumpPackets) http->Dial = httpclient::DialCaptured(CapturePrefix(params.ResolvedSource));

  auto client = std::make_shared<sundrel::Client>(*Runtime);
  client->URI = params.ResolvedSource;
  client->HTTPClient = protocols::hls::NewClientHTTP(http);
  client->OnDownloadPrimaryPlaylist = [this](const std::string& u) {
    Log(logger::Level::Debug, "downloading primary playlist %v", ForLog(u));
  };
  client->OnDownloadStreamPlaylist = [this](const std::string& u) {
    Log(logger::Level::Debug, "downloading stream playlist %v", ForLog(u));
  };
  client->OnDownloadSegment = [this](const std::string& u) {
    Log(logger::Level::Debug, "downloading segment %v", ForLog(u));
  };
  client->OnDownloadPart = [this](const std::string& u) {
    Log(logger::Level::Debug, "downloading part %v", ForLog(u));
  };
  client->OnDecodeError = [dumper](const common::Error& err) { dumper->Add(err); };

  // Called once, in the client's task, before anything is delivered.
  sundrel::Client* raw = client.get();
  client->OnTracksAsync = [this, raw, conf = params.Conf, holder,
                           &offer](const std::vector<const sundrel::Track*>& tracks) -> common::Task<common::Status> {
    auto medias = protocols::hls::ToStream(*raw, tracks, *conf, holder);
    if (!medias) co_return common::Fail(medias.error());
    defs::PathSourceStaticSetReadyReq req;
    req.Desc = std::make_shared<rivelka::description::Session>();
    req.Desc->Medias = std::move(*medias);
    req.UseRTPPackets = false;
    req.ReplaceNTP = false;
    auto o = std::make_shared<Offer>();
    offer = o;
    asio::co_spawn(Runtime->MakeStrand(), MakeOffer(Parent, std::move(req), holder, o), [o](std::exception_ptr e) {
      common::actordetail::ReportTaskFailure(e);
      o->done.Set();
    });
    co_await o->done.Wait();
    if (o->err) co_return common::Fail(*o->err);
    co_return common::Ok();
  };

  common::Error result(common::ErrTerminated);
  if (auto st = client->Start(); !st) {
    result = st.error();
  } else {
    // New settings of the path change nothing in a running source.
    auto ignore_reloads = [reload = params.ReloadConf]() -> common::Task<void> {
      while (reload != nullptr && co_await reload->Receive()) {
      }
      common::Signal never;
      co_await never.Wait();
    };
    try {
      auto which = co_await (client->Wait() || ignore_reloads());
      if (which.index() == 0) result = std::get<0>(std::move(which)).error();
    } catch (const std::exception&) {
      // Stopped (both waits end with operation_aborted, which the
      // operator gives as multiple_exceptions): a normal end.
    }
    co_await asio::this_coro::reset_cancellation_state();
    co_await client->AsyncClose();
  }

  http->CloseIdleConnections();
  co_await dumper->AsyncStop();
  if (offer) co_await offer->done.Wait();
  if (holder->Get() != nullptr) co_await Parent->SetNotReady();
  co_return result;
}

void Register(SourceFactories& factories, common::Runtime& runtime) {
  factories[Kind::HLS] = [&runtime](const SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    auto s = std::make_unique<Source>();
    s->DumpPackets = p.DumpPackets;
    s->ReadTimeout = p.ReadTimeout;
    s->Parent = p.Parent;
    s->Runtime = &runtime;
    return s;
  };
}

}  // namespace velm::staticsources::hls
