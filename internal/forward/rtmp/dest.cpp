/*
 * Pushes a stream to an RTMP server in two stages. Run connects within the write time-out and
 * shares the client with Info through the mutex; forward builds the writer, attaches the reader
 * and waits until either of them ends. The order matters: FromStream puts its callbacks on the
 * reader before the stream gets it, and at the end the reader is detached before the client is
 * closed and the writer awaited.
 */
#include "internal/forward/rtmp/dest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/asio.hpp"
#include "common/sync.hpp"
#include "internal/protocols/rtmp/conn_stream.hpp"
#include "internal/protocols/rtmp/from_stream.hpp"
#include "internal/staticsources/rtmp/source.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/stream.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::forward::rtmp {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

marvoth::amf0::StrictArray FourCCList(const rivelka::description::Session& desc) {
  bool enhanced = false;
  int video = 0;
  int audio = 0;
  for (const auto& media : desc.Medias) {
    for (const auto& format : media->Formats) {
      const std::string_view codec = format->Codec();
      // These codecs settle the result alone and are not counted; the counters matter only for the
      // remaining ones.
      if (codec == "H265" || codec == "AC-3" || codec == "AV1" || codec == "Opus" || codec == "VP9" ||
          codec == "Generic") {
        enhanced = true;
      } else if (media->Type == rivelka::description::MediaTypeVideo) {
        ++video;
      } else if (media->Type == rivelka::description::MediaTypeAudio) {
        ++audio;
      }
    }
  }
  // Formats are counted, not medias: one video media with two H264 formats gives video = 2 and so
  // the full list, while one H264 and one AAC give the empty one.
  if (!enhanced && video <= 1 && audio <= 1) return {};
  return {"av01", "vp09", "hvc1", "avc1", "Opus", "fLaC", "ac-3", "mp4a", ".mp3"};
}

defs::ForwardDestInfo Dest::Info() const {
  std::shared_lock lock(mutex_);
  // client_ alone tells whether a connection is up: Run resets it but leaves remote_ with its old
  // value, so remote_ is read only after this check.
  if (!client_) return {};
  defs::APIForwardDestTypeSpecificRTMP r;
  r.RemoteAddr = remote_;
  r.InboundBytes = client_->BytesReceived();
  r.OutboundBytes = client_->BytesSent();
  return {r.OutboundBytes, r};
}

namespace {

// Host and port to show for the URL. The default port is added when the URL has none, and a host
// name with colons gets its brackets back: "::1" becomes "[::1]:1935" for rtmp and "[::1]:443" for
// rtmps.
std::string Address(const common::URL& u) {
  if (!u.Port().empty()) return u.Host;
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + (u.Scheme == "rtmps" ? ":443" : ":1935");
}

}  // namespace

common::Task<common::Error> Dest::Run() {
  auto u = common::ParseURL(URL);
  if (!u) co_return u.error();

  auto client = std::make_shared<marvoth::Client>();
  client->URL = *u;
  client->Publish = true;
  // Shared between the TLS configuration and the connecting step, so the string lives as long as
  // either holds it.
  auto mismatch = std::make_shared<std::string>();
  client->TLSConfig = staticsources::rtmp::PinnedTLS(DestFingerprint, mismatch);
  if (DumpPackets) protocols::rtmp::DialCaptured(*client, protocols::rtmp::CapturePrefix(u->Scheme, "dest"));

  if (auto st = co_await staticsources::rtmp::InitializeWithin(client, WriteTimeout, mismatch); !st) {
    co_return st.error();
  }

  {
    // Set only after the set-up has succeeded, so Info stays empty while connecting.
    std::unique_lock lock(mutex_);
    client_ = client;
    remote_ = Address(*u);
  }
  // forward turns a stop during its waits into an error value, and nothing is awaited after it, so
  // Close and the reset below need no cancellation handling.
  common::Error err = co_await forward(client);
  client->Close();
  {
    std::unique_lock lock(mutex_);
    client_.reset();
  }
  co_return err;
}

common::Task<common::Error> Dest::forward(const std::shared_ptr<marvoth::Client>& client_ptr) {
  marvoth::Client& client = *client_ptr;
  stream::Reader reader;
  reader.Parent = Parent;
  // One copy serves both the codec list and the writer, so the two cannot disagree if the stream's
  // description changes.
  auto desc = Stream->OutDescCopy();
  auto fourccs = FourCCList(*desc);

  std::shared_ptr<marvoth::Writer> writer;
  try {
    auto w = co_await FromStream(Stream, desc, reader, client_ptr, WriteTimeout, std::move(fourccs));
    if (!w) co_return common::Error("initialize RTMP destination writer", w.error());
    writer = std::move(*w);
  } catch (const boost::system::system_error&) {
    co_return common::Error("terminated");
  } catch (const boost::asio::multiple_exceptions&) {
    co_return common::Error("terminated");
  }

  if (auto st = Stream->AddReader(reader); !st) {
    client.Close();
    // Without the reset, a stop that arrived meanwhile would make the wait for the writer throw
    // and hide the error of AddReader.
    co_await asio::this_coro::reset_cancellation_state();
    (void)co_await writer->Wait();
    co_return st.error();
  }
  common::Error err("terminated");
  try {
    // The first wait to finish cancels the other. Index 0 is the writer, whose end without an
    // error is still reported as "terminated", since the run is over either way.
    auto which = co_await (writer->Wait() || reader.Error());
    if (which.index() == 0) {
      auto& st = std::get<0>(which);
      err = st ? common::Error("terminated") : st.error();
    } else {
      err = std::get<1>(std::move(which));
    }
  } catch (const boost::system::system_error&) {
    // Stopped.
  } catch (const boost::asio::multiple_exceptions&) {
    // Stopped: both waits were cancelled, each with its error.
  }
  co_await asio::this_coro::reset_cancellation_state();
  // The reader is a local of this coroutine, so the stream must have let go of it before the frame
  // ends.
  co_await Stream->AsyncRemoveReader(reader);
  // The writer's reading task ends with the connection.
  client.Close();
  (void)co_await writer->Wait();
  co_return err;
}

void Register(DestFactories& factories, FromStreamFunc from_stream) {
  factories["rtmp"] = [from_stream = std::move(from_stream)](const DestParams& p) {
    auto d = std::make_unique<Dest>();
    d->Stream = p.Stream;
    d->URL = p.Dest;
    d->DestFingerprint = p.DestFingerprint;
    d->WriteTimeout = p.WriteTimeout;
    d->DumpPackets = p.DumpPackets;
    d->Parent = p.Parent;
    // An empty function, which is also what a nullptr argument becomes, selects the default
    // conversion.
    d->FromStream = from_stream ? from_stream : DefaultFromStream();
    return d;
  };
}

namespace {

// The reader is the one argument taken by reference: it stays in the frame of forward, which
// awaits this coroutine.
common::Task<common::Result<std::shared_ptr<marvoth::Writer>>> FromStreamOf(
    std::shared_ptr<stream::Stream> stream, std::shared_ptr<rivelka::description::Session> desc,
    stream::Reader& reader, std::shared_ptr<marvoth::Client> client, std::chrono::nanoseconds write_timeout,
    marvoth::amf0::StrictArray fourccs) {
  protocols::rtmp::FromStreamParams p;
  p.OrigDesc = stream->OrigDesc;
  p.OutDesc = std::move(desc);
  p.Reader = &reader;
  // A bare pointer; the shared ownership in KeepAlive is what keeps the client from being
  // destroyed under it.
  p.Conn = client.get();
  p.KeepAlive = client;
  // (The library's own TLS stream has no deadlines; a captured RTMPS
  // connection has.)
  auto* conn = client->NetConn();
  p.SetWriteDeadline = [conn](std::chrono::steady_clock::time_point t) { conn->SetWriteDeadline(t); };
  p.WriteTimeout = write_timeout;
  p.FourCCs = std::move(fourccs);
  co_return co_await protocols::rtmp::FromStream(std::move(p));
}

}  // namespace

FromStreamFunc DefaultFromStream() { return &FromStreamOf; }

}  // namespace velm::forward::rtmp
