/*
 * Checks how long Opus packets are reckoned to last and which formats get an RTP decoder or
 * encoder. The first two tests walk tables of cases, with a trace naming the case that failed. The
 * last one drives a single H.264 encoder, first with a unit too big for one packet, then with a
 * payload of another codec.
 */
#include "internal/stream/rtp_coders.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
using common::testing::ErrorOf;
using testing::B;

// Durations are in ticks of Opus's 48 kHz RTP clock: frame length times frame count. In {0xF8 | 3,
// 0x05} the low two bits of the first byte are 3, so the count is read from the second byte: 5 *
// 960 = 4800. An empty packet, or one that lacks this count byte, gives 0.
TEST(RTPCoders, OpusPacketDuration) {
  struct Case {
    std::vector<uint8_t> packet;
    int64_t duration;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{0xF8}, 960},           // CELT 20 ms, one frame
      {{0xF8 | 1}, 1920},      // two frames
      {{0xF8 | 2}, 1920},      // two frames of different sizes
      {{0xF8 | 3, 0x05}, 4800},  // five frames
      {{0xF8 | 3}, 0},         // frame count missing
      {{0x00}, 480},           // SILK 10 ms
      {{0x18}, 2880},          // SILK 60 ms
      {{0x60}, 480},           // hybrid 10 ms
      {{0x68}, 960},           // hybrid 20 ms
      {{0x80}, 120},           // CELT 2.5 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packet));
    EXPECT_EQ(OpusPacketDuration(c.packet), c.duration);
  }
}

// Which kinds have a depacketiser and a packetiser.
TEST(RTPCoders, Availability) {
  auto flac = std::make_shared<fmt::Generic>();
  flac->RTPMa = "FLAC/48000/2";
  auto other = std::make_shared<fmt::Generic>();
  other->RTPMa = "private/90000";
  auto lpcm = std::make_shared<fmt::LPCM>();
  lpcm->BitDepth = 16;
  lpcm->SampleRate = 48000;
  lpcm->ChannelCount = 2;
  auto g711 = std::make_shared<fmt::G711>();
  g711->SampleRate = 8000;
  g711->ChannelCount = 1;
  struct Case {
    std::string name;
    std::shared_ptr<fmt::Format> format;
    // False expects a successful result that holds null: having no depacketiser is not an error,
    // so callers must check the pointer as well.
    bool decoder;
    std::string encoder_error;
  };
  const std::vector<Case> cases = {
      {"H.264", std::make_shared<fmt::H264>(), true, "unsupported packetization mode: 0"},
      {"Opus", std::make_shared<fmt::Opus>(), true, ""},
      {"G.711", g711, true, ""},
      {"LPCM", lpcm, true, ""},
      {"G.722", std::make_shared<fmt::G722>(), false, "RTP encoder not available for format *format.G722"},
      {"MPEG-TS", std::make_shared<fmt::MPEGTS>(), false, "RTP encoder not available for format *format.MPEGTS"},
      {"FLAC", flac, false, ""},
      {"generic", other, false, "RTP encoder not available for format *format.Generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = NewRTPDecoder(*c.format);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec != nullptr, c.decoder);
    EXPECT_EQ(ErrorOf(NewRTPEncoder(*c.format, 1460, std::nullopt, std::nullopt)), c.encoder_error);
  }
}

// The stream's size, SSRC and first sequence number reach the packetiser.
TEST(RTPCoders, EncoderSettings) {
  auto h264 = std::make_shared<fmt::H264>();
  h264->PayloadTyp = 96;
  // Mode 1 permits fragmentation; the default mode 0 is refused, as the table above shows.
  h264->PacketizationMode = 1;
  auto enc = NewRTPEncoder(*h264, 100, 0xCAFE, 65535);
  ASSERT_TRUE(enc);
  // One NAL unit of 250 bytes against a limit of 100: its header byte moves into the two-byte
  // fragment headers, leaving 249 bytes to split as 98 + 98 + 53, hence three packets.
  std::vector<uint8_t> idr(250, 7);
  idr[0] = 0x65;
  auto pkts = (*enc)->Encode(unit::PayloadH264({B(idr)}));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 3U);
  // Starts at the largest 16-bit value, so the expected numbers wrap: 65535, 0, 1.
  uint16_t seq = 65535;
  for (const auto& p : *pkts) {
    EXPECT_EQ(p.SSRC, 0xCAFEU);
    EXPECT_EQ(p.SequenceNumber, seq++);
    EXPECT_LE(p.Payload.size(), 100U);
  }
  EXPECT_EQ(ErrorOf((*enc)->Encode(unit::PayloadOpus({B({1})}))), "payload of unexpected kind");
}

}  // namespace
}  // namespace velm::stream
