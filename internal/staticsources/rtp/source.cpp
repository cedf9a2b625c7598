#include "internal/staticsources/rtp/source.hpp"

#include <array>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/protocols/udp/listener.hpp"
#include "internal/protocols/unix/listener.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "rtsplib/sdp/session_description.hpp"

namespace velm::staticsources::rtp {
namespace {

namespace desc = rivelka::description;

// The socket of a run, whichever kind: read on the reading thread, closed
// from the run's task.
struct Input {
  std::unique_ptr<common::Reader> reader;
  std::function<void(std::optional<common::SteadyTime>)> set_read_deadline;
  std::function<void()> close;
};

template <typename L>
Input InputOf(std::unique_ptr<L> l) {
  Input in;
  auto* raw = l.get();
  in.set_read_deadline = [raw](std::optional<common::SteadyTime> at) { raw->SetReadDeadline(at); };
  in.close = [raw] { (void)raw->Close(); };
  in.reader = std::move(l);
  return in;
}

// With `dump_packets`, the UDP socket's datagrams are captured; a Unix
// socket is read without a capture.
common::Result<Input> OpenInput(const common::URL& u, const conf::Path& path_conf, uint64_t udp_read_buffer_size,
                                bool dump_packets) {
  if (u.Scheme == "unix+rtp") {
    auto l = std::make_unique<protocols::unix::Listener>();
    // unix+rtp:///run/feed.sock and unix+rtp://feed.sock both name a file.
    l->Path = u.Path.empty() ? u.Host : u.Path;
    if (auto st = l->Initialize(); !st) return common::Fail(st.error());
    return InputOf(std::move(l));
  }
  const auto params = protocols::udp::URLToParams(u);
  auto l = std::make_unique<protocols::udp::Listener>();
  l->Address = params.Address;
  l->Source = params.Source;
  l->IntfName = params.IntfName;
  l->UDPReadBufferSize = static_cast<int>(path_conf.RTPUDPReadBufferSize.value_or(udp_read_buffer_size));
  if (dump_packets) l->CapturePrefix = "rtp_source_packet_conn";
  if (auto st = l->Initialize(); !st) return common::Fail(st.error());
  return InputOf(std::move(l));
}

// The reading thread: one packet per read until a read fails.
common::Status ReadPackets(Source& s, SourceParent& parent, Input& in, std::shared_ptr<desc::Session> session,
                           common::Runtime& runtime, common::Clock& clock,
                           std::chrono::steady_clock::duration read_timeout) {
  counterdumper::Dumper lost(runtime, clock);
  lost.OnReport = [&s](uint64_t n) { s.Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets"); };
  lost.Start();
  errordumper::Dumper decode_errors(runtime, clock);
  decode_errors.OnReport = [&s](uint64_t n, const common::Error& last) { errordumper::LogDecodeErrors(s, n, last); };
  decode_errors.Start();
  PacketHandler handler(session);

  bool ready = false;
  stream::SubStream* sub = nullptr;
  common::Status result = common::Ok();
  // Room for the largest datagram, so that a long one is seen whole (and
  // refused) rather than cut into pieces that could read as packets.
  std::vector<uint8_t> buf(65536);
  while (true) {
    in.set_read_deadline(std::chrono::steady_clock::now() + read_timeout);
    auto n = in.reader->Read(buf);
    if (!n) {
      result = common::Fail(n.error());
      break;
    }
    auto pkt = PacketHandler::Parse(common::ByteView(buf.data(), *n));
    if (!pkt) {
      if (!ready) {
        result = common::Fail(pkt.error());
        break;
      }
      decode_errors.Add(pkt.error());
      continue;
    }

    if (!ready) {
      defs::PathSourceStaticSetReadyReq req;
      req.Desc = session;
      req.UseRTPPackets = true;
      req.ReplaceNTP = true;
      auto res = parent.SetReady(std::move(req));
      if (!res) {
        result = common::Fail(res.error());
        break;
      }
      ready = true;
      sub = res->SubStream;
    }

    auto out = handler.Process(std::move(*pkt), std::chrono::steady_clock::now());
    if (out.Lost != 0) lost.Add(out.Lost);
    if (sub == nullptr) continue;
    for (auto& u : out.Units) sub->WriteUnit(*u.Media, *u.Format, std::move(u.Unit));
  }
  if (ready) parent.SetNotReady();
  lost.Stop();
  decode_errors.Stop();
  return result;
}

}  // namespace

struct PacketHandler::Format {
  std::shared_ptr<desc::Media> media;
  std::shared_ptr<rivelka::format::Format> format;
  // Never initialised: no reordering buffer, so every packet passes at
  // once, forward jumps are counted as lost and late packets pass uncounted.
  rivelka::rtpreceiver::Receiver receiver;
};

PacketHandler::PacketHandler(std::shared_ptr<desc::Session> session)
    : decoder_(std::make_unique<rivelka::rtptime::GlobalDecoder>()) {
  // A later format of the same payload type replaces an earlier one.
  for (const auto& m : session->Medias) {
    for (const auto& f : m->Formats) {
      auto rf = std::make_unique<Format>();
      rf->media = m;
      rf->format = f;
      rf->receiver.ClockRate = f->ClockRate();
      rf->receiver.UnrealiableTransport = true;
      by_type_[f->PayloadType()] = rf.get();
      formats_.push_back(std::move(rf));
    }
  }
  decoder_->Initialize();
}

PacketHandler::~PacketHandler() = default;

common::Result<rivelka::rtp::Packet> PacketHandler::Parse(common::ByteView datagram) {
  if (datagram.size() > MaxPacketSize) {
    return common::Fail(common::Error(common::Sprintf("RTP packet is too big to be read with UDP (%d bytes, at most %d)",
                                                      datagram.size(), MaxPacketSize)));
  }
  rivelka::rtp::Packet pkt;
  if (auto st = pkt.Unmarshal(datagram); !st) return common::Fail(st.error());
  return pkt;
}

PacketHandler::Output PacketHandler::Process(rivelka::rtp::Packet pkt, std::chrono::steady_clock::time_point now) {
  Output out;
  Format* f = by_type_[pkt.PayloadType];
  if (f == nullptr) return out;
  const bool pts_equals_dts = f->format->PTSEqualsDTS(pkt.Payload);
  auto processed = f->receiver.ProcessPacket2(std::move(pkt), now, pts_equals_dts);
  out.Lost = processed.Lost;
  for (auto& p : processed.Packets) {
    auto pts = decoder_->Decode(*f->format, p);
    if (!pts) continue;
    Written u{f->media, f->format, {}};
    u.Unit.PTS = *pts;
    u.Unit.RTPPackets.push_back(std::move(p));
    out.Units.push_back(std::move(u));
  }
  return out;
}

void Source::LogText(logger::Level level, std::string_view text) {
  std::string line = "[RTP source] ";
  line += text;
  Parent->LogText(level, line);
}

common::Task<common::Status> Source::Run(RunParams params) {
  using namespace boost::asio::experimental::awaitable_operators;
  rivelka::sdp::SessionDescription sd;
  const std::string& text = params.Conf->RTPSDP;
  if (auto st = sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !st) {
    co_return st;
  }
  auto session = std::make_shared<desc::Session>();
  if (auto st = session->Unmarshal(sd); !st) co_return st;

  Log(logger::Level::Debug, "connecting");

  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return common::Fail(u.error());
  auto opened = OpenInput(*u, *params.Conf, UDPReadBufferSize, DumpPackets);
  if (!opened) co_return common::Fail(opened.error());
  auto in = std::make_shared<Input>(std::move(*opened));

  // The reading thread fills the result once, then sets `done`. Whatever
  // ends this task, the socket is closed and the thread joined before the
  // frame goes.
  auto done = std::make_shared<common::Signal>();
  auto result = std::make_shared<common::Status>(common::Ok());
  struct Reading {
    std::shared_ptr<Input> in;
    std::thread thread;
    ~Reading() {
      in->close();
      if (thread.joinable()) thread.join();
    }
  } reading{in, std::thread([this, in, done, result, session, rt = Runtime, clock = Clock, timeout = ReadTimeout] {
              *result = ReadPackets(*this, *Parent, *in, session, *rt, *clock, timeout);
              done->Set();
            })};

  auto reload = params.ReloadConf;
  size_t which = 0;
  bool cancelled = false;
  try {
    while (true) {
      if (reload != nullptr) {
        auto w = co_await (params.Context->Wait() || done->Wait() || reload->Receive());
        which = w.index();
        if (which == 2 && !std::get<2>(w)) reload = nullptr;  // no more settings will come
      } else {
        which = (co_await (params.Context->Wait() || done->Wait())).index();
      }
      if (which != 2) break;  // new path settings change nothing here
    }
  } catch (const std::exception&) {
    // The task itself was cancelled: end as a stopped run.
    cancelled = true;
  }
  if (cancelled) co_await boost::asio::this_coro::reset_cancellation_state();
  // The reading thread may still report the end to the path: wait for it
  // without holding a thread of the pool.
  in->close();
  co_await done->Wait();
  if (cancelled || which == 0) co_return common::Fail(ErrTerminated);
  co_return *result;
}

Client::Client(const staticsources::SourceParams& p, common::Runtime& runtime) : parent_(*p.Parent, runtime) {
  source_.DumpPackets = p.DumpPackets;
  source_.ReadTimeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(p.ReadTimeout);
  source_.UDPReadBufferSize = p.UDPReadBufferSize;
  source_.Parent = &parent_;
  source_.Runtime = &runtime;
}

common::Task<common::Error> Client::Run(defs::StaticSourceRunParams params) {
  RunParams rp;
  rp.Context = std::make_shared<common::Signal>();
  rp.ResolvedSource = std::move(params.ResolvedSource);
  rp.Conf = std::move(params.Conf);
  rp.ReloadConf = std::move(params.ReloadConf);
  auto st = co_await source_.Run(std::move(rp));
  if (st) co_return common::Error(ErrTerminated);
  co_return st.error();
}

staticsources::SourceFactory Factory(common::Runtime& runtime) {
  return [&runtime](const staticsources::SourceParams& p) -> std::unique_ptr<staticsources::Source> {
    return std::make_unique<Client>(p, runtime);
  };
}

}  // namespace velm::staticsources::rtp
