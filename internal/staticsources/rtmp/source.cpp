/*
 * Pulls one remote RTMP stream into a path. The factory stored by Register builds a Source, whose
 * Run normalizes the URL, prepares a client and has InitializeWithin connect it under a time
 * limit. Only a connected client is stored under mutex_, where Info picks up its counters. Then
 * read discovers the tracks, asks Parent for a sub-stream and keeps reading until an error or a
 * stop. The way out runs in reverse: the path is told first, then the client is closed and
 * forgotten.
 */
#include "internal/staticsources/rtmp/source.hpp"

#include <openssl/x509.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include "common/asio.hpp"
#include "common/sync.hpp"
#include "internal/protocols/rtmp/conn_stream.hpp"
#include "internal/protocols/rtmp/to_stream.hpp"
#include "internal/tls/tls.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::staticsources::rtmp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

std::string ServerAddress(const common::URL& u) {
  if (!u.Port().empty()) return u.Host;
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + (u.Scheme == "rtmp" ? ":1935" : ":1936");
}

std::shared_ptr<asio::ssl::context> PinnedTLS(const std::string& fingerprint, std::shared_ptr<std::string> mismatch) {
  auto cfg = tls::MakeConfig(fingerprint);
  if (!cfg) return nullptr;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // Only the leaf's fingerprint counts; the chain, names and dates do not.
  ctx->set_verify_callback([want = cfg->Fingerprint, mismatch](bool, asio::ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    // OpenSSL calls this for the certificates of the chain, and depth 0 is the leaf. Returning
    // true for the others overrides whatever the library thought of them.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free once the fingerprint is computed.
    const int len = cert != nullptr ? i2d_X509(cert, &der) : -1;
    if (len <= 0) {
      *mismatch = "the peer sent no certificate";
      return false;
    }
    std::string got = tls::Fingerprint(common::ByteView(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    if (got != want) {
      *mismatch = common::Sprintf("source fingerprint does not match: expected %s, got %s", want, got);
      return false;
    }
    return true;
  });
  return ctx;
}

void Source::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, "[RTMP source] " + std::string(text));
}

defs::StaticSourceInfo Source::Info() const {
  std::shared_lock lock(mutex_);
  // Empty before the set-up has succeeded and again after the run, so remote_ is read only while a
  // client is stored.
  if (!client_) return {};
  defs::APIStaticSourceTypeSpecificRTMP r;
  r.RemoteAddr = remote_;
  r.InboundBytes = client_->BytesReceived();
  r.OutboundBytes = client_->BytesSent();
  return {r};
}

namespace {

// The set-up of a client in a task of its own, so that a stopped run can
// end it through its context and wait for it.
struct Setup {
  common::Signal ctx;
  // Set after result is written, so whoever has seen it may read result.
  common::Signal done;
  common::Status result = common::Ok();
};

}  // namespace

common::Task<common::Status> InitializeWithin(std::shared_ptr<marvoth::Client> client, std::chrono::nanoseconds timeout,
                                              std::shared_ptr<const std::string> mismatch) {
  const auto ex = co_await asio::this_coro::executor;
  auto setup = std::make_shared<Setup>();
  asio::co_spawn(
      ex,
      [client, setup]() -> common::Task<void> {
        setup->result = co_await client->Initialize(setup->ctx);
        setup->done.Set();
      },
      [setup](std::exception_ptr) { setup->done.Set(); });

  bool timed_out = false;
  bool stopped = false;
  try {
    common::Timer timer(ex);
    timer.Reset(timeout);
    // Index 0 means the set-up ended, index 1 that the timer fired first. A stop of the caller
    // surfaces as an exception instead.
    timed_out = (co_await (setup->done.Wait() || timer.Wait())).index() == 1;
  } catch (const boost::system::system_error&) {
    stopped = true;
  } catch (const boost::asio::multiple_exceptions&) {
    stopped = true;
  }
  // The set-up task still runs here, after a time-out or a stop. Its context tells it to give up.
  // The cancellation state is reset before the wait because a cancelled coroutine throws at its
  // next co_await, which would leave the task behind.
  if (!setup->done.IsSet()) {
    setup->ctx.Set();
    co_await asio::this_coro::reset_cancellation_state();
    co_await setup->done.Wait();
  }
  if (stopped) co_return common::Fail(common::Error("terminated"));
  // The time-out stands even if the set-up managed to finish while it was being ended.
  if (timed_out) {
    client->Close();
    co_return common::Fail(marvoth::netconn::ErrTimeout);
  }
  if (!setup->result) {
    // The verify callback's text says more than the general handshake error, so it takes its
    // place.
    if (!mismatch->empty()) co_return common::Fail(common::Error(*mismatch));
    co_return setup->result;
  }
  co_return common::Ok();
}

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams params) {
  Log(logger::Level::Debug, "connecting");
  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return u.error();
  const std::string address = ServerAddress(*u);
  u->Host = address;

  auto client = std::make_shared<marvoth::Client>();
  client->URL = *u;
  client->Publish = false;
  // Written by the verify callback and read by InitializeWithin once the set-up has failed; empty
  // unless the certificate was refused.
  auto mismatch = std::make_shared<std::string>();
  client->TLSConfig = PinnedTLS(params.Conf->SourceFingerprint, mismatch);
  if (DumpPackets) protocols::rtmp::DialCaptured(*client, protocols::rtmp::CapturePrefix(u->Scheme, "source"));

  if (auto st = co_await InitializeWithin(client, ReadTimeout, mismatch); !st) co_return st.error();

  {
    std::unique_lock lock(mutex_);
    client_ = client;
    remote_ = address;
  }

  // New settings of the path change nothing in a running source.
  auto ignore_reloads = [reload = params.ReloadConf]() -> common::Task<void> {
    while (co_await reload->Receive()) {
    }
    // When the reload channel closes, returning would win the race below and end a healthy run, so
    // this side waits until it is cancelled.
    common::Signal never;
    co_await never.Wait();
  };
  common::Error err("terminated");
  try {
    auto which = co_await (read(*client) || ignore_reloads());
    // Any other outcome leaves err at "terminated".
    if (which.index() == 0) err = std::get<0>(std::move(which));
  } catch (const boost::system::system_error&) {
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped.
  }
  client->Close();
  {
    std::unique_lock lock(mutex_);
    client_.reset();
  }
  co_return err;
}

common::Task<common::Error> Source::read(marvoth::Client& client) {
  const auto ex = co_await asio::this_coro::executor;
  common::Timer deadline(ex);
  marvoth::Reader reader;
  reader.Conn = &client;

  // Track discovery (its reads and the answers it writes) within the read
  // time-out.
  deadline.Reset(ReadTimeout);
  {
    auto which = co_await (reader.Initialize() || deadline.Wait());
    if (which.index() == 1) co_return marvoth::netconn::ErrTimeout;
    if (auto& st = std::get<0>(which); !st) co_return st.error();
  }

  stream::SubStream* sub = nullptr;
  // The callbacks registered here keep the address of sub. Both sub and reader live in this
  // coroutine's frame, so they last as long as the read loop that triggers the callbacks.
  auto medias = ToStream(reader, &sub);
  if (!medias) co_return medias.error();

  defs::PathSourceStaticSetReadyReq req;
  req.Desc = std::make_shared<rivelka::description::Session>();
  req.Desc->Medias = std::move(*medias);
  req.UseRTPPackets = false;
  req.ReplaceNTP = true;
  auto ready = co_await Parent->SetReady(std::move(req));
  // A path that refused the stream was never ready, so it gets no SetNotReady.
  if (!ready) co_return ready.error();
  sub = *ready;

  common::Error err("terminated");
  try {
    while (true) {
      // Re-armed for each message, so it limits the silence between two messages and not the
      // length of the run.
      deadline.Reset(ReadTimeout);
      auto which = co_await (reader.Read() || deadline.Wait());
      if (which.index() == 1) {
        err = marvoth::netconn::ErrTimeout;
        break;
      }
      if (auto& st = std::get<0>(which); !st) {
        err = st.error();
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    // Stopped: the path still has to hear that the stream is gone.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped.
  }
  // After a stop the next co_await would throw, and SetNotReady would not be reached.
  co_await asio::this_coro::reset_cancellation_state();
  co_await Parent->SetNotReady();
  co_return err;
}

void Register(SourceFactories& factories, ToStreamFunc to_stream) {
  factories[Kind::RTMP] = [to_stream = std::move(to_stream)](const SourceParams& p) {
    auto s = std::make_unique<Source>();
    s->DumpPackets = p.DumpPackets;
    s->ReadTimeout = p.ReadTimeout;
    s->WriteTimeout = p.WriteTimeout;
    s->Parent = p.Parent;
    // Copied, not moved, because the factory can be called again for another source.
    s->ToStream = to_stream ? to_stream : ToStreamFunc(&protocols::rtmp::ToStream);
    return s;
  };
}

}  // namespace velm::staticsources::rtmp
