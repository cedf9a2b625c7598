/*
 * Checks how the video formats read fmtp parameters, write them back and judge from an RTP payload
 * whether its PTS equals its DTS. Most tests are tables. A reading row goes through Read, which
 * builds the rtpmap and fmtp attributes for payload type 96, and its outcome is checked before the
 * fields are looked at. Parameter sets are fetched with SafeParams and turned into plain bytes for
 * comparison. One test runs a writer thread against a reader to check that the sets change as a
 * pair.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/encoding.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/test_util.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {
namespace {

using testing::As;
using testing::ErrorOf;
using testing::Read;

// The marker keeps an absent set apart from one that is present without bytes, so no row may use
// DE AD as the content of a real set.
common::Bytes Bytes(const std::optional<common::SharedBytes>& b) {
  return b ? common::Bytes(b->begin(), b->end()) : common::Bytes{0xDE, 0xAD};  // marks "absent"
}

TEST(H264, Reading) {
  // 67 42 C0 1E: SPS of Baseline profile, level 3.0; 68 CE 3C 80: PPS.
  const std::string sps = common::Base64Encode(common::Bytes{0x67, 0x42, 0xC0, 0x1E});
  const std::string pps = common::Base64Encode(common::Bytes{0x68, 0xCE, 0x3C, 0x80});
  const std::string sps_with_start_code = common::Base64Encode(common::Bytes{0, 0, 0, 1, 0x67, 0x42});
  // Only the 4-byte start code is removed on reading, so the row with this set expects its 0 0 1
  // back.
  const std::string sps_with_short_start_code = common::Base64Encode(common::Bytes{0, 0, 1, 0x67});
  struct Case {
    std::string fmtp;
    int mode;
    common::Bytes sps;  // {DE AD}: absent
    common::Bytes pps;
    std::string error;
  };
  // The list is split at commas: the first two elements become SPS and PPS, and a third such as
  // "!!" is not even decoded. In the first row profile-level-id disagrees with the SPS and the
  // read still succeeds. Z0LAHg is the valid SPS without its "==" padding, which has to be
  // refused.
  const Case cases[] = {
      {"packetization-mode=1; sprop-parameter-sets=" + sps + "," + pps + "; profile-level-id=ffffff", 1,
       {0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, ""},
      {"packetization-mode=7", 7, {0xDE, 0xAD}, {0xDE, 0xAD}, ""},  // any mode is read
      {"sprop-parameter-sets=" + sps, 0, {0xDE, 0xAD}, {0xDE, 0xAD}, ""},  // a single element is ignored
      {"sprop-parameter-sets=" + sps + "," + pps + ",!!", 0, {0x67, 0x42, 0xC0, 0x1E}, {0x68, 0xCE, 0x3C, 0x80}, ""},
      {"sprop-parameter-sets=" + sps_with_start_code + "," + sps_with_short_start_code, 0, {0x67, 0x42},
       {0, 0, 1, 0x67}, ""},
      {"sprop-parameter-sets=," + pps, 0, {}, {0x68, 0xCE, 0x3C, 0x80}, ""},  // present and empty
      {"packetization-mode=x", 0, {}, {}, "invalid packetization-mode (x)"},
      {"packetization-mode= 1", 0, {}, {}, "invalid packetization-mode ( 1)"},
      {"sprop-parameter-sets=Z0LAHg,aM48gA==", 0, {}, {}, "invalid sprop-parameter-sets (Z0LAHg,aM48gA==)"},
      {"sprop-parameter-sets=" + sps + ",a*==", 0, {}, {}, "invalid sprop-parameter-sets (" + sps + ",a*==)"},
  };
  for (const auto& c : cases) {
    auto r = Read("video", "96", "H264/90000", c.fmtp);
    ASSERT_EQ(ErrorOf(r), c.error) << c.fmtp;
    // A failed read has no format to inspect, so the mode and sets in failing rows are fillers.
    if (!r) continue;
    auto h = As<H264>(r);
    ASSERT_TRUE(h) << c.fmtp;
    EXPECT_EQ(h->PacketizationMode, c.mode) << c.fmtp;
    auto [got_sps, got_pps] = h->SafeParams();
    EXPECT_EQ(Bytes(got_sps), c.sps) << c.fmtp;
    EXPECT_EQ(Bytes(got_pps), c.pps) << c.fmtp;
  }
}

TEST(H264, Writing) {
  using Set = std::optional<common::SharedBytes>;
  struct Case {
    int mode;
    Set sps;
    Set pps;
    FMTPMap want;
  };
  // Mode 0 is not written. The profile-level-id is the hex of SPS bytes 1 to 3, here 64 00 1F; the
  // SPS of three bytes has no byte 3 and yields none. A lone set is written without a comma.
  const Case cases[] = {
      {0, std::nullopt, std::nullopt, {}},
      {1, common::SharedBytes({0x67, 0x64, 0x00, 0x1F, 0xAC}), common::SharedBytes({0x68, 0xEE}),
       {{"packetization-mode", "1"}, {"profile-level-id", "64001F"}, {"sprop-parameter-sets", "Z2QAH6w=,aO4="}}},
      {0, common::SharedBytes({0x67, 0x64, 0x00}), std::nullopt, {{"sprop-parameter-sets", "Z2QA"}}},  // short SPS
      {0, std::nullopt, common::SharedBytes({0x68, 0xEE}), {{"sprop-parameter-sets", "aO4="}}},
  };
  for (const auto& c : cases) {
    H264 h;
    h.PayloadTyp = 96;
    h.PacketizationMode = c.mode;
    h.SafeSetParams(c.sps, c.pps);
    EXPECT_EQ(h.FMTP(), c.want);
    EXPECT_EQ(h.RTPMap(), "H264/90000");
    EXPECT_EQ(h.ClockRate(), 90000);
  }
}

TEST(H264, PTSEqualsDTS) {
  struct Case {
    const char* name;
    common::Bytes payload;
    bool want;
  };
  // The low five bits of the first byte are the unit type: 0x65 gives 5 (IDR), 0x67 gives 7, 0x68
  // gives 8, 0x78 gives 24 (STAP-A) and 0x7C gives 28 (FU-A). One qualifying unit makes a whole
  // STAP-A true, even behind an SEI. The second byte of an FU-A holds the start bit 0x80 and the
  // type, so 0x85 starts an IDR while 0x05 and 0x45 are its middle and end. In the row with the
  // trailing byte, 0x65 is half a size field, not a unit.
  const Case cases[] = {
      {"empty", {}, false},
      {"non-IDR slice", {0x41, 0x9A}, false},
      {"IDR slice", {0x65, 0x88}, true},
      {"SPS", {0x67}, true},
      {"PPS", {0x68}, true},
      {"SEI", {0x06, 0x05}, false},
      // STAP-A header, then size + unit pairs
      {"STAP-A with SPS, PPS, IDR", {0x78, 0x00, 0x02, 0x67, 0x42, 0x00, 0x01, 0x68, 0x00, 0x01, 0x65}, true},
      {"STAP-A with SEI then IDR", {0x78, 0x00, 0x02, 0x06, 0x05, 0x00, 0x01, 0x65}, true},
      {"STAP-A with SEI and non-IDR", {0x78, 0x00, 0x01, 0x06, 0x00, 0x01, 0x41}, false},
      {"STAP-A first size beyond the payload", {0x78, 0x00, 0x09, 0x65}, false},
      {"STAP-A size 0", {0x78, 0x00, 0x00, 0x65}, false},
      {"STAP-A header only", {0x78}, false},
      {"STAP-A one size byte", {0x78, 0x00}, false},
      {"STAP-A trailing byte after a unit", {0x78, 0x00, 0x01, 0x06, 0x65}, false},
      {"FU-A start of IDR", {0x7C, 0x85, 0x88}, true},
      {"FU-A middle of IDR", {0x7C, 0x05, 0x88}, false},
      {"FU-A end of IDR", {0x7C, 0x45, 0x88}, false},
      {"FU-A start of non-IDR", {0x7C, 0x81}, false},
      {"FU-A without FU header", {0x7C}, false},
      {"STAP-B", {0x79, 0x00, 0x00, 0x00, 0x01, 0x65}, false},
  };
  H264 h;
  for (const auto& c : cases) EXPECT_EQ(h.PTSEqualsDTS(c.payload), c.want) << c.name;
}

TEST(H264, ParamsAreReplacedUnderTheLock) {
  // Readers always see a pair that was set together.
  H264 h;
  // Set before the thread starts, so that a reader ahead of the writer's first call already finds
  // both sets; dereferencing an unset optional would be undefined.
  h.SafeSetParams(common::SharedBytes({0x67, 0}), common::SharedBytes({0x68, 0}));
  std::thread writer([&] {
    // The second byte numbers the pair, from 1 to 199 after the 0 above. The bound stays below
    // 256, which a uint8_t counter could not reach.
    for (uint8_t i = 1; i < 200; ++i) h.SafeSetParams(common::SharedBytes({0x67, i}), common::SharedBytes({0x68, i}));
  });
  for (int i = 0; i < 200; ++i) {
    auto [sps, pps] = h.SafeParams();
    // Equal numbers show a matching pair; an old SPS next to a new PPS would differ here.
    ASSERT_EQ((*sps)[1], (*pps)[1]);
    auto fmtp = h.FMTP();
    ASSERT_EQ(fmtp.count("sprop-parameter-sets"), 1u);
    // Cloning reads the sets while the writer runs as well, so the copy must also hold two equal
    // numbers.
    auto copy = h.Clone();
    auto [csps, cpps] = copy->SafeParams();
    ASSERT_EQ((*csps)[1], (*cpps)[1]);
  }
  writer.join();
}

TEST(H265, Reading) {
  // 40 01 0C: VPS; 42 01 01: SPS; 44 01 C0 80: a PPS the reader accepts.
  struct Case {
    std::string fmtp;
    common::Bytes vps, sps, pps;  // {DE AD}: absent
    int max_don_diff;
    std::string error;
  };
  // Each set has its own key, and a row may lack some of them. Error texts print the whole map in
  // key order, hence sprop-sps before sprop-vps although the line has them the other way round. A
  // PPS is parsed as well as decoded: QgEB is 42 01 01, of type 33 and not 34, and RAE= is the
  // header 44 01 with nothing behind it.
  const Case cases[] = {
      {"sprop-vps=QAEM; sprop-sps=QgEB; sprop-pps=RAHAgA==; sprop-max-don-diff=0", {0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01},
       {0x44, 0x01, 0xC0, 0x80}, 0, ""},
      {"sprop-pps=AAAAAUQBwIA=", {0xDE, 0xAD}, {0xDE, 0xAD}, {0x44, 0x01, 0xC0, 0x80}, 0, ""},  // start code removed
      {"sprop-max-don-diff=3", {0xDE, 0xAD}, {0xDE, 0xAD}, {0xDE, 0xAD}, 3, ""},
      {"sprop-max-don-diff=abc", {}, {}, {}, 0, "invalid sprop-max-don-diff (map[sprop-max-don-diff:abc])"},
      {"sprop-vps=QAEM; sprop-sps=!", {}, {}, {}, 0, "invalid sprop-sps (map[sprop-sps:! sprop-vps:QAEM])"},
      {"sprop-vps=Q", {}, {}, {}, 0, "invalid sprop-vps (map[sprop-vps:Q])"},
      {"sprop-pps=%", {}, {}, {}, 0, "invalid sprop-pps (map[sprop-pps:%])"},
      {"sprop-pps=QgEB", {}, {}, {}, 0, "invalid PPS: not a PPS"},
      {"sprop-pps=RAE=", {}, {}, {}, 0, "invalid PPS: not enough bits"},
  };
  for (const auto& c : cases) {
    auto r = Read("video", "96", "H265/90000", c.fmtp);
    ASSERT_EQ(ErrorOf(r), c.error) << c.fmtp;
    if (!r) continue;
    auto h = As<H265>(r);
    ASSERT_TRUE(h) << c.fmtp;
    auto [vps, sps, pps] = h->SafeParams();
    EXPECT_EQ(Bytes(vps), c.vps) << c.fmtp;
    EXPECT_EQ(Bytes(sps), c.sps) << c.fmtp;
    EXPECT_EQ(Bytes(pps), c.pps) << c.fmtp;
    EXPECT_EQ(h->MaxDONDiff, c.max_don_diff) << c.fmtp;
  }
}

TEST(H265, Writing) {
  H265 h;
  // With no sets and a MaxDONDiff of 0 there is nothing to write.
  EXPECT_EQ(h.FMTP(), FMTPMap{});
  h.MaxDONDiff = 2;
  // The absent VPS gets no key, while the PPS without bytes gets a key with an empty value.
  h.SafeSetParams(std::nullopt, common::SharedBytes({0x42, 0x01}), common::SharedBytes(common::Bytes{}));
  EXPECT_EQ(h.FMTP(), (FMTPMap{{"sprop-max-don-diff", "2"}, {"sprop-pps", ""}, {"sprop-sps", "QgE="}}));
  EXPECT_EQ(h.RTPMap(), "H265/90000");
}

// Types here are 0x26 >> 1 = 19, 0x28 >> 1 = 20 and 0x2A >> 1 = 21 for the random access pictures,
// 32 to 34 for the parameter sets, 48 for an aggregation packet and 49 for a fragmentation unit.
// The third byte of a fragmentation unit has the start bit 0x80 and the type in its low six bits:
// 0x94 starts type 20, whereas 0x15 is type 21 without the start bit.
TEST(H265, PTSEqualsDTS) {
  struct Case {
    const char* name;
    common::Bytes payload;
    bool want;
  };
  // The first byte holds the type shifted left by one.
  const Case cases[] = {
      {"empty", {}, false},
      {"TRAIL_R", {0x02, 0x01}, false},
      {"IDR_W_RADL", {0x26, 0x01}, true},
      {"IDR_N_LP", {0x28, 0x01}, true},
      {"CRA", {0x2A, 0x01}, true},
      {"VPS", {0x40, 0x01}, true},
      {"SPS", {0x42, 0x01}, true},
      {"PPS", {0x44, 0x01}, true},
      {"SEI", {0x4E, 0x01}, false},
      {"type 35 (AUD)", {0x46, 0x01}, false},
      // aggregation packet: 2-byte header, then size + unit pairs
      {"AP with VPS", {0x60, 0x01, 0x00, 0x02, 0x40, 0x01}, true},
      {"AP with SEI then CRA", {0x60, 0x01, 0x00, 0x02, 0x4E, 0x01, 0x00, 0x02, 0x2A, 0x01}, true},
      {"AP of 3 bytes", {0x60, 0x01, 0x00}, false},
      {"AP size beyond the payload", {0x60, 0x01, 0x00, 0x05, 0x2A, 0x01}, false},
      {"AP size 0", {0x60, 0x01, 0x00, 0x00, 0x2A, 0x01}, false},
      {"AP one byte after a unit", {0x60, 0x01, 0x00, 0x02, 0x02, 0x01, 0x00}, false},
      {"FU start of IDR_N_LP", {0x62, 0x01, 0x94}, true},
      {"FU start of TRAIL_R", {0x62, 0x01, 0x81}, false},
      {"FU middle of CRA", {0x62, 0x01, 0x15}, false},
      {"FU of 2 bytes", {0x62, 0x01}, false},
  };
  H265 h;
  for (const auto& c : cases) EXPECT_EQ(h.PTSEqualsDTS(c.payload), c.want) << c.name;
}

TEST(OtherVideo, Reading) {
  struct Case {
    const char* rtpmap;
    const char* fmtp;
    std::string error;
    FMTPMap written;  // what the format writes back
  };
  // Unknown keys, such as other=x, are dropped and not written back. 2147483648 is one more than
  // 31 bits can hold. MP4V-ES writes a profile-level-id of 1 when none was given, and its config
  // comes back in upper case.
  const Case cases[] = {
      {"AV1/90000", "level-idx=5; profile=1; tier=1; other=x", "", {{"level-idx", "5"}, {"profile", "1"}, {"tier", "1"}}},
      {"AV1/90000", "tier=1", "", {{"tier", "1"}}},
      {"AV1/90000", "level-idx=-1", "invalid level-idx: -1", {}},
      {"AV1/90000", "profile=a", "invalid profile: a", {}},
      {"AV1/90000", "tier=2147483648", "invalid tier: 2147483648", {}},
      {"VP8/90000", "max-fr=30; max-fs=3600", "", {{"max-fr", "30"}, {"max-fs", "3600"}}},
      {"VP8/90000", "max-fr=", "invalid max-fr: ", {}},
      {"VP8/90000", "max-fs=1.5", "invalid max-fs: 1.5", {}},
      {"VP8/90000", "profile-id=x", "", {}},  // not a key of VP8
      {"VP9/90000", "profile-id=2", "", {{"profile-id", "2"}}},
      {"VP9/90000", "profile-id=x", "invalid profile-id: x", {}},
      {"VP9/90000", "max-fr=x", "invalid max-fr: x", {}},
      {"MP4V-ES/90000", "", "", {{"profile-level-id", "1"}}},
      {"MP4V-ES/90000", "profile-level-id=3; config=000001b0f5000001b509000001000000012000",
       "", {{"config", "000001B0F5000001B509000001000000012000"}, {"profile-level-id", "3"}}},
      {"MP4V-ES/90000", "config=zz", "invalid config: zz", {}},
      {"MP4V-ES/90000", "config=000001b6", "invalid config: ", {}},  // message of the check follows
      {"MP4V-ES/90000", "profile-level-id=x", "invalid profile-level-id: x", {}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.rtpmap) + " " + c.fmtp;
    // An empty fmtp column means no fmtp attribute at all, not one that holds just the payload
    // type.
    auto r = Read("video", "96", c.rtpmap, *c.fmtp != 0 ? std::optional<std::string_view>(c.fmtp) : std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << name << ": " << ErrorOf(r);
      EXPECT_EQ((*r)->FMTP(), c.written) << name;
      EXPECT_EQ((*r)->RTPMap(), c.rtpmap) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(ErrorOf(r).substr(0, c.error.size()), c.error) << name;
      // An expected text ending in a blank is compared as a prefix only. That suits the config
      // row, whose tail comes from the check, and also takes in the row with the empty max-fr.
      if (c.error.back() != ' ') {
        EXPECT_EQ(ErrorOf(r), c.error) << name;
      }
    }
  }
}

TEST(MPEG4Video, ConfigIsGuarded) {
  // The cast pointer shares ownership, so the format outlives the temporary result it came from.
  auto f = As<MPEG4Video>(Read("video", "96", "MP4V-ES/90000"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ProfileLevelID, 1);
  EXPECT_FALSE(f->SafeParams());
  f->SafeSetParams(common::SharedBytes(common::Bytes{}));  // present and empty differs from absent
  EXPECT_EQ(f->FMTP(), (FMTPMap{{"config", ""}, {"profile-level-id", "1"}}));
}

}  // namespace
}  // namespace rivelka::format
