/*
 * Checks the muxer by parsing what it wrote to a memory sink back into tables and PES, then
 * comparing those with the input. The cases cover when tables are repeated, how versions advance,
 * how payloads are cut and stuffed, and which errors come back. Most build a fixture whose first
 * PID carries the PCR, so a random-access PES on that PID forces the tables. In a fresh muxer the
 * first PES write also puts out the tables, which the expected positions and sizes take into
 * account.
 */
#include "medialib/formats/mpegts/muxer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/io.hpp"
#include "common/test_util.hpp"
#include "medialib/formats/mpegts/ts_parse_test_util.hpp"

namespace pelkora::mpegts {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Item;
using testing::Parse;

using common::testing::ErrorOf;

// Builds a PES whose header has only a PTS, 14 bytes in all. The result holds a view of the
// payload, so a temporary buffer passed in lasts only until the end of the full expression.
MuxerData Data(uint16_t pid, common::ByteView payload, uint8_t stream_id = StreamIDAudio, bool rai = false) {
  MuxerData d;
  d.PID = pid;
  if (rai) {
    d.AdaptationField = AdaptationField{};
    d.AdaptationField->RandomAccessIndicator = true;
  }
  PESOptionalHeader o;
  o.PTSDTSIndicator = PTSDTSIndicatorOnlyPTS;
  d.Header = PESHeader{stream_id, 0, o};
  d.Payload = payload;
  return d;
}

// The 1-based numbers of the PES that the tables precede.
std::vector<int> TablePositions(const std::vector<Item>& items) {
  std::vector<int> out;
  int pes = 0;
  bool tables = false;
  for (const auto& i : items) {
    // A PAT marks the next PES as preceded by tables; the PMT neither sets the mark nor counts as
    // a PES. Tables with no PES after them are not reported.
    if (i.PID == PIDPAT) {
      tables = true;
    } else if (i.PID != PIDPMT) {
      ++pes;
      if (tables) out.push_back(pes);
      tables = false;
    }
  }
  return out;
}

// The sink is declared before the muxer because members are built in that order and the muxer
// keeps a pointer to it.
struct MuxerFixture {
  common::BytesWriter sink;
  Muxer mux{sink};

  explicit MuxerFixture(std::vector<uint16_t> pids = {256, 257}) {
    for (uint16_t pid : pids) EXPECT_TRUE(mux.AddElementaryStream({StreamTypeAACAudio, pid, {}}));
    mux.SetPCRPID(pids[0]);
  }
};

TEST(Muxer, TableCadence) {
  const Bytes payload(10, 0xAA);
  {
    // Every 40th PES, counted from the one the tables last preceded.
    MuxerFixture f;
    // The count starts one short of the period, so PES 1 brings the tables and resets it to 0; 40
    // more writes reach PES 41, then 81.
    for (int i = 0; i < 85; ++i) ASSERT_TRUE(f.mux.WriteData(Data(256, payload)));
    EXPECT_EQ(TablePositions(Parse(f.sink.Buffer)), (std::vector<int>{1, 41, 81}));
  }
  {
    // A random-access PES of the PCR PID forces them and restarts the count;
    // one of another PID does not.
    MuxerFixture f;
    for (int i = 1; i <= 60; ++i) {
      // PES 11 forces the tables and the next are due at 11 + 40 = 51. Had PES 20 on PID 257
      // counted too, they would have come at 20 and 60.
      const bool rai = i == 11 || i == 20;
      ASSERT_TRUE(f.mux.WriteData(Data(i == 20 ? 257 : 256, payload, StreamIDAudio, rai)));
    }
    EXPECT_EQ(TablePositions(Parse(f.sink.Buffer)), (std::vector<int>{1, 11, 51}));
  }
  {
    // An empty payload puts out no PES but counts, and due tables still go out.
    MuxerFixture f;
    ASSERT_TRUE(f.mux.WriteData(Data(256, {})));
    auto items = Parse(f.sink.Buffer);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].PID, PIDPAT);
    EXPECT_EQ(items[1].PID, PIDPMT);
    // The empty write above reset the count to 0; these 39 bring it to 39, so the next empty write
    // is the 40th and returns just the two table packets.
    for (int i = 0; i < 39; ++i) ASSERT_TRUE(f.mux.WriteData(Data(256, payload)));
    const size_t before = f.sink.Buffer.size();
    EXPECT_EQ(f.mux.WriteData(Data(256, {})), size_t{2 * PacketSize});
    EXPECT_EQ(f.sink.Buffer.size(), before + 2 * PacketSize);
  }
}

TEST(Muxer, TablesAndVersions) {
  MuxerFixture f({300});
  auto n = f.mux.WriteTables();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2 * PacketSize);
  f.mux.SetPCRPID(300);  // marks the PMT as changed even with the same value
  ASSERT_TRUE(f.mux.WriteTables());
  ASSERT_TRUE(f.mux.WriteTables());
  ASSERT_TRUE(f.mux.AddElementaryStream({StreamTypeH264Video, 301, {}}));
  ASSERT_TRUE(f.mux.WriteTables());

  auto items = Parse(f.sink.Buffer);
  ASSERT_EQ(items.size(), 8u);
  std::vector<int> pat_versions, pmt_versions;
  for (const auto& i : items) (i.PID == PIDPAT ? pat_versions : pmt_versions).push_back(i.Section->VersionNumber);
  EXPECT_EQ(pat_versions, (std::vector<int>{0, 0, 0, 0}));
  // The changes made before the first write do not count, so it goes out as 0. The PCR PID set
  // again gives 1, the unchanged write stays at 1, and the added stream gives 2.
  EXPECT_EQ(pmt_versions, (std::vector<int>{0, 1, 1, 2}));

  const auto& pat = *items[0].PAT;
  EXPECT_EQ(items[0].Section->TableIDExtension, 0);  // transport stream id
  EXPECT_EQ(pat.Programs, (std::vector<PATProgram>{{1, 0x1000}}));
  const auto& pmt = *items[7].PMT;
  EXPECT_EQ(items[7].Section->TableIDExtension, 1);  // program number
  EXPECT_EQ(pmt.PCRPID, 300);
  ASSERT_EQ(pmt.ElementaryStreams.size(), 2u);
  EXPECT_EQ(pmt.ElementaryStreams[1].ElementaryPID, 301);

  // The version wraps modulo 32.
  for (int i = 0; i < 31; ++i) {
    f.mux.SetPCRPID(300);
    ASSERT_TRUE(f.mux.WriteTables());
  }
  items = Parse(f.sink.Buffer);
  // From version 2, 31 more changed writes give 33, which is 1 modulo 32.
  EXPECT_EQ(items.back().Section->VersionNumber, 1);
}

TEST(Muxer, Packetisation) {
  // Payload sizes around the packet boundaries: with a PES header of 14
  // bytes, 170 bytes fill one packet exactly, 169 need one byte of stuffing.
  for (size_t size : {size_t{1}, size_t{169}, size_t{170}, size_t{171}, size_t{354}, size_t{1000}, size_t{70000}}) {
    for (const uint8_t stream_id : {StreamIDAudio, StreamIDVideo}) {
      MuxerFixture f;
      Bytes payload(size);
      // Since 7 is odd, the bytes repeat only after 256, so a piece lost, doubled or shifted at a
      // packet boundary shows in the comparison.
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
      ASSERT_TRUE(f.mux.WriteTables());
      // The write below still puts its own tables ahead of the PES, as WriteTables does not
      // restart the count; the size difference is whole packets all the same.
      const size_t tables = f.sink.Buffer.size();
      ASSERT_TRUE(f.mux.WriteData(Data(257, payload, stream_id)));
      EXPECT_EQ((f.sink.Buffer.size() - tables) % PacketSize, 0u);
      auto pes = testing::PES(Parse(f.sink.Buffer));
      ASSERT_EQ(pes.size(), 1u) << size;
      EXPECT_EQ(pes[0].Payload, payload) << size;
      // Rounds up to whole packets: 171 + 14 = 185 bytes need 2, 354 + 14 = 368 fill 2 exactly,
      // and 70,014 need 381.
      EXPECT_EQ(static_cast<size_t>(pes[0].Packets), (size + 14 + PacketBodySize - 1) / PacketBodySize) << size;
      // The length counts the 8 header bytes after its own field. At 70,000 bytes it no longer
      // fits 16 bits, so the audio stream gets 0 as well.
      const bool bounded = stream_id != StreamIDVideo && size + 8 < 65536;
      EXPECT_EQ(pes[0].Header.PacketLength, bounded ? size + 8 : 0) << size;
    }
  }
}

TEST(Muxer, PiecesGiveTheBytesOfTheJoinedPayload) {
  // The payload cut at various places, empty pieces included, against the
  // same payload in one piece, with and without an adaptation field.
  Bytes payload(1000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  // Each list holds ascending offsets. Without an adaptation field the first packet ends at
  // payload offset 170; 0 and 1000 make an empty piece at the start or end, and a repeated 0 makes
  // two in a row.
  const std::vector<std::vector<size_t>> cuts = {{},         {0},         {1},   {169, 170}, {170},
                                                 {184, 368}, {0, 0, 500}, {999}, {1000},     {3, 4, 5, 600, 601}};
  for (const bool af : {false, true}) {
    for (const auto& at : cuts) {
      std::vector<common::ByteView> pieces;
      size_t from = 0;
      for (size_t c : at) {
        pieces.push_back(common::ByteView(payload).subspan(from, c - from));
        from = c;
      }
      pieces.push_back(common::ByteView(payload).subspan(from));

      MuxerFixture joined;
      ASSERT_TRUE(joined.mux.WriteData(Data(256, payload, StreamIDVideo, af)));
      MuxerFixture gathered;
      // Payload is left empty, so equal output can only come from the pieces.
      MuxerData d = Data(256, {}, StreamIDVideo, af);
      d.Pieces = pieces;
      ASSERT_TRUE(gathered.mux.WriteData(d));
      // Compares the whole output, tables, continuity counters and stuffing included.
      EXPECT_EQ(gathered.sink.Buffer, joined.sink.Buffer) << af << " " << at.size();
    }
  }
  // Pieces that are all empty write no PES, as an empty payload.
  MuxerFixture f;
  const common::ByteView empty[2] = {};
  MuxerData d = Data(257, {});
  d.Pieces = empty;
  ASSERT_TRUE(f.mux.WriteData(d));
  EXPECT_TRUE(testing::PES(Parse(f.sink.Buffer)).empty());
}

TEST(Muxer, AdaptationFieldGoesIntoTheFirstPacketOnly) {
  MuxerFixture f;
  const Bytes payload(500, 1);
  MuxerData d = Data(256, payload, StreamIDVideo, true);
  d.AdaptationField->PCR = PCR{12345, 0};
  // The field takes one length byte, one flags byte and 6 of PCR, so the packets carry 176, 184
  // and 154 bytes of the PES.
  ASSERT_TRUE(f.mux.WriteData(d));
  auto items = Parse(f.sink.Buffer);
  auto pes = testing::PES(items);
  ASSERT_EQ(pes.size(), 1u);
  ASSERT_TRUE(pes[0].AF);
  EXPECT_TRUE(pes[0].AF->RandomAccessIndicator);
  EXPECT_EQ(pes[0].AF->PCR, (PCR{12345, 0}));
  // 500 + 14 bytes after 8 bytes of adaptation field: 3 packets.
  EXPECT_EQ(pes[0].Packets, 3);
  EXPECT_EQ(pes[0].Payload, Bytes(500, 1));
}

TEST(Muxer, LongPMTSpansPackets) {
  common::BytesWriter sink;
  Muxer mux(sink);
  // Each entry takes 5 bytes plus two descriptors of 6, so 20 make 340. With 4 bytes ahead of them
  // and 12 of section header and CRC the section has 356, more than the 183 the first packet
  // holds.
  for (uint16_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(mux.AddElementaryStream({StreamTypePrivateData, static_cast<uint16_t>(256 + i),
                                         {{DescriptorRegistration{0x4B4C5641, {}}},
                                          {DescriptorISO639LanguageAndAudioType{{{"eng", 0}}}}}}));
  }
  mux.SetPCRPID(256);
  ASSERT_TRUE(mux.WriteTables());
  auto items = Parse(sink.Buffer);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Packets, 2);
  ASSERT_EQ(items[1].PMT->ElementaryStreams.size(), 20u);
  EXPECT_EQ(items[1].PMT->ElementaryStreams[19].ElementaryPID, 275);
}

TEST(Muxer, Errors) {
  common::BytesWriter sink;
  Muxer mux(sink);
  // 8191 is the PCR PID a new muxer starts with; no stream can have it, as it is reserved.
  EXPECT_EQ(ErrorOf(mux.WriteTables()), "PCR PID 8191 not found");
  ASSERT_TRUE(mux.AddElementaryStream({StreamTypeH264Video, 256, {}}));
  EXPECT_EQ(ErrorOf(mux.AddElementaryStream({StreamTypeH264Video, 256, {}})), "PID 256 is already declared");
  // Covers both ends of the low range, the PMT's PID, the null PID and a value that does not fit
  // 13 bits.
  for (uint16_t pid : {0, 1, 15, 0x1000, 0x1FFF, 0x2000}) {
    EXPECT_EQ(ErrorOf(mux.AddElementaryStream({StreamTypeH264Video, pid, {}})), "PID " + std::to_string(pid) + " is reserved");
  }
  // The stream is declared, but the first write needs the tables, and these fail for want of a PCR
  // PID.
  EXPECT_EQ(ErrorOf(mux.WriteData(Data(256, Bytes{1}))), "PCR PID 8191 not found");
  mux.SetPCRPID(256);
  EXPECT_EQ(ErrorOf(mux.WriteData(Data(300, Bytes{1}))), "PID 300 not found");
  // None of the failed calls above may have passed anything on to the sink.
  EXPECT_TRUE(sink.Buffer.empty());

  // The sink's error comes back.
  struct FailingWriter : common::Writer {
    common::Status Write(common::ByteView) override { return common::Fail("disk full"); }
  } failing;
  Muxer m2(failing);
  ASSERT_TRUE(m2.AddElementaryStream({StreamTypeH264Video, 256, {}}));
  m2.SetPCRPID(256);
  EXPECT_EQ(ErrorOf(m2.WriteData(Data(256, Bytes{1}))), "disk full");
}

}  // namespace
}  // namespace pelkora::mpegts
