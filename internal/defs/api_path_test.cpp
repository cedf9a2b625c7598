/*
 * Pins the JSON text that tracks, paths and path lists produce. The codec tests build a format,
 * pass it through PropsJSON and compare with a literal; the H.264 cases take their SPS from a
 * small bit writer or from hex. The path tests fill an APIPath by hand and compare it with a
 * golden text or one key. The list test sets two serializers against each other, so a change to
 * one has to be matched in the other.
 */
#include "internal/defs/api_path.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/defs/golden_test_util.hpp"
#include "internal/defs/record_json.hpp"
#include "medialib/codecs/mpeg4audio/audio_specific_config.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::defs {
namespace {

namespace fmt = rivelka::format;

// Writes bits most significant first, Exp-Golomb codes, and the emulation
// prevention bytes of a NAL unit (H.264 7.3.1).
class NALWriter {
 public:
  // Appends the low n bits of v and drops the bits above them: U(5, 3) appends 1, 0, 1. An n of 0
  // appends nothing, and n may be at most 64, the width of v.
  void U(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
  }
  // Writes v + 1 in binary, preceded by one zero for each bit after its first. For v = 19, x is 20
  // (binary 10100), n ends at 4 and the code is 0000 10100; v = 0 gives the single bit 1.
  void UE(uint32_t v) {
    // Widened before the addition, so the largest 32-bit v becomes 2^32 instead of wrapping to 0.
    const uint64_t x = uint64_t{v} + 1;
    int n = 0;
    while ((x >> n) > 1) ++n;
    U(0, n);
    U(x, n + 1);
  }
  // Ends the unit and packs the bits into bytes. It adds to bits_ without clearing it, so it is
  // called once, after the last field.
  common::SharedBytes NALU() {
    U(1, 1);  // rbsp_stop_one_bit
    while (bits_.size() % 8 != 0) bits_.push_back(false);
    common::Bytes out;
    // Length of the run of zero bytes that ends the output. 00 00 01 comes out as 00 00 03 01, and
    // four zero bytes as 00 00 03 00 00, since the inserted 3 restarts the count.
    int zeros = 0;
    for (size_t i = 0; i < bits_.size(); i += 8) {
      uint8_t b = 0;
      for (size_t k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | (bits_[i + k] ? 1 : 0));
      // The header byte is not part of the RBSP.
      if (i > 0 && zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return common::SharedBytes(std::move(out));
  }

 private:
  std::vector<bool> bits_;
};

// A Baseline SPS of 320x240, level 3, with or without VUI timing.
common::SharedBytes BaselineSPS(std::optional<std::pair<uint32_t, uint32_t>> timing) {
  NALWriter w;
  w.U(0x67, 8);  // NAL header: SPS
  w.U(66, 8);    // profile_idc
  w.U(0xC0, 8);  // constraint flags
  w.U(30, 8);    // level_idc
  w.UE(0);       // seq_parameter_set_id
  w.UE(0);       // log2_max_frame_num_minus4
  // Type 2 has no further order count fields, so max_num_ref_frames follows directly.
  w.UE(2);       // pic_order_cnt_type
  w.UE(1);       // max_num_ref_frames
  w.U(0, 1);     // gaps_in_frame_num_value_allowed_flag
  // (19 + 1) * 16 = 320 pixels; the next field gives (14 + 1) * 16 = 240 lines, as the frame is
  // not interlaced and not cropped.
  w.UE(19);      // pic_width_in_mbs_minus1
  w.UE(14);      // pic_height_in_map_units_minus1
  w.U(1, 1);     // frame_mbs_only_flag
  w.U(1, 1);     // direct_8x8_inference_flag
  w.U(0, 1);     // frame_cropping_flag
  w.U(timing ? 1 : 0, 1);  // vui_parameters_present_flag
  if (timing) {
    w.U(0, 1);  // aspect_ratio_info_present_flag
    w.U(0, 1);  // overscan_info_present_flag
    w.U(0, 1);  // video_signal_type_present_flag
    w.U(0, 1);  // chroma_loc_info_present_flag
    w.U(1, 1);  // timing_info_present_flag
    // The frame rate is time_scale / (2 * num_units_in_tick). A value of 1 begins with 31 zero
    // bits, which hold three whole zero bytes at any alignment and so make NALU() insert an
    // emulation prevention byte.
    w.U(timing->first, 32);   // num_units_in_tick
    w.U(timing->second, 32);  // time_scale
    w.U(1, 1);  // fixed_frame_rate_flag
    w.U(0, 1);  // nal_hrd_parameters_present_flag
    w.U(0, 1);  // vcl_hrd_parameters_present_flag
    w.U(0, 1);  // pic_struct_present_flag
    w.U(0, 1);  // bitstream_restriction_flag
  }
  return w.NALU();
}

common::SharedBytes Hex(std::string_view h) { return common::SharedBytes(*common::HexDecode(h)); }

// Compares as text, so key order and number format (30.0, not 30) count too.
std::string PropsJSON(const fmt::Format& f) { return FormatToTrack(f).MarshalJSON().dump(); }

TEST(APIPathTrack, H264) {
  struct Case {
    std::string name;
    std::optional<common::SharedBytes> sps;
    std::string json;
  };
  // The rates are 60 / 2 = 30, 60000 / 2002 = 29.97 after rounding, and 2002 / 2 = 1001, which is
  // above 1000 and leaves "fps" out. A missing or unreadable SPS keeps the other four keys, with
  // zeros and empty strings.
  const std::vector<Case> cases = {
      {"timing of 60 over 1", BaselineSPS(std::pair<uint32_t, uint32_t>{1, 60}),
       R"({"codec":"H264","codecProps":{"width":320,"height":240,"profile":"Baseline","level":"3","fps":30.0}})"},
      {"29.97", BaselineSPS(std::pair<uint32_t, uint32_t>{1001, 60000}),
       R"({"codec":"H264","codecProps":{"width":320,"height":240,"profile":"Baseline","level":"3","fps":29.97}})"},
      {"no timing", BaselineSPS(std::nullopt),
       R"({"codec":"H264","codecProps":{"width":320,"height":240,"profile":"Baseline","level":"3"}})"},
      {"above 1000 frames a second", BaselineSPS(std::pair<uint32_t, uint32_t>{1, 2002}),
       R"({"codec":"H264","codecProps":{"width":320,"height":240,"profile":"Baseline","level":"3"}})"},
      {"x264 High, level 1.3", Hex("6764000dacd94141fb0110000003001000000303c0f1429960"),
       R"({"codec":"H264","codecProps":{"width":320,"height":240,"profile":"High","level":"1.3","fps":30.0}})"},
      {"no SPS", std::nullopt, R"({"codec":"H264","codecProps":{"width":0,"height":0,"profile":"","level":""}})"},
      {"SPS that does not parse", Hex("6764"),
       R"({"codec":"H264","codecProps":{"width":0,"height":0,"profile":"","level":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmt::H264 f;
    f.SafeSetParams(c.sps, Hex("68ebe3cb22c0"));
    EXPECT_EQ(PropsJSON(f), c.json);
  }
}

// x265 at 1080 lines with 16-line coding units: 1088 coded, 8 lines cut
// (4 chroma lines of 4:2:0) by the conformance window.
TEST(APIPathTrack, H265) {
  fmt::H265 f;
  f.SafeSetParams(Hex("40010c01ffff016000000300900000030000030078959809"),
                  Hex("420101016000000300900000030000030078a003c0801107cb965664e4caf0168080000003008000000c84"),
                  Hex("4401c172b46240"));
  EXPECT_EQ(PropsJSON(f),
            R"({"codec":"H265","codecProps":{"width":1920,"height":1080,"profile":"Main","level":"4","fps":25.0}})");
}

TEST(APIPathTrack, OtherKinds) {
  auto av1 = std::make_shared<fmt::AV1>();
  av1->LevelIdx = 8;
  av1->Profile = 1;
  auto vp9 = std::make_shared<fmt::VP9>();
  auto aac = std::make_shared<fmt::MPEG4Audio>();
  auto cfg = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  cfg->SampleRate = 44100;
  cfg->ChannelConfig = 2;
  cfg->ChannelCount = 2;
  aac->Config = cfg;
  auto opus = std::make_shared<fmt::Opus>();
  opus->ChannelCount = 2;
  auto ac3 = std::make_shared<fmt::AC3>();
  ac3->SampleRate = 48000;
  ac3->ChannelCount = 6;
  auto g711 = std::make_shared<fmt::G711>();
  g711->MULaw = true;
  g711->SampleRate = 8000;
  g711->ChannelCount = 1;
  auto lpcm = std::make_shared<fmt::LPCM>();
  lpcm->BitDepth = 24;
  lpcm->SampleRate = 96000;
  lpcm->ChannelCount = 2;
  struct Case {
    std::shared_ptr<fmt::Format> format;
    std::string json;
  };
  // An MPEG-4 Audio format without Config gives zeros, while VP8 gives a null codecProps rather
  // than an empty object.
  const std::vector<Case> cases = {
      {av1, R"({"codec":"AV1","codecProps":{"width":0,"height":0,"profile":1,"level":8,"tier":0}})"},
      {vp9, R"({"codec":"VP9","codecProps":{"profile":0}})"},
      {aac, R"({"codec":"MPEG-4 Audio","codecProps":{"sampleRate":44100,"channelCount":2}})"},
      {std::make_shared<fmt::MPEG4Audio>(), R"({"codec":"MPEG-4 Audio","codecProps":{"sampleRate":0,"channelCount":0}})"},
      {opus, R"({"codec":"Opus","codecProps":{"channelCount":2}})"},
      {ac3, R"({"codec":"AC3","codecProps":{"sampleRate":48000,"channelCount":6}})"},
      {g711, R"({"codec":"G711","codecProps":{"muLaw":true,"sampleRate":8000,"channelCount":1}})"},
      {lpcm, R"({"codec":"LPCM","codecProps":{"bitDepth":24,"sampleRate":96000,"channelCount":2}})"},
      {std::make_shared<fmt::VP8>(), R"({"codec":"VP8","codecProps":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(PropsJSON(*c.format), c.json);
  }
}

TEST(APIPath, WithoutStream) {
  APIPath p;
  p.Name = "cam1";
  p.ConfName = "all_others";
  EXPECT_EQ(p.MarshalJSON().dump(), Golden("api_path_without_stream"));
}

TEST(APIPath, WithStreamAndReaders) {
  const common::LocalTime available{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)),
                                    3600};
  APIPath p;
  p.Name = "live/cam1";
  p.ConfName = "~^live/(.+)$";
  p.Ready = p.Available = true;
  p.ReadyTime = p.AvailableTime = available;
  p.Online = true;
  p.OnlineTime = available;
  p.Source = APIPathSource{"rtspSession", "9f0e7c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6"};
  auto opus = std::make_shared<fmt::Opus>();
  opus->ChannelCount = 2;
  auto m = std::make_shared<rivelka::description::Media>();
  m->Formats = {opus};
  p.Tracks = formatlabel::MediasToLabels({m});
  p.Tracks2 = MediasToTracks({m});
  // The input has "b" before "a" for one type, and "hidden" twice with an empty id; the golden
  // text settles the resulting order and what becomes of those entries.
  p.Readers = ListedReaders({{"rtmpConn", "b"},
                             {"hidden", ""},
                             {"hlsSession", "z"},
                             {"rtmpConn", "a"},
                             {"hidden", ""}});
  // Inbound and outbound get different numbers, so swapped directions would show.
  p.InboundBytes = p.BytesReceived = 1234;
  p.OutboundBytes = p.BytesSent = 5678;
  p.InboundFramesInError = 2;
  EXPECT_EQ(p.MarshalJSON().dump(), Golden("api_path_with_stream"));
}

// A path that is online by having a source but never went online.
TEST(APIPath, NeverOnline) {
  APIPath p;
  p.Online = true;
  p.OnlineTime = ZeroTime();
  EXPECT_EQ(p.MarshalJSON()["onlineTime"], "0001-01-01T00:00:00Z");
}

// The list written straight as text is the dump of its value, whatever the
// texts hold.
TEST(APIPathList, TextIsTheDump) {
  const common::LocalTime when{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)),
                               3600};
  APIPathList list;
  // The names cover escaped quotes and backslashes, a control character, a two-byte UTF-8 letter,
  // a byte that is not valid UTF-8, and the empty string.
  for (const std::string name : {"cam1", "a \"quoted\" \\ name", "tab\there", "caf\xc3\xa9", "bad \xff byte", ""}) {
    APIPath p;
    p.Name = name;
    p.ConfName = "~^live/(.+)$";
    list.Items.push_back(p);
  }
  // Taken after the loop, because push_back may move the elements and leave an earlier reference
  // dangling.
  APIPath& live = list.Items.front();
  live.Ready = live.Available = live.Online = true;
  live.ReadyTime = live.AvailableTime = live.OnlineTime = when;
  live.Source = APIPathSource{"rtspSession", "9f0e7c1a-2b3c-4d5e-8f90-a1b2c3d4e5f6"};
  auto opus = std::make_shared<fmt::Opus>();
  opus->ChannelCount = 2;
  auto m = std::make_shared<rivelka::description::Media>();
  m->Formats = {opus, std::make_shared<fmt::VP8>()};
  live.Tracks = formatlabel::MediasToLabels({m});
  live.Tracks2 = MediasToTracks({m});
  live.Readers = ListedReaders({{"rtmpConn", "b"}, {"hlsSession", "z"}});
  // The largest uint64_t, which a signed or floating-point conversion on either side would change.
  live.InboundBytes = 18446744073709551615u;
  live.InboundFramesInError = 2;
  list.Items[1].OnlineTime = ZeroTime();
  list.ItemCount = static_cast<int>(list.Items.size());
  list.PageCount = 1;
  for (const auto& l : {list, APIPathList{}}) {
    std::string text;
    fields::AppendJSON(text, l);
    // Not nlohmann's plain dump(), which by default throws on the invalid byte in one of the
    // names.
    EXPECT_EQ(text, conf::jsonwrapper::Dump(l.MarshalJSON()));
  }
}

TEST(APIPathList, Empty) {
  EXPECT_EQ(APIPathList{}.MarshalJSON().dump(), R"({"itemCount":0,"pageCount":0,"items":[]})");
  EXPECT_EQ(APIPathConfList{}.MarshalJSON().dump(), R"({"itemCount":0,"pageCount":0,"items":[]})");
}

}  // namespace
}  // namespace velm::defs
