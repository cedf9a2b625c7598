/*
 * Checks the RTCP feedback records in both directions, bytes to records through Unmarshal and
 * records to bytes through Marshal. The byte vectors at the top are well-formed packets: the first
 * test joins them into one buffer, and later tests copy them and change bytes at fixed offsets. A
 * change to a vector therefore also moves the offsets and the expected numbers in the tables
 * further down. Other tests build records in code and check what PairsFor and Build produce and
 * which records Marshal refuses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "rtsplib/rtcp/packet.hpp"

namespace rivelka::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// In the first mask, 0x0005, bits 0 and 2 are set, naming 65534 + 1 = 65535 and 65534 + 3 = 65537,
// which is 1 modulo 2^16. The second mask, 0x8000, has only bit 15 and so tests the far end of the
// window, 10 + 16 = 26.
const Bytes kNack = {
    0x81, 0xCD, 0x00, 0x04,  // V=2, FMT=1; PT=205 (transport-layer feedback); length 4 words
    0x11, 0x11, 0x11, 0x11,  // packet sender SSRC
    0x22, 0x22, 0x22, 0x22,  // media source SSRC
    0xFF, 0xFE, 0x00, 0x05,  // PID 65534, BLP: 65535 and 1 (wraps)
    0x00, 0x0A, 0x80, 0x00,  // PID 10, BLP: 26
};

const Bytes kPictureLoss = {
    0x81, 0xCE, 0x00, 0x02,  // V=2, FMT=1; PT=206 (payload-specific feedback); length 2 words
    0x00, 0x00, 0x00, 0x00,  // packet sender SSRC 0
    0x22, 0x22, 0x22, 0x22,  // media source SSRC
};

const Bytes kFullIntraRequest = {
    0x84, 0xCE, 0x00, 0x06,  // V=2, FMT=4; PT=206; length 6 words
    0x11, 0x11, 0x11, 0x11,  // packet sender SSRC
    0x00, 0x00, 0x00, 0x00,  // media source SSRC (unused)
    0x22, 0x22, 0x22, 0x22,  // entry 1: SSRC
    0x07, 0x00, 0x00, 0x00,  //   command sequence number 7, reserved
    0x33, 0x33, 0x33, 0x33,  // entry 2: SSRC
    0x08, 0x00, 0x00, 0x00,  //   command sequence number 8, reserved
};

// The exponent is the upper six bits of byte 17 and the mantissa its lower two bits with the next
// two bytes. 0x0B is 000010 11, so the exponent is 2 and the mantissa 0x3D1A6; 250278 * 4 gives
// 1001112.
const Bytes kRemb = {
    0x8F, 0xCE, 0x00, 0x06,  // V=2, FMT=15; PT=206; length 6 words
    0x11, 0x11, 0x11, 0x11,  // packet sender SSRC
    0x00, 0x00, 0x00, 0x00,  // media source SSRC (unused)
    'R',  'E',  'M',  'B',   // unique identifier
    0x02, 0x0B, 0xD1, 0xA6,  // 2 SSRCs; exponent 2, mantissa 0x3D1A6 (250278): 1001112 bit/s
    0x22, 0x22, 0x22, 0x22,  // SSRC 1
    0x33, 0x33, 0x33, 0x33,  // SSRC 2
};

// The two chunks cover 7 + 13 = 20 statuses. Fifteen small deltas take one byte each and the large
// one two, 17 bytes in all, so 3 bytes of padding complete the last word and the P bit must be
// set.
const Bytes kTransportFeedback = {
    0xAF, 0xCD, 0x00, 0x0A,  // V=2, P=1, FMT=15; PT=205; length 10 words
    0x11, 0x11, 0x11, 0x11,  // packet sender SSRC
    0x22, 0x22, 0x22, 0x22,  // media source SSRC
    0x00, 0x64, 0x00, 0x14,  // base sequence number 100, 20 statuses
    0xFF, 0xFF, 0xFE, 0x03,  // reference time -2 (x 64 ms), feedback packet count 3
    0xD8, 0x40,              // two-bit vector: small, large, not received, small, 0, 0, 0 (7 statuses)
    0x20, 0x0D,              // run of 13 small deltas
    0x10, 0x80, 0x05, 0x01,  // deltas: small 16; large -32763; small 1,
    0x02, 0x03, 0x04, 0x05,  //   then small 2 to 14
    0x06, 0x07, 0x08, 0x09,  //
    0x0A, 0x0B, 0x0C, 0x0D,  //
    0x0E, 0x00, 0x00, 0x03,  //   padding of 3 bytes, the last one the count
};

// The five packets go in as one compound buffer of 132 bytes, so this also checks that each length
// field leads to the start of the next packet.
TEST(Feedback, ReadsEachRecordAndWritesItBack) {
  Bytes in;
  for (const auto* b : {&kNack, &kPictureLoss, &kFullIntraRequest, &kRemb, &kTransportFeedback}) {
    in.insert(in.end(), b->begin(), b->end());
  }
  auto pkts = Unmarshal(in);
  ASSERT_TRUE(pkts) << pkts.error().Message();
  ASSERT_EQ(pkts->size(), 5u);

  const auto& nack = std::get<GenericNack>((*pkts)[0]);
  EXPECT_EQ(nack.SenderSSRC, 0x11111111u);
  EXPECT_EQ(nack.MediaSSRC, 0x22222222u);
  std::vector<uint16_t> lost;
  // The order matters as well as the content: each pair gives its packet id first, then its mask
  // from the lowest bit up.
  nack.ForEachLost([&lost](uint16_t s) { lost.push_back(s); });
  EXPECT_EQ(lost, (std::vector<uint16_t>{65534, 65535, 1, 10, 26}));

  EXPECT_EQ(std::get<PictureLossIndication>((*pkts)[1]), (PictureLossIndication{0, 0x22222222}));

  const auto& fir = std::get<FullIntraRequest>((*pkts)[2]);
  EXPECT_EQ(fir.Entries, (std::vector<FullIntraRequestEntry>{{0x22222222, 7}, {0x33333333, 8}}));

  const auto& remb = std::get<ReceiverEstimatedMaxBitrate>((*pkts)[3]);
  EXPECT_EQ(remb.Bitrate, 1001112u);
  EXPECT_EQ(remb.SSRCs, (std::vector<uint32_t>{0x22222222, 0x33333333}));

  const auto& twcc = std::get<TransportWideFeedback>((*pkts)[4]);
  EXPECT_EQ(twcc.BaseSequenceNumber, 100);
  EXPECT_EQ(twcc.PacketStatusCount, 20);
  EXPECT_EQ(twcc.ReferenceTime, -2);
  EXPECT_EQ(twcc.FeedbackPacketCount, 3);
  using S = PacketStatus;
  // The three trailing zeros of the vector chunk count as packets that were not received, because
  // the status count of 20 includes them.
  std::vector<PacketStatus> want = {S::SmallDelta,  S::LargeDelta,  S::NotReceived, S::SmallDelta,
                                    S::NotReceived, S::NotReceived, S::NotReceived};
  want.insert(want.end(), 13, S::SmallDelta);
  EXPECT_EQ(twcc.Statuses(), want);
  // There are 16 deltas for 20 statuses: a packet that was not received has no entry here.
  std::vector<int16_t> deltas = {16, -32763};
  for (int16_t d = 1; d <= 14; ++d) deltas.push_back(d);
  EXPECT_EQ(twcc.RecvDeltas, deltas);

  auto out = Marshal(*pkts);
  ASSERT_TRUE(out) << out.error().Message();
  // Equality with the input means that the padding and P bit of the last packet must be reproduced
  // too, not just the field values.
  EXPECT_EQ(*out, in);
}

TEST(Feedback, OtherApplicationLayerFeedbackStaysRaw) {
  Bytes other = kRemb;
  // Byte 12 is the first letter of the identifier, after 4 bytes of header and 8 of SSRCs. An
  // unknown identifier must not make the whole parse fail.
  other[12] = 'X';
  auto pkts = Unmarshal(other);
  ASSERT_TRUE(pkts);
  EXPECT_TRUE(std::holds_alternative<RawPacket>((*pkts)[0]));
  // So does a feedback format without a record (PT 206, FMT 2: slice loss).
  other = kPictureLoss;
  other[0] = 0x82;
  pkts = Unmarshal(other);
  ASSERT_TRUE(pkts);
  EXPECT_TRUE(std::holds_alternative<RawPacket>((*pkts)[0]));
}

// The differences from 65530 are 5, 6, 15 and 16, which set bits 4, 5, 14 and 15. 40 is 30 away,
// beyond the 16 a mask reaches.
TEST(Feedback, NackPairsForLostSequenceNumbers) {
  const std::vector<uint16_t> lost = {65530, 65535, 0, 9, 10, 40};
  const auto pairs = GenericNack::PairsFor(lost);
  // 65530 covers up to 65530 + 16 = 10 (wrapping); 40 starts a pair.
  EXPECT_EQ(pairs, (std::vector<NackPair>{{65530, 0x8000 | 0x4000 | 0x0020 | 0x0010}, {40, 0}}));
  GenericNack nack{1, 2, pairs};
  std::vector<uint16_t> back;
  nack.ForEachLost([&back](uint16_t s) { back.push_back(s); });
  EXPECT_EQ(back, lost);
}

TEST(Feedback, TransportFeedbackBuildRoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::optional<int16_t>> arrival;
  };
  // The loss at index 5000 splits the list into a run of 5000, a single loss and a run of 4999.
  std::vector<std::optional<int16_t>> long_run(10000, int16_t{4});
  long_run[5000] = std::nullopt;
  std::vector<std::optional<int16_t>> mixed;
  for (int i = 0; i < 100; ++i) {
    // Mixes the three statuses: multiples of 3 are lost, the remaining multiples of 5 get -7,
    // which is negative and needs a large delta, and the others get their index, at most 98, which
    // fits a small one.
    mixed.push_back(i % 3 == 0 ? std::nullopt : std::optional<int16_t>(static_cast<int16_t>(i % 5 == 0 ? -7 : i)));
  }
  const Case cases[] = {
      {"one packet", {int16_t{0}}},
      {"one lost packet", {std::nullopt}},
      {"large deltas only", {int16_t{300}, int16_t{-1}, int16_t{32767}, int16_t{-32768}}},
      {"long runs", long_run},
      {"mixed", mixed},
  };
  for (const auto& c : cases) {
    // The arguments sit at limits: -8388608 is the lowest signed 24-bit reference time, 255 the
    // highest 8-bit packet count, and from base 65500 the sequence numbers wrap after 36 packets.
    const auto fb = TransportWideFeedback::Build(1, 2, 65500, -8388608, 255, c.arrival);
    auto bytes = fb.Marshal();
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().Message();
    EXPECT_EQ(bytes->size() % 4, 0u) << c.name;
    TransportWideFeedback back;
    ASSERT_TRUE(back.Unmarshal(*bytes)) << c.name;
    EXPECT_EQ(back, fb) << c.name;
    const auto statuses = back.Statuses();
    ASSERT_EQ(statuses.size(), c.arrival.size()) << c.name;
    // Statuses and deltas advance separately: this index moves only on a received packet, since
    // lost ones have no delta.
    size_t next = 0;
    for (size_t i = 0; i < statuses.size(); ++i) {
      ASSERT_EQ(statuses[i] != PacketStatus::NotReceived, c.arrival[i].has_value()) << c.name << " " << i;
      if (c.arrival[i]) {
        EXPECT_EQ(back.RecvDeltas[next++], *c.arrival[i]) << c.name << " " << i;
      }
    }
  }
  // Runs take run-length chunks: 10000 packets with one loss take a handful.
  EXPECT_LE(TransportWideFeedback::Build(1, 2, 0, 0, 0, long_run).Chunks.size(), 5u);
}

// Each case breaks one rule of an otherwise valid packet and expects both the exact message and
// the error kind. The sizes in the messages count what is left after the header, the SSRCs and any
// padding.
TEST(Feedback, LengthsThatLieAreRefused) {
  auto patched = [](Bytes b, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
    for (auto [at, v] : changes) b[at] = v;
    return b;
  };
  // Without the P bit, and one more word of zeros.
  auto grown = [](Bytes b) {
    b[0] &= static_cast<uint8_t>(~0x20);
    b[b.size() - 1] = 0;
    b.insert(b.end(), 4, 0);
    b[3] = static_cast<uint8_t>(b[3] + 1);
    return b;
  };
  // Drops whole words from the end and lowers the length field to match, so that the packet still
  // frames correctly and the record's own check has to refuse it. Only the low length byte is
  // changed, which is enough for these short packets.
  auto cut = [](Bytes b, size_t words) {
    b.resize(b.size() - words * 4);
    b[3] = static_cast<uint8_t>(b[3] - words);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
    const common::ErrorKind* kind;
  };
  // The less obvious numbers: with a count of 65535, the delta bytes are read on as run-length
  // chunks, 0x1080 for instance as 4224 packets, until 16325 statuses are reached. The 7 bytes
  // after the deltas are the 3 former padding bytes and the added word.
  const Case cases[] = {
      {"NACK without pairs", cut(kNack, 2), "RTCP generic NACK of 0 bytes holds no whole pairs", &ErrInvalidLength},
      {"NACK whose padding leaves half a pair", patched(kNack, {{0, 0xA1}, {19, 0x02}}),
       "RTCP generic NACK of 6 bytes holds no whole pairs", &ErrInvalidLength},
      {"feedback without its SSRCs",
       {0x81, 0xCE, 0x00, 0x01, 0, 0, 0, 0},
       "RTCP picture loss indication too short: 4 bytes",
       &ErrPacketTooShort},
      {"FIR with half an entry", cut(kFullIntraRequest, 1),
       "RTCP full intra request of 12 bytes holds no whole entries", &ErrInvalidLength},
      {"REMB with more SSRCs than its length", patched(kRemb, {{16, 3}}), "RTCP REMB of 16 bytes for 3 SSRCs",
       &ErrInvalidLength},
      {"REMB with fewer SSRCs than its length", patched(kRemb, {{16, 1}}), "RTCP REMB of 16 bytes for 1 SSRCs",
       &ErrInvalidLength},
      {"REMB beyond 64 bits", patched(kRemb, {{17, 0xFF}}), "RTCP REMB bitrate 250278 * 2^63 exceeds 64 bits",
       &ErrFieldOutOfRange},
      {"TWCC whose count outruns the packet", patched(kTransportFeedback, {{14, 0xFF}, {15, 0xFF}}),
       "RTCP transport-wide feedback chunks end after 16325 of 65535 statuses", &ErrInvalidLength},
      {"TWCC with a run beyond its count", patched(kTransportFeedback, {{15, 10}}),
       "RTCP transport-wide feedback run of 13 beyond the 3 statuses left", &ErrInvalidPacket},
      {"TWCC with a reserved status", patched(kTransportFeedback, {{20, 0xFC}}),
       "RTCP transport-wide feedback with a reserved status", &ErrInvalidPacket},
      {"TWCC with fewer deltas than received packets", cut(patched(kTransportFeedback, {{0, 0x8F}}), 2),
       "RTCP transport-wide feedback has 12 bytes for 17 bytes of deltas", &ErrInvalidLength},
      {"TWCC with bytes after its deltas", grown(kTransportFeedback),
       "RTCP transport-wide feedback has 7 bytes after its deltas", &ErrInvalidLength},
      {"TWCC of no packets", patched(kTransportFeedback, {{15, 0}}), "RTCP transport-wide feedback of no packets",
       &ErrInvalidPacket},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
  }
}

TEST(Feedback, MarshalRefusesRecordsThatDoNotFit) {
  // Gives an empty string when Marshal succeeds, so a record accepted by mistake fails the
  // comparison with the expected message.
  auto error_of = [](const Packet& p) {
    auto r = Marshal(p);
    return r ? std::string() : std::string(r.error().Message());
  };
  EXPECT_EQ(error_of(GenericNack{}), "RTCP generic NACK without pairs");
  EXPECT_EQ(error_of(FullIntraRequest{}), "RTCP full intra request without entries");
  ReceiverEstimatedMaxBitrate remb;
  // The count field of the packet has 8 bits, so 256 is the first size that does not fit.
  remb.SSRCs.resize(256);
  EXPECT_EQ(error_of(remb), "RTCP REMB with 256 SSRCs exceeds 255");
  auto twcc = TransportWideFeedback::Build(1, 2, 0, 0, 0, std::vector<std::optional<int16_t>>{int16_t{1}});
  twcc.RecvDeltas.push_back(2);
  EXPECT_EQ(error_of(twcc), "RTCP transport-wide feedback: 1 chunks and 2 deltas do not match 1 statuses");
  twcc.RecvDeltas = {300};  // a small status cannot carry it
  EXPECT_EQ(error_of(twcc), "RTCP transport-wide feedback: 1 chunks and 1 deltas do not match 1 statuses");
  // Makes the delta valid again, so that the reference time is the one thing left to refuse.
  // 0x800000 is one above 8388607, the highest signed 24-bit value.
  twcc.RecvDeltas = {3};
  twcc.ReferenceTime = 0x800000;
  EXPECT_EQ(error_of(twcc), "RTCP transport-wide feedback reference time 8388608 exceeds 24 bits");
}

}  // namespace
}  // namespace rivelka::rtcp
