#include "medialib/formats/mpegts/demuxer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/ts_build_test.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::TSBuilder;

using testing::ChunkSource;
using testing::ErrBroken;

// What the demuxer hands out, one line per item, up to the end.
std::vector<std::string> Items(common::Reader& src) {
  Demuxer dem(src);
  std::vector<std::string> out;
  for (;;) {
    auto d = dem.NextData();
    if (!d) {
      out.push_back("error: " + d.error().String());
      if (d.error().Is(ErrNoMorePackets) || d.error().Is(ErrBroken)) return out;
      continue;
    }
    if (d->PAT) out.push_back(common::Sprintf("PAT %d programs", d->PAT->Programs.size()));
    if (d->PMT) out.push_back(common::Sprintf("PMT %d streams on %d", d->PMT->ElementaryStreams.size(), d->PID));
    if (d->PES) {
      const auto& o = d->PES->Header.OptionalHeader;
      out.push_back(common::Sprintf("PES %d pts %d size %d first %d", d->PID, o ? o->PTS : -1,
                                    d->PES->Payload.size(), d->PES->Payload.empty() ? -1 : d->PES->Payload[0]));
    }
  }
}

std::vector<std::string> Items(const Bytes& ts, size_t chunk = PacketSize, bool broken = false) {
  ChunkSource src(ts, chunk, broken ? ErrBroken : common::ErrEOF);
  return Items(src);
}

Bytes Payload(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::vector<PMTElementaryStream> TwoStreams() {
  return {{StreamTypeH264Video, 256, {}}, {StreamTypeAACAudio, 257, {}}};
}

TEST(Demuxer, TablesAndPES) {
  TSBuilder ts;
  ts.Tables(TwoStreams());
  ts.PES(256, StreamIDVideo, 1000, 900, Payload(500, 1), false);  // three packets, no length
  ts.PES(257, StreamIDAudio, 2000, {}, Payload(10, 2));
  ts.PES(256, StreamIDVideo, 4000, {}, Payload(20, 3), false);
  const std::vector<std::string> want = {
      "PAT 1 programs", "PMT 2 streams on 4096",
      // complete by its length, before the video PES still open
      "PES 257 pts 2000 size 10 first 2",
      // complete once the next PES of its PID starts
      "PES 256 pts 1000 size 500 first 1",
      // handed out at the end of the input
      "PES 256 pts 4000 size 20 first 3", "error: no more packets",
  };
  EXPECT_EQ(Items(ts.Bytes), want);
  // Reads of any size give the same.
  for (size_t chunk : {1, 7, 200, 1316}) EXPECT_EQ(Items(ts.Bytes, chunk), want) << chunk;
}

TEST(Demuxer, InputFailure) {
  TSBuilder ts;
  ts.Tables(TwoStreams());
  ts.PES(257, StreamIDAudio, 2000, {}, Payload(10, 2));
  ts.PES(256, StreamIDVideo, 4000, {}, Payload(20, 3), false);
  ChunkSource src(ts.Bytes, PacketSize, ErrBroken);
  Demuxer dem(src);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dem.NextData());  // PAT, PMT, audio PES
  // The open video PES is not handed out: the input failed, it did not end.
  auto d = dem.NextData();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().String(), "unable to read packet: broken input");
  EXPECT_TRUE(d.error().Is(ErrBroken));
}

TEST(Demuxer, SectionsAcrossPackets) {
  // A PMT of 60 streams (over 300 bytes) spans two packets; a second PMT
  // starts in the middle of a packet, after the pointer field skips the
  // tail of the first.
  PMTData big;
  big.PCRPID = 256;
  for (uint16_t i = 0; i < 60; ++i) big.ElementaryStreams.push_back({StreamTypeH264Video, uint16_t(256 + i), {}});
  PMTData small;
  small.PCRPID = 256;
  small.ElementaryStreams = TwoStreams();
  const Bytes s1 = TSBuilder::Section(TableIDPMT, 1, *big.Marshal());
  const Bytes s2 = TSBuilder::Section(TableIDPMT, 1, *small.Marshal());
  ASSERT_GT(s1.size(), PacketBodySize);

  TSBuilder ts;
  ts.PAT({{1, 0x1000}});
  const common::ByteView first = common::ByteView(s1).first(PacketBodySize);
  const common::ByteView tail = common::ByteView(s1).subspan(PacketBodySize);
  ts.Packet(0x1000, true, first);
  Bytes second = {static_cast<uint8_t>(tail.size())};  // pointer field
  second.insert(second.end(), tail.begin(), tail.end());
  second.insert(second.end(), s2.begin() + 1, s2.end());  // without its own pointer field
  second.resize(PacketBodySize, 0xFF);                     // stuffing after the last section
  ts.Packet(0x1000, true, second);
  EXPECT_EQ(Items(ts.Bytes),
            (std::vector<std::string>{"PAT 1 programs", "PMT 60 streams on 4096", "PMT 2 streams on 4096",
                                      "error: no more packets"}));
}

TEST(Demuxer, DamagedInput) {
  struct Case {
    const char* name;
    std::function<void(TSBuilder&)> build;
    std::vector<std::string> want;
  };
  const auto pes_packets = [](TSBuilder& ts, int skip) {
    // One unbounded PES over three packets; packet `skip` goes missing.
    const Bytes pes = TSBuilder::PESBytes(StreamIDVideo, 1000, {}, Payload(400, 1), false);
    TSBuilder whole;
    whole.Unit(256, pes);
    for (int i = 0; i < 3; ++i) {
      if (i == skip) continue;
      const auto p = common::ByteView(whole.Bytes).subspan(i * PacketSize, PacketSize);
      ts.Bytes.insert(ts.Bytes.end(), p.begin(), p.end());
    }
    ts.PES(256, StreamIDVideo, 5000, {}, Payload(10, 7), false);  // counters of its own, from 0
  };
  const Case cases[] = {
      {"packet lost",
       [&](TSBuilder& ts) { pes_packets(ts, 1); },
       {"error: packets lost on PID 256 (continuity counter 2, expected 1)",
        "error: packets lost on PID 256 (continuity counter 0, expected 3)", "PES 256 pts 5000 size 10 first 7",
        "error: no more packets"}},
      {"first packet lost",
       [&](TSBuilder& ts) { pes_packets(ts, 0); },
       // the rest of a PES whose start was not seen is dropped silently
       {"error: packets lost on PID 256 (continuity counter 0, expected 3)", "PES 256 pts 5000 size 10 first 7",
        "error: no more packets"}},
      {"duplicate packet",
       [](TSBuilder& ts) {
         ts.PES(257, StreamIDAudio, 1000, {}, Payload(300, 1));
         const Bytes last(ts.Bytes.end() - PacketSize, ts.Bytes.end());
         ts.Bytes.insert(ts.Bytes.end() - PacketSize, last.begin(), last.end());
       },
       {"PES 257 pts 1000 size 300 first 1", "error: no more packets"}},
      {"bad CRC",
       [](TSBuilder& ts) {
         ts.PAT({{1, 0x1000}});
         ts.Bytes[PacketSize - 1] ^= 1;  // last byte of the CRC
         ts.PAT({{1, 0x1000}});
       },
       {"error: invalid section on PID 0: CRC mismatch: got 7110d879, expected 7110d878", "PAT 1 programs",
        "error: no more packets"}},
      {"bad packet",
       [](TSBuilder& ts) {
         ts.PES(257, StreamIDAudio, 1000, {}, Payload(10, 1));
         ts.Bytes[4] = 200;  // adaptation field length
       },
       {"error: adaptation field length 200 is too big", "error: no more packets"}},
      {"transport error",
       [](TSBuilder& ts) {
         ts.PES(256, StreamIDVideo, 1000, {}, Payload(300, 1), false);
         ts.Bytes[PacketSize + 1] |= 0x80;
         ts.PES(256, StreamIDVideo, 2000, {}, Payload(10, 2), false);
       },
       {"error: packet with transport error indicator on PID 256", "PES 256 pts 2000 size 10 first 2",
        "error: no more packets"}},
      {"not a PES",
       [](TSBuilder& ts) {
         ts.Unit(256, Payload(300, 1));
         ts.PES(256, StreamIDVideo, 2000, {}, Payload(10, 2), false);
       },
       {"error: invalid PES on PID 256: invalid PES start code", "PES 256 pts 2000 size 10 first 2",
        "error: no more packets"}},
      {"PES cut short",
       [](TSBuilder& ts) {
         ts.PES(257, StreamIDAudio, 1000, {}, Payload(300, 1));
         ts.Bytes.resize(ts.Bytes.size() - PacketSize);
       },
       {"error: incomplete PES on PID 257: 184 of 314 bytes", "error: no more packets"}},
      {"input ends inside a packet",
       [](TSBuilder& ts) {
         ts.PES(256, StreamIDVideo, 1000, {}, Payload(10, 1), false);
         ts.Bytes.resize(ts.Bytes.size() + 100, 0x47);
       },
       {"PES 256 pts 1000 size 10 first 1", "error: no more packets"}},
      {"null packets and service information",
       [](TSBuilder& ts) {
         ts.Packet(PIDNull, false, Payload(184, 0));
         ts.Packet(0x11, true, Payload(184, 0));
         ts.PES(256, StreamIDVideo, 1000, {}, Payload(10, 1), false);
       },
       {"PES 256 pts 1000 size 10 first 1", "error: no more packets"}},
  };
  for (const auto& c : cases) {
    TSBuilder ts;
    c.build(ts);
    EXPECT_EQ(Items(ts.Bytes), c.want) << c.name;
  }
}

TEST(Demuxer, PMTOnlyFromThePAT) {
  TSBuilder ts;
  PMTData pmt;
  pmt.ElementaryStreams = TwoStreams();
  ts.PMT(0x1000, 1, pmt);  // read as PES before a PAT names its PID
  ts.PAT({{0, 0x10}, {1, 0x1000}, {2, 0x1001}});
  ts.PMT(0x1000, 1, pmt);
  ts.PMT(0x1001, 2, pmt);
  EXPECT_EQ(Items(ts.Bytes), (std::vector<std::string>{
                                 "error: invalid PES on PID 4096: invalid PES start code", "PAT 3 programs",
                                 "PMT 2 streams on 4096", "PMT 2 streams on 4097", "error: no more packets"}));
}

TEST(Demuxer, PESSizeLimit) {
  // A video PES has no length: one that never ends is cut off at
  // MaxPESSize, and the PES after it is read as usual.
  TSBuilder ts;
  ts.PES(256, StreamIDVideo, 1000, {}, Payload(MaxPESSize, 1), false);
  ts.PES(256, StreamIDVideo, 2000, {}, Payload(10, 2), false);
  ts.PES(256, StreamIDVideo, 3000, {}, Payload(MaxPESSize - 14, 3), false);  // just fits with its header
  EXPECT_EQ(Items(ts.Bytes, 1316),
            (std::vector<std::string>{"error: PES too big", "PES 256 pts 2000 size 10 first 2",
                                      common::Sprintf("PES 256 pts 3000 size %d first 3", MaxPESSize - 14),
                                      "error: no more packets"}));
}

TEST(Demuxer, BufferedSizeLimit) {
  // Many PIDs, each with a large PES open at once: their packets take turns.
  const size_t packets = (MaxPESSize - 1000) / PacketBodySize;
  const int pids = static_cast<int>(MaxBufferedPESSize / (packets * PacketBodySize)) + 1;
  const Bytes header = TSBuilder::PESBytes(StreamIDVideo, 1000, {}, {}, false);
  Bytes ts(packets * pids * PacketSize, 0);
  uint8_t* p = ts.data();
  for (size_t k = 0; k < packets; ++k) {
    for (int i = 0; i < pids; ++i, p += PacketSize) {
      const uint16_t pid = static_cast<uint16_t>(256 + i);
      p[0] = SyncByte;
      p[1] = static_cast<uint8_t>((k == 0 ? 0x40 : 0) | (pid >> 8));
      p[2] = static_cast<uint8_t>(pid);
      p[3] = static_cast<uint8_t>(0x10 | (k & 0xF));  // payload only
      if (k == 0) std::memcpy(p + 4, header.data(), header.size());
    }
  }
  // One PES gives way; the others are read whole.
  int dropped = 0;
  int read = 0;
  for (const auto& item : Items(ts, 1316)) {
    if (item.find(common::Sprintf("dropped: more than %d bytes buffered", MaxBufferedPESSize)) != std::string::npos) {
      ++dropped;
    } else if (item.find(common::Sprintf("size %d", packets * PacketBodySize - header.size())) != std::string::npos) {
      ++read;
    }
  }
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(read, pids - 1);
}

}  // namespace
}  // namespace pelkora::mpegts
