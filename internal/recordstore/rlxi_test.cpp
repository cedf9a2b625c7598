/*
 * Pins the bytes of the box and checks that it survives a trip through a whole initialisation
 * part. The layout test compares a marshalled sample with fixed hex. The round trip registers the
 * box type, puts the sample into a one-track init, writes and rereads it, then repeats this with a
 * version the decoder refuses. The last test hands a cut payload straight to UnmarshalPayload.
 */
#include "internal/recordstore/rlxi.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

namespace velm::recordstore {
namespace {

namespace fmp4 = pelkora::fmp4;
namespace mp4 = pelkora::mp4;
using common::testing::ErrorOf;

Rlxi Sample() {
  Rlxi r;
  r.StreamID = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x41, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  r.SegmentNumber = 3;
  r.DTS = -2'000'000'000;  // a stream whose decode times start below zero
  r.NTP = 1'709'618'889'012'345'000;
  return r;
}

// The size counts 8 header bytes, 4 for version and flags, 16 for StreamID and three 8-byte
// numbers: 8 + 4 + 16 + 24 = 52, or 0x34.
TEST(Rlxi, Layout) {
  auto bytes = mp4::MarshalBox(Sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(common::HexEncode(*bytes),
            "00000034"                          // size 52
            "726c7869"                          // "rlxi"
            "00000000"                          // version, flags
            "6ba7b8109dad41d180b400c04fd430c8"  // StreamID
            "0000000000000003"                  // SegmentNumber
            "ffffffff88ca6c00"                  // DTS, two's complement
            "17b9c95254e0f8a8");                // NTP
}

fmp4::Init InitWith(std::shared_ptr<mp4::Box> box) {
  const common::Bytes sps = *common::HexDecode("6742c028da01e0089f97011000000300100000030320f1832a");
  fmp4::InitTrack track;
  track.ID = 1;
  track.TimeScale = 90000;
  track.Codec = mp4::codecs::H264{sps, {0x68, 0xCE, 0x3C, 0x80}};
  fmp4::Init init;
  init.Tracks.push_back(track);
  init.UserData = {std::move(box)};
  return init;
}

common::Result<fmp4::Init> RoundTrip(const fmp4::Init& init) {
  pelkora::seekablebuffer::Buffer buf;
  if (auto ok = init.Marshal(buf); !ok) return common::Fail(ok.error());
  const common::Bytes bytes(buf.Bytes().begin(), buf.Bytes().end());
  fmp4::Init got;
  mp4::BytesReader src(bytes);
  if (auto ok = got.Unmarshal(src); !ok) return common::Fail(ok.error());
  return got;
}

TEST(Rlxi, InitReadsBack) {
  RegisterBoxes();
  auto box = std::make_shared<Rlxi>(Sample());
  auto got = RoundTrip(InitWith(box));
  ASSERT_TRUE(got) << ErrorOf(got);
  ASSERT_EQ(got->UserData.size(), 1u);
  // The cast succeeds only if the reader built an Rlxi, which depends on the RegisterBoxes call
  // above.
  const auto* back = dynamic_cast<const Rlxi*>(got->UserData[0].get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, *box);
  EXPECT_EQ(back->DTS, -2'000'000'000);

  // Another version: the box does not decode, and the init fails to read.
  auto v1 = std::make_shared<Rlxi>(Sample());
  // MarshalPayload doesn't check the version, so writing succeeds and the error comes from reading
  // back.
  v1->Version = 1;
  EXPECT_EQ(ErrorOf(RoundTrip(InitWith(v1))), "invalid box 'rlxi': unsupported box version");
}

TEST(Rlxi, ShortPayload) {
  Rlxi r;
  // Four zero bytes fill version and flags, so the version check passes; the 3 bytes left are too
  // few for the 16 of StreamID.
  const uint8_t payload[] = {0, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(ErrorOf(r.UnmarshalPayload(common::ByteView(payload, sizeof payload))), "unexpected end of box payload");
}

}  // namespace
}  // namespace velm::recordstore
