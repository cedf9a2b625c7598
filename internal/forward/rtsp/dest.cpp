/*
 * Publishes a stream to an RTSP server. Run starts the client and closes it again; in between,
 * publish announces the description, sets up each media, starts recording and lets the callbacks
 * of a reader write the RTP packets until the client or the reader ends. A stop during the
 * requests leaves publish as an exception that Run catches, while a stop during the final wait is
 * handled in publish itself, which has a reader and a counter to shut down first.
 */
#include "internal/forward/rtsp/dest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/asio.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/protocols/rtsp/client_info.hpp"
#include "internal/protocols/rtsp/rtsp.hpp"
#include "internal/staticsources/rtmp/source.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/base/url.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/conn/socket_conn.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/liberrors/liberrors.hpp"

namespace velm::forward::rtsp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

defs::ForwardDestInfo Dest::Info() const {
  std::shared_lock lock(mutex_);
  if (!client_) return {};
  const rivelka::ClientStats st = client_->Stats();
  defs::APIForwardDestTypeSpecificRTSP r;
  // Without a connection the address simply stays empty.
  if (auto nc = client_->NetConn()) r.RemoteAddr = protocols::rtsp::HostPort(nc->RemoteAddr());
  r.Transport = protocols::rtsp::TransportLabel(client_->Transport()).value_or("unknown");
  // Has to come before the return, which takes OutboundBytes from r.
  r.CopyMatching(st.Session);
  return {r.OutboundBytes, r};
}

common::Task<common::Error> Dest::Run() {
  auto u = rivelka::base::ParseURL(URL);
  if (!u) co_return u.error();

  auto client = std::make_shared<rivelka::Client>();
  client->Runtime = Runtime;
  client->Scheme = u->Scheme;
  client->Host = u->Host;
  client->ReadTimeout = ReadTimeout;
  client->WriteTimeout = WriteTimeout;
  client->TLSConfig = staticsources::rtmp::PinnedTLS(DestFingerprint, std::make_shared<std::string>());
  // The callbacks capture this pointer by value and not the Dest, so the logger must outlive the
  // client.
  logger::Writer* parent = Parent;
  client->OnRequest = [parent](const rivelka::base::Request& req) {
    // Checked first so that the message is not put into its log form when nobody reads it.
    if (parent->Enabled(logger::Level::Debug)) {
      parent->Log(logger::Level::Debug, "[c->s] %v", protocols::rtsp::RequestForLog(req));
    }
  };
  client->OnResponse = [parent](const rivelka::base::Response& res) {
    // The redacted form: a SETUP answer may carry the server's SRTP key.
    if (parent->Enabled(logger::Level::Debug)) {
      parent->Log(logger::Level::Debug, "[s->c] %v", protocols::rtsp::ResponseForLog(res));
    }
  };
  client->OnTransportSwitch = [parent](const common::Error& why) {
    parent->Log(logger::Level::Warn, "%v", why.Message());
  };
  if (auto st = client->Start(); !st) co_return st.error();

  common::Error err("terminated");
  try {
    err = co_await publish(client);
  } catch (const boost::system::system_error&) {
    // Stopped while a request was waiting for its answer.
  } catch (const asio::multiple_exceptions&) {
    // The same, seen by both waits of the request.
  }
  // After a stop the next co_await would throw, and the client would not be closed.
  co_await asio::this_coro::reset_cancellation_state();
  co_await client->AsyncClose();
  co_return err;
}

common::Task<common::Error> Dest::publish(std::shared_ptr<rivelka::Client> client) {
  // Announced once per run; later changes of the stream's description stay
  // in-band.
  auto desc = Stream->OutDescCopy();
  auto u = rivelka::base::ParseURL(URL);
  if (!u) co_return u.error();

  auto announced = co_await client->Announce(*u, desc);
  if (!announced) co_return announced.error();
  // Named first: g++ 12 frees a temporary converted into an awaited call's
  // argument too early.
  const std::optional<rivelka::base::URL> base_url = *u;
  // RTSP needs the medias set up before RECORD, and one refused media ends the run.
  for (const auto& m : desc->Medias) {
    auto r = co_await client->Setup(base_url, m, 0, 0);
    if (!r) co_return r.error();
  }
  auto recorded = co_await client->Record();
  if (!recorded) co_return recorded.error();

  {
    // Set only once recording has begun, so Info shows nothing during the handshake.
    std::unique_lock lock(mutex_);
    client_ = client;
  }

  // Declared before the reader because the callbacks refer to it. Once it is started, the paths
  // below all have to reach AsyncStop.
  counterdumper::Dumper discarded(*Runtime);
  discarded.OnReport = [parent = Parent](uint64_t n) {
    parent->Log(logger::Level::Warn, "write queue is full, discarding %d RTP %s", n, n == 1 ? "packet" : "packets");
  };
  discarded.Start();

  stream::Reader reader;
  reader.Parent = Parent;
  const auto& orig = Stream->OrigDesc->Medias;
  // Medias are paired by position: the callback is registered under the stream's own media, but
  // writes to the copy, which is the one that was set up. If the lists differ in length, the extra
  // entries are left out.
  for (size_t i = 0; i < orig.size() && i < desc->Medias.size(); ++i) {
    for (const auto& forma : orig[i]->Formats) {
      reader.OnData(orig[i], forma,
                    [c = client.get(), media = desc->Medias[i], &discarded](const unit::Unit& unit) -> common::Status {
                      for (const auto& p : unit.RTPPackets) {
                        // The unit is const, so the write gets a copy of the packet.
                        rivelka::rtp::Packet pkt = p;
                        auto st = c->WritePacketRTPWithNTP(media, pkt, unit.NTP);
                        if (st) continue;
                        // A slow link loses packets, never the destination.
                        if (rivelka::liberrors::Is<rivelka::liberrors::ErrClientWriteQueueFull>(st.error())) {
                          // If the third of five packets meets a full queue, the other two after
                          // it are still tried and the counter grows by one.
                          discarded.Increase();
                          continue;
                        }
                        // Any other error skips the rest of the unit and goes back to the reader.
                        return st;
                      }
                      return common::Ok();
                    });
    }
  }

  common::Error err("terminated");
  if (auto st = Stream->AddReader(reader); !st) {
    // Stored and not returned at once, so that the counter is still stopped and client_ reset.
    err = st.error();
  } else {
    try {
      auto which = co_await (client->AsyncWait() || reader.Error());
      if (which.index() == 0) {
        auto& st = std::get<0>(which);
        // The client ending without an error still ends the run, so it is given one.
        err = st ? common::Error(rivelka::liberrors::ErrClientTerminated{}) : st.error();
      } else {
        err = std::get<1>(std::move(which));
      }
    } catch (const boost::system::system_error&) {
      // Stopped.
    } catch (const asio::multiple_exceptions&) {
      // Stopped.
    }
    co_await asio::this_coro::reset_cancellation_state();
    // Must finish before the counter is stopped and the client released, because the callbacks use
    // both.
    co_await Stream->AsyncRemoveReader(reader);
  }
  co_await discarded.AsyncStop();
  {
    std::unique_lock lock(mutex_);
    // Dropped before Run closes the client, so Info no longer asks a closing client for its
    // figures.
    client_.reset();
  }
  co_return err;
}

void Register(DestFactories& factories) {
  factories["rtsp"] = [](const DestParams& p) {
    auto d = std::make_unique<Dest>();
    d->Stream = p.Stream;
    d->URL = p.Dest;
    d->DestFingerprint = p.DestFingerprint;
    d->ReadTimeout = p.ReadTimeout;
    d->WriteTimeout = p.WriteTimeout;
    d->Parent = p.Parent;
    // There is no fallback here: publish dereferences the runtime, so the parameters must carry
    // one.
    d->Runtime = p.Runtime;
    return d;
  };
}

}  // namespace velm::forward::rtsp
