// Streams that ffmpeg made go through a Media over QUIC relay in memory
// (stream → FromStream → subgroup bytes → parser → reorderer → ToStream →
// stream) and back out, and ffmpeg decodes what comes out: the source's
// frames from the first key frame, at the same times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "common/io.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/moq/from_stream.hpp"
#include "internal/protocols/moq/reorderer/reorderer.hpp"
#include "internal/protocols/moq/subgroup/subgroup.hpp"
#include "internal/protocols/moq/to_stream.hpp"
#include "internal/protocols/mpegts/buffered_writer.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/from_stream.hpp"
#include "internal/protocols/mpegts/to_stream.hpp"
#include "internal/stream/reader.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::protocols::moq {
namespace {

namespace fmt = rivelka::format;
using common::Bytes;
using common::SharedBytes;
using stream::testing::LogCapture;

// A shell command's output and exit status.
std::pair<std::string, int> Shell(const std::string& cmd) {
  std::string out = testsupport::CommandOutput(cmd + " 2>&1; echo \"exit=$?\"");
  const size_t at = out.rfind("exit=");
  const int status = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
  return {at == std::string::npos ? out : out.substr(0, at), status};
}

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The decoded frames of a file: per media type, the presentation times of
// the frames from the first key frame of its video on (every audio frame).
struct Frames {
  std::vector<double> video;
  std::vector<double> audio;
};

constexpr double kWrap = 8589934592.0 / 90000;

Frames Decode(const std::string& path) {
  auto [out, status] = Shell("ffprobe -v error -show_entries frame=media_type,key_frame,pts_time -of csv=p=0 " + path);
  EXPECT_EQ(status, 0) << out;
  Frames f;
  bool keyed = false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string type, key, pts;
    std::getline(fields, type, ',');
    std::getline(fields, key, ',');
    std::getline(fields, pts, ',');
    if (pts.empty() || pts == "N/A") continue;
    // MPEG-TS carries times modulo 2^33 ticks of 90 kHz: a time just below
    // the first frame's (audio that starts before the video) reads as
    // almost a day later.
    double t = std::stod(pts);
    if (t > kWrap / 2) t -= kWrap;
    if (type == "video") {
      keyed = keyed || key == "1";
      if (keyed) f.video.push_back(t);
    } else if (type == "audio") {
      f.audio.push_back(t);
    }
  }
  std::sort(f.video.begin(), f.video.end());
  std::sort(f.audio.begin(), f.audio.end());
  return f;
}

// Same count, same times once shifted by the video's first time.
void ExpectSameFrames(const Frames& src, const Frames& out) {
  ASSERT_FALSE(src.video.empty());
  ASSERT_EQ(out.video.size(), src.video.size());
  const double shift = src.video.front() - out.video.front();
  for (size_t i = 0; i < src.video.size(); ++i) EXPECT_NEAR(out.video[i] + shift, src.video[i], 2e-5) << i;
  ASSERT_EQ(out.audio.size(), src.audio.size());
  for (size_t i = 0; i < src.audio.size(); ++i) EXPECT_NEAR(out.audio[i] + shift, src.audio[i], 2e-5) << i;
}

// The relay: every object that FromStream makes of stream `in`'s units is
// written as a subgroup, read back by the subgroup parser in pieces, put in
// order by the track's reorderer and written into stream `out` by the
// track's ToStream function. Everything runs in the thread that writes
// `in` (readers that never block are run by the writer's thread).
class Relay {
 public:
  // `use_rtp`: the input is written as received RTP packets.
  explicit Relay(std::shared_ptr<rivelka::description::Session> in_desc, bool use_rtp = false) {
    in_sub_.UseRTPPackets = use_rtp;
    if (auto st = stream::testing::StartStream(in_, in_sub_, std::move(in_desc), log_, runtime_, 4096); !st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    auto b = FromStream(*in_.OrigDesc);
    if (!b) {
      ADD_FAILURE() << b.error().Message();
      return;
    }
    // The catalog travels as the one object of track 0.
    subgroup::SubGroup catalog_sg;
    catalog_sg.Header = {false, true, 0, 0};
    catalog_sg.Objects.push_back({0, {}, SharedBytes::Copy(common::AsBytes(b->Catalog.Marshal()))});
    auto received = Receive(catalog_sg.Marshal());
    catalog::Catalog remote;
    if (auto st = remote.Unmarshal(received.Objects.at(0).Payload.View()); !st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    cell_ = std::make_shared<SubStreamCell>();
    auto r = ToStream(remote, cell_);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return;
    }
    received_ = std::move(*r);
    auto out_desc = std::make_shared<rivelka::description::Session>();
    out_desc->Medias = received_.Medias;
    if (auto st = stream::testing::StartStream(out_, out_sub_, out_desc, log_, runtime_, 4096); !st) {
      ADD_FAILURE() << st.error().Message();
      return;
    }
    cell_->SubStream = &out_sub_;
    orchestrator_.Parent = &log_;
    orchestrator_.Initialize();
    reorderers_.resize(b->Setups.size());
    groups_.resize(b->Setups.size());
    for (size_t i = 0; i < b->Setups.size(); ++i) {
      reorderers_[i].Parent = &orchestrator_;
      reorderers_[i].Initialize();
      b->Setups[i](in_reader_, [this, i](ObjectPayload p, int64_t pts, bool) { return Send(i, std::move(p), pts); });
    }
    in_reader_.NeverBlocks = true;
    ok_ = true;
  }
  ~Relay() {
    if (in_added_) in_.RemoveReader(in_reader_);
    for (auto* r : out_readers_) out_.RemoveReader(*r);
    in_.Close();
    out_.Close();
  }

  [[nodiscard]] bool Ok() const { return ok_; }
  stream::Stream& Out() { return out_; }

  // Adds a reader of the output (run in the writer's thread), then starts
  // reading the input.
  void Start(stream::Reader& out_reader) {
    out_reader.NeverBlocks = true;
    ASSERT_TRUE(out_.AddReader(out_reader));
    out_readers_.push_back(&out_reader);
    ASSERT_TRUE(in_.AddReader(in_reader_));
    in_added_ = true;
  }

  stream::SubStream& In() { return in_sub_; }
  const rivelka::description::Media& InMedia(size_t i) const { return *in_.OrigDesc->Medias.at(i); }
  [[nodiscard]] int64_t Written() const { return written_; }

 private:
  common::Status Send(size_t track, ObjectPayload p, int64_t pts) {
    subgroup::Header h{true, true, track + 1, groups_[track]++};
    const subgroup::Gathered g = subgroup::Gather(h, {property::Timestamp{pts}}, std::move(p));
    Bytes wire;
    g.ForEachBuffer([&](common::ByteView b) { wire.insert(wire.end(), b.begin(), b.end()); });
    auto sg = Receive(wire);
    return reorderers_[track].PushAndDeliver(std::move(sg), [this](const subgroup::SubGroup& ready) {
      ++written_;
      return received_.Writes.at(ready.Header.TrackAlias)(ready);
    });
  }

  // A subgroup as the receiving side parses it, in pieces of 1000 bytes.
  subgroup::SubGroup Receive(const Bytes& wire) {
    subgroup::Parser p;
    for (size_t pos = 0; pos < wire.size();) {
      size_t used = 0;
      auto done = p.Parse(common::ByteView(wire).subspan(pos, std::min<size_t>(1000, wire.size() - pos)), used);
      EXPECT_TRUE(done);
      pos += used;
      if (done && *done) break;
    }
    return p.Take();
  }

  common::Runtime runtime_{2};
  LogCapture log_;
  stream::Stream in_;
  stream::SubStream in_sub_;
  stream::Reader in_reader_;
  bool in_added_ = false;
  std::shared_ptr<SubStreamCell> cell_;
  ReceivedBroadcast received_;
  stream::Stream out_;
  stream::SubStream out_sub_;
  std::vector<stream::Reader*> out_readers_;
  reorderer::Orchestrator orchestrator_;
  std::deque<reorderer::Reorderer> reorderers_;  // not movable
  std::vector<uint64_t> groups_;
  int64_t written_ = 0;
  bool ok_ = false;
};

// Counts the writes that reach it (one per unit the MPEG-TS converter
// writes: it flushes once per unit) and keeps the bytes.
class Sink final : public common::Writer {
 public:
  common::Status Write(common::ByteView data) override {
    std::lock_guard lock(mu_);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    ++writes_;
    changed_.notify_all();
    return common::Ok();
  }
  // Waits (generously) for n writes; returns the bytes.
  Bytes WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ >= n; });
    EXPECT_EQ(writes_, n);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Bytes bytes_;
  int64_t writes_ = 0;
};

class Conversion : public testsupport::InTempDir {
 protected:
  Conversion() : testsupport::InTempDir("velm-moq-conversion-") {}
};

// MPEG-TS that ffmpeg wrote, read by the MPEG-TS reader into a stream,
// relayed, and written again by the MPEG-TS writer.
TEST_F(Conversion, MPEGTS) {
  const struct {
    const char* name;
    const char* codecs;
  } cases[] = {
      {"h264 with b-frames and opus", "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p -c:a libopus -b:a 64k"},
      {"h265 and aac", "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=12 -pix_fmt yuv420p -c:a aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, status] = Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -f lavfi -i "
                                           "sine=frequency=440:sample_rate=48000 -t 2 ") +
                               c.codecs + " -f mpegts in.ts");
    ASSERT_EQ(status, 0) << out;
    const Bytes input = ReadAll("in.ts");
    common::BytesReader src(input);
    mpegts::EnhancedReader er;
    er.R = &src;
    ASSERT_TRUE(er.Initialize());
    LogCapture log;
    auto cell = std::make_shared<mpegts::SubStreamCell>();
    auto medias = mpegts::ToStream(er, cell, log);
    ASSERT_TRUE(medias);
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias = *medias;

    // What the relay's output reader uses outlives the relay, which removes
    // that reader.
    Sink sink;
    mpegts::BufferedWriter bw(sink, 1 << 20);
    mpegts::NoWriteDeadline deadline;
    stream::Reader out_reader;
    out_reader.Parent = &log;
    Relay relay(desc);
    ASSERT_TRUE(relay.Ok());
    cell->SubStream = &relay.In();
    ASSERT_TRUE(mpegts::FromStream(*relay.Out().OrigDesc, out_reader, bw, deadline, std::chrono::seconds(10)));
    relay.Start(out_reader);
    while (er.Reader->Read()) {
    }
    const Bytes ts = sink.WaitFor(relay.Written());
    std::ofstream("out.ts", std::ios::binary)
        .write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
    ExpectSameFrames(Decode("in.ts"), Decode("out.ts"));
  }
}

// IVF frames (a simple container that ffmpeg writes and reads for all
// three codecs).
struct IVF {
  std::string fourcc;
  int width = 0, height = 0;
  int64_t rate = 0, scale = 0;
  struct Frame {
    int64_t pts;
    SharedBytes data;
  };
  std::vector<Frame> frames;
};

uint32_t LE(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

IVF ReadIVF(const Bytes& b) {
  IVF f;
  if (b.size() < 32) return f;
  f.fourcc.assign(reinterpret_cast<const char*>(b.data() + 8), 4);
  f.width = static_cast<int>(LE(b.data() + 12, 2));
  f.height = static_cast<int>(LE(b.data() + 14, 2));
  f.rate = LE(b.data() + 16, 4);
  f.scale = LE(b.data() + 20, 4);
  for (size_t pos = LE(b.data() + 6, 2); pos + 12 <= b.size();) {
    const uint32_t size = LE(b.data() + pos, 4);
    const int64_t pts =
        static_cast<int64_t>(LE(b.data() + pos + 4, 4)) | (static_cast<int64_t>(LE(b.data() + pos + 8, 4)) << 32);
    pos += 12;
    if (pos + size > b.size()) break;
    f.frames.push_back({pts, SharedBytes(Bytes(b.begin() + static_cast<ptrdiff_t>(pos),
                                               b.begin() + static_cast<ptrdiff_t>(pos + size)))});
    pos += size;
  }
  return f;
}

void PutLE(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An IVF file of frames timed in 90 kHz.
Bytes WriteIVF(const std::string& fourcc, int width, int height, const std::vector<IVF::Frame>& frames) {
  Bytes out = {'D', 'K', 'I', 'F'};
  PutLE(out, 0, 2);
  PutLE(out, 32, 2);
  out.insert(out.end(), fourcc.begin(), fourcc.end());
  PutLE(out, static_cast<uint64_t>(width), 2);
  PutLE(out, static_cast<uint64_t>(height), 2);
  PutLE(out, 90000, 4);
  PutLE(out, 1, 4);
  PutLE(out, frames.size(), 4);
  PutLE(out, 0, 4);
  for (const auto& f : frames) {
    PutLE(out, f.data.size(), 4);
    PutLE(out, static_cast<uint64_t>(f.pts), 8);
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return out;
}

// Frames that ffmpeg encoded into IVF, put in RTP packets by the
// packetiser of their format and written to the stream as received
// packets, which the stream's depacketiser turns into units; relayed; the
// units that come out written to IVF again.
TEST_F(Conversion, RTP) {
  const struct {
    const char* name;
    const char* codec;
    std::shared_ptr<fmt::Format> format;
  } cases[] = {
      {"vp8", "-c:v libvpx -g 12", std::make_shared<fmt::VP8>()},
      {"vp9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 12", std::make_shared<fmt::VP9>()},
      {"av1", "-c:v libaom-av1 -cpu-used 8 -g 12", std::make_shared<fmt::AV1>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, status] = Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x96:rate=25 -t 2 ") +
                               c.codec + " -f ivf in.ivf");
    ASSERT_EQ(status, 0) << out;
    const IVF in = ReadIVF(ReadAll("in.ivf"));
    ASSERT_GT(in.frames.size(), 40u);
    auto* vp8 = dynamic_cast<fmt::VP8*>(c.format.get());
    auto* vp9 = dynamic_cast<fmt::VP9*>(c.format.get());
    auto* av1 = dynamic_cast<fmt::AV1*>(c.format.get());
    if (vp8 != nullptr) vp8->PayloadTyp = 96;
    if (vp9 != nullptr) vp9->PayloadTyp = 96;
    if (av1 != nullptr) av1->PayloadTyp = 96;

    std::mutex mu;
    std::vector<IVF::Frame> frames;
    std::condition_variable changed;
    stream::Reader out_reader;
    Relay relay(stream::testing::Desc({{"video", c.format}}), /*use_rtp=*/true);
    ASSERT_TRUE(relay.Ok());
    const auto& m = relay.Out().OrigDesc->Medias[0];
    out_reader.OnData(m, m->Formats[0], [&](const unit::Unit& u) -> common::Status {
      SharedBytes data;
      if (const auto* f = unit::PayloadBytes<unit::PayloadVP8>(u)) data = *f;
      if (const auto* f = unit::PayloadBytes<unit::PayloadVP9>(u)) data = *f;
      if (const auto* obus = unit::PayloadList<unit::PayloadAV1>(u)) {
        // A temporal delimiter first, as in a file.
        std::vector<SharedBytes> tu = {SharedBytes(Bytes{0x12, 0x00})};
        tu.insert(tu.end(), obus->begin(), obus->end());
        auto bs = pelkora::av1::Bitstream::MarshalOBUs(tu);
        if (!bs) return common::Fail(std::move(bs.error()));
        data = SharedBytes(std::move(*bs));
      }
      std::lock_guard lock(mu);
      frames.push_back({u.PTS, data});
      changed.notify_all();
      return common::Ok();
    });
    relay.Start(out_reader);

    fmt::rtpvp8::Encoder vp8_enc;
    fmt::rtpvp9::Encoder vp9_enc;
    fmt::rtpav1::Encoder av1_enc;
    vp8_enc.PayloadType = vp9_enc.PayloadType = av1_enc.PayloadType = 96;
    ASSERT_TRUE(vp8_enc.Init());
    ASSERT_TRUE(vp9_enc.Init());
    ASSERT_TRUE(av1_enc.Init());
    for (const auto& f : in.frames) {
      const int64_t pts = f.pts * 90000 * in.scale / in.rate;
      common::Result<std::vector<rivelka::rtp::Packet>> pkts = common::Fail("no encoder");
      if (vp8 != nullptr) {
        pkts = vp8_enc.Encode(f.data);
      } else if (vp9 != nullptr) {
        pkts = vp9_enc.Encode(f.data);
      } else {
        pelkora::av1::Bitstream bs;
        ASSERT_TRUE(bs.Unmarshal(f.data));
        fmt::rtpav1::TemporalUnit tu;
        for (auto& o : bs.OBUs) {
          if (((o[0] >> 3) & 0x0F) != 2) tu.emplace_back(std::move(o));  // temporal delimiters stay out of RTP
        }
        pkts = av1_enc.Encode(tu);
      }
      ASSERT_TRUE(pkts) << pkts.error().Message();
      for (auto& p : *pkts) {
        p.Timestamp = static_cast<uint32_t>(pts);
        unit::Unit u;
        u.PTS = pts;
        u.RTPPackets.push_back(std::move(p));
        relay.In().WriteUnit(relay.InMedia(0), *c.format, std::move(u));
      }
    }
    {
      std::unique_lock lock(mu);
      changed.wait_for(lock, std::chrono::seconds(30),
                       [&] { return static_cast<int64_t>(frames.size()) >= relay.Written(); });
    }
    const Bytes ivf = WriteIVF(in.fourcc, in.width, in.height, frames);
    std::ofstream("out.ivf", std::ios::binary)
        .write(reinterpret_cast<const char*>(ivf.data()), static_cast<std::streamsize>(ivf.size()));
    ExpectSameFrames(Decode("in.ivf"), Decode("out.ivf"));
  }
}

}  // namespace
}  // namespace velm::protocols::moq
