/*
 * Feeds a path from bare RTP datagrams. Run first turns the SDP text of the path's configuration
 * into a session, then opens the input and hands ReadPackets to RunReading. For each datagram
 * ReadPackets calls PacketHandler::Parse, then Process, and writes the resulting units to the
 * sub-stream that the parent gave at the first parsed packet. Losses and decode errors go to two
 * dumpers, which turn them into periodic warnings. The session is shared: the parent gets the same
 * one that the handler's formats come from.
 */
#include "internal/staticsources/rtp/source.hpp"

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/staticsources/mpegts/input.hpp"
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
using staticsources::mpegts::Input;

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
    // Set anew for each read, so it limits the silence between datagrams; undecodable ones renew
    // it too. It is measured on the steady clock, whichever clock the reports use.
    in.set_read_deadline(common::SteadyClock().Now() + read_timeout);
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
      // Done before Process, so the packet that makes the path ready is itself delivered.
      auto res = parent.SetReady(std::move(req));
      if (!res) {
        result = common::Fail(res.error());
        break;
      }
      ready = true;
      sub = res->SubStream;
    }

    auto out = handler.Process(std::move(*pkt), common::SteadyClock().Now());
    if (out.Lost != 0) lost.Add(out.Lost);
    // Checked after the losses are added, so they count even with no sub-stream to write to.
    if (sub == nullptr) continue;
    for (auto& u : out.Units) sub->WriteUnit(*u.Media, *u.Format, std::move(u.Unit));
  }
  // The loop is left only by break, so each ending passes here: a path that became ready is told,
  // and both dumpers are stopped.
  if (ready) parent.SetNotReady();
  lost.Stop();
  decode_errors.Stop();
  return result;
}

}  // namespace

// The state kept for one format of the description. The receiver follows sequence numbers, so each
// format needs its own.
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
      // formats_ owns the object while by_type_ holds a plain pointer to it. The pointer stays
      // valid when the vector grows, since only the unique_ptr moves. A replaced format stays
      // owned but gets no more packets.
      formats_.push_back(std::move(rf));
    }
  }
  decoder_->Initialize();
}

// Defined here because Format and GlobalDecoder are incomplete types in the header, and unique_ptr
// needs the full type to delete them.
PacketHandler::~PacketHandler() = default;

common::Result<rivelka::rtp::Packet> PacketHandler::Parse(common::ByteView datagram) {
  // A datagram of 1500 bytes passes and one of 1501 fails. This relies on the caller's buffer
  // being larger than the limit; otherwise a long datagram would arrive already cut to fit.
  if (datagram.size() > MaxPacketSize) {
    return common::Fail(common::Error(common::Sprintf("RTP packet is too big to be read with UDP (%d bytes, at most %d)",
                                                      datagram.size(), MaxPacketSize)));
  }
  rivelka::rtp::Packet pkt;
  if (auto st = pkt.Unmarshal(datagram); !st) return common::Fail(st.error());
  return pkt;
}

// If a format's sequence numbers go from 10 to 13, Lost is 2 and packet 13 still comes out as a
// unit, provided its time can be decoded.
PacketHandler::Output PacketHandler::Process(rivelka::rtp::Packet pkt, std::chrono::steady_clock::time_point now) {
  Output out;
  Format* f = by_type_[pkt.PayloadType];
  if (f == nullptr) return out;
  // Has to be worked out before the packet is moved into the receiver on the next line.
  const bool pts_equals_dts = f->format->PTSEqualsDTS(pkt.Payload);
  auto processed = f->receiver.ProcessPacket2(std::move(pkt), now, pts_equals_dts);
  out.Lost = processed.Lost;
  for (auto& p : processed.Packets) {
    auto pts = decoder_->Decode(*f->format, p);
    // A packet without a presentation time gives no unit, but the losses found with it are still
    // reported.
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
  rivelka::sdp::SessionDescription sd;
  const std::string& text = params.Conf->RTPSDP;
  if (auto st = sd.Unmarshal(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())); !st) {
    co_return st;
  }
  auto session = std::make_shared<desc::Session>();
  // The description is checked in full before the input is opened, so a bad one fails without
  // touching a socket.
  if (auto st = session->Unmarshal(sd); !st) co_return st;

  Log(logger::Level::Debug, "connecting");

  auto u = common::ParseURL(params.ResolvedSource);
  if (!u) co_return common::Fail(u.error());
  // With packet dumping, the UDP socket's datagrams are captured; a Unix
  // socket is read without a capture.
  staticsources::mpegts::Captures captures;
  if (DumpPackets) captures.UDP = "rtp_source_packet_conn";
  // A buffer size set on the path wins over UDPReadBufferSize, even when it is 0.
  auto opened = staticsources::mpegts::OpenInput(
      *u, "unix+rtp", params.Conf->RTPUDPReadBufferSize.value_or(UDPReadBufferSize), captures);
  if (!opened) co_return common::Fail(opened.error());
  // The pointers and the time-out are copied into the callable, but it also keeps this, so the
  // Source must outlive the reading.
  auto read = [this, session, rt = Runtime, clock = Clock, timeout = ReadTimeout](Input& in) {
    return ReadPackets(*this, *Parent, in, session, *rt, *clock, timeout);
  };
  // Moves params away, so everything needed from its configuration has been read above.
  co_return co_await staticsources::mpegts::RunReading(std::move(params), std::make_shared<Input>(std::move(*opened)),
                                                       std::move(read));
}

staticsources::SourceFactory Factory(common::Runtime& runtime) {
  return staticsources::mpegts::HandlerClientFactory<Source>(runtime);
}

}  // namespace velm::staticsources::rtp
