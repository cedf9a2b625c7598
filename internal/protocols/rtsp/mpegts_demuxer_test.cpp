#include "internal/protocols/rtsp/mpegts_demuxer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "rtsplib/format/mpegts.hpp"

namespace velm::protocols::rtsp {
namespace {

namespace ts = pelkora::mpegts;
namespace tsc = pelkora::mpegts::codecs;
using common::testing::ErrorOf;
using stream::testing::LogCapture;

constexpr size_t kTSSize = 188;

// A KLV unit: a 16-byte universal label, BER length 3, the value.
const common::Bytes kDemuxKLVUnit = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01,
                                     0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};

std::shared_ptr<ts::Track> TSTrack(std::shared_ptr<tsc::Codec> c) {
  auto t = std::make_shared<ts::Track>();
  t->Codec = std::move(c);
  return t;
}

// A transport stream of a synchronous KLV track and an Opus track, with
// `n` units each (KLV and Opus PES end with their own packet, so each is
// delivered as soon as it is read).
common::Bytes KLVAndOpus(int n) {
  auto klv = std::make_shared<tsc::KLV>();
  klv->Synchronous = true;
  auto opus = std::make_shared<tsc::Opus>();
  opus->ChannelCount = 2;
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  w.Tracks = {TSTrack(klv), TSTrack(opus)};
  EXPECT_TRUE(w.Initialize());
  const common::Bytes packet = {0xF8, 0xFF, 0xFE};
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(w.WriteKLV(*w.Tracks[0], 90000 * i, kDemuxKLVUnit));
    const std::vector<common::ByteView> packets = {packet};
    EXPECT_TRUE(w.WriteOpus(*w.Tracks[1], 90000 * i, packets));
  }
  return sink.Buffer;
}

// A packet source whose packets the test sends from its own thread.
class TSPacketSource final : public MPEGTSDemuxerSource {
 public:
  void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>&, const std::shared_ptr<rivelka::format::Format>&,
                   OnPacketRTPFunc cb) override {
    cb_ = std::move(cb);
  }
  void Send(common::ByteView payload) {
    rivelka::rtp::Packet p;
    p.PayloadType = 33;
    p.SequenceNumber = seq_++;
    p.Payload = common::SharedBytes::Copy(payload);
    cb_(p);
  }
  // The stream in RTP payloads of `per_packet` TS packets each.
  void SendAll(common::ByteView bytes, size_t per_packet) {
    for (size_t off = 0; off < bytes.size(); off += per_packet * kTSSize) {
      Send(bytes.subspan(off, std::min(per_packet * kTSSize, bytes.size() - off)));
    }
  }

 private:
  OnPacketRTPFunc cb_;
  uint16_t seq_ = 0;
};

// A demuxer over a fake source whose tracks feed a stream, with a reader
// that collects what the stream delivers.
class Demux {
 public:
  explicit Demux(size_t pipe_max_size = MPEGTSDemuxer::DefaultPipeMaxSize) {
    errors.OnReport = [](uint64_t, const common::Error&) {};
    errors.Start();
    auto media = std::make_shared<rivelka::description::Media>();
    media->Type = "video";
    media->Formats.push_back(std::make_shared<rivelka::format::MPEGTS>());
    d.Source = &source;
    d.Log = &log;
    d.Media = media;
    d.Format = media->Formats[0];
    d.DecodeErrors = &errors;
    d.PipeMaxSize = pipe_max_size;
    d.OnTracks = [this](std::shared_ptr<rivelka::description::Session> desc) { return Attach(std::move(desc)); };
    d.OnError = [this](const common::Error& err) { on_error.Add(std::string(err.Message())); };
  }
  ~Demux() {
    d.Close();
    (void)d.WaitBlocking();
    if (added) s.RemoveReader(reader);
    if (s.OrigDesc != nullptr) s.Close();
    errors.Stop();
  }

  common::Result<std::shared_ptr<stream::SubStream>> Attach(std::shared_ptr<rivelka::description::Session> desc) {
    for (const auto& m : desc->Medias) labels.emplace_back(m->Formats[0]->Codec());
    if (Gate) Gate();
    if (Refuse) return common::Fail(*Refuse);
    s.OrigDesc = desc;
    s.WriteQueueSize = 1024;
    s.RTPMaxPayloadSize = 1450;
    s.ReplaceNTP = true;
    s.Parent = &log;
    s.Runtime = &runtime;
    if (auto st = s.Initialize(); !st) return common::Fail(st.error());
    auto sub = std::make_shared<stream::SubStream>();
    sub->Stream = &s;
    if (auto st = sub->Initialize(); !st) return common::Fail(st.error());
    for (size_t i = 0; i < desc->Medias.size(); ++i) {
      reader.OnData(desc->Medias[i], desc->Medias[i]->Formats[0], [this, i](const unit::Unit& u) {
        units.Add({i, u.PTS});
        return common::Ok();
      });
    }
    added = static_cast<bool>(s.AddReader(reader));
    return sub;
  }

  // The PTS of the units of one media among those received.
  static std::vector<int64_t> PTS(const std::vector<std::pair<size_t, int64_t>>& got, size_t media) {
    std::vector<int64_t> out;
    for (const auto& [i, pts] : got) {
      if (i == media) out.push_back(pts);
    }
    return out;
  }

  common::Runtime runtime{2};
  LogCapture log;
  errordumper::Dumper errors{runtime};
  TSPacketSource source;
  std::function<void()> Gate;
  std::optional<common::Error> Refuse;
  std::vector<std::string> labels;
  common::testing::Collected<std::pair<size_t, int64_t>> units;
  common::testing::Collected<std::string> on_error;
  stream::Stream s;
  stream::Reader reader;
  bool added = false;
  MPEGTSDemuxer d;  // last: it stops before what its callbacks use goes
};

template <typename T>
T SyncWait(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
}

// However the TS packets are grouped into RTP packets, the tracks are
// found, every unit reaches the stream, and the run ends without error
// once closed (twice: the second call does nothing).
TEST(MPEGTSDemuxer, SplitPayloads) {
  const auto bytes = KLVAndOpus(5);
  for (size_t per_packet : {1, 3, 7}) {
    SCOPED_TRACE(per_packet);
    Demux x;
    ASSERT_TRUE(x.d.Initialize());
    x.source.SendAll(bytes, per_packet);
    const auto got = x.units.WaitFor(10);
    EXPECT_EQ(x.labels, (std::vector<std::string>{"KLV", "Opus"}));
    EXPECT_EQ(Demux::PTS(got, 0), (std::vector<int64_t>{0, 90000, 180000, 270000, 360000}));
    EXPECT_EQ(Demux::PTS(got, 1), (std::vector<int64_t>{0, 48000, 96000, 144000, 192000}));
    EXPECT_EQ(x.errors.Get(), 0u);
    x.d.Close();
    x.d.Close();
    EXPECT_TRUE(SyncWait(x.runtime, x.d.Wait()));
    EXPECT_TRUE(x.d.WaitBlocking());
    // Packets that come after the close are dropped with a warning.
    x.source.Send(common::ByteView(bytes).first(kTSSize));
    EXPECT_EQ(x.log.Count("WAR demuxer pipe write error: write on closed pipe"), 1u);
    EXPECT_EQ(x.log.Count("MPEG-TS demuxer error"), 0u);
    EXPECT_TRUE(x.on_error.Now().empty());
  }
}

// A payload that is not a run of whole TS packets is a decode error: the
// RTP packet is dropped and the stream goes on.
TEST(MPEGTSDemuxer, DamagedPayloadsAreDecodeErrors) {
  common::Bytes no_sync(kTSSize, 0x00);
  const std::pair<const char*, common::Bytes> cases[] = {
      {"200 bytes", common::Bytes(200, 0x47)},
      {"no sync byte", no_sync},
      {"empty", {}},
  };
  const auto bytes = KLVAndOpus(4);
  const size_t half = bytes.size() / kTSSize / 2 * kTSSize;
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    Demux x;
    ASSERT_TRUE(x.d.Initialize());
    x.source.SendAll(common::ByteView(bytes).first(half), 7);
    x.source.Send(payload);
    x.source.SendAll(common::ByteView(bytes).subspan(half), 7);
    EXPECT_EQ(x.units.WaitFor(8).size(), 8u);
    EXPECT_EQ(x.errors.Get(), 1u);
    x.d.Close();
    EXPECT_TRUE(x.d.WaitBlocking());
    EXPECT_EQ(x.log.Count("MPEG-TS demuxer error"), 0u);
  }
}

// The end of a run with an error: logged, handed to OnError and returned
// by Wait.
TEST(MPEGTSDemuxer, RunErrors) {
  // A program whose only track no path can carry.
  auto sub = std::make_shared<tsc::DVBSubtitle>();
  sub->Items = {{"eng", 0x10, 1, 2}};
  common::BytesWriter sink;
  ts::Writer w;
  w.W = &sink;
  w.Tracks = {TSTrack(sub)};
  ASSERT_TRUE(w.Initialize());
  ASSERT_TRUE(w.WriteDVBSubtitle(*w.Tracks[0], 0, common::Bytes{0x20, 0x00, 0xFF}));
  const auto unsupported = sink.Buffer;

  struct Case {
    const char* name;
    common::Bytes stream;
    std::optional<common::Error> refuse;
    std::string want;
  } cases[] = {
      {"no supported track", unsupported, std::nullopt,
       "failed to map MPEG-TS to stream: the stream doesn't contain any supported codec, which are currently "
       "H265, H264, MPEG-4 Video, MPEG-1/2 Video, Opus, MPEG-4 Audio, MPEG-1/2 Audio, AC-3"},
      {"path refuses", KLVAndOpus(2), common::Error("failed to add publisher: refused"),
       "failed to add publisher: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Demux x;
    x.Refuse = c.refuse;
    ASSERT_TRUE(x.d.Initialize());
    x.source.SendAll(c.stream, 7);
    EXPECT_EQ(ErrorOf(x.d.WaitBlocking()), c.want);
    EXPECT_EQ(x.on_error.WaitFor(1), std::vector<std::string>{c.want});
    EXPECT_EQ(x.log.Count("ERR MPEG-TS demuxer error: " + c.want), 1u);
  }
}

// While the run task waits for the path, the pipe fills up to its limit;
// RTP packets that do not fit are decode errors, and once the path has
// answered what the pipe holds is read on.
TEST(MPEGTSDemuxer, FullPipeDropsPackets) {
  const auto bytes = KLVAndOpus(4);
  const size_t half = bytes.size() / kTSSize / 2 * kTSSize;
  Demux x(64 * kTSSize);
  common::Signal entered, release;
  x.Gate = [&] {
    entered.Set();
    release.WaitBlocking();
  };
  ASSERT_TRUE(x.d.Initialize());
  x.source.SendAll(common::ByteView(bytes).first(half), 1);
  entered.WaitBlocking();
  // The run task is held with at most the rest of the first half unread,
  // so the second half fits; then of twenty RTP packets of seven null
  // packets (PID 0x1FFF, which the reader skips) at most eight do.
  ASSERT_LE(bytes.size(), 64 * kTSSize);
  x.source.SendAll(common::ByteView(bytes).subspan(half), 7);
  EXPECT_EQ(x.errors.Get(), 0u);
  common::Bytes nulls(7 * kTSSize, 0xFF);
  for (size_t i = 0; i < 7; ++i) {
    nulls[i * kTSSize] = 0x47;
    nulls[i * kTSSize + 1] = 0x1F;
    nulls[i * kTSSize + 3] = 0x10;
  }
  for (int i = 0; i < 20; ++i) x.source.Send(nulls);
  EXPECT_GE(x.errors.Get(), 12u);
  release.Set();
  EXPECT_EQ(x.units.WaitFor(8).size(), 8u);
  x.d.Close();
  EXPECT_TRUE(x.d.WaitBlocking());
}

// A task that waits for the demuxer and is cancelled closes it, waits for
// its end all the same and returns it.
TEST(MPEGTSDemuxer, CancelledWaitCloses) {
  Demux x;
  ASSERT_TRUE(x.d.Initialize());
  x.source.SendAll(KLVAndOpus(1), 7);
  EXPECT_EQ(x.units.WaitFor(2).size(), 2u);
  auto strand = x.runtime.MakeStrand();
  boost::asio::cancellation_signal cancel;
  auto waited = common::asio::co_spawn(strand, x.d.Wait(),
                                       boost::asio::bind_cancellation_slot(cancel.slot(), common::asio::use_future));
  // After the wait began on the strand.
  common::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_TRUE(waited.get());
  x.source.Send(KLVAndOpus(1));
  EXPECT_EQ(x.log.Count("WAR demuxer pipe write error: write on closed pipe"), 1u);
}

}  // namespace
}  // namespace velm::protocols::rtsp
