/*
 * Compares the label functions with texts written out in full: first one object for each kind
 * except the generic one, then generic formats that differ only in their rtpmap, then the two list
 * functions on small medias. A changed label therefore has to be changed here as well.
 */
#include "internal/formatlabel/formatlabel.hpp"

#include <gtest/gtest.h>

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/g726.hpp"
#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/speex.hpp"
#include "rtsplib/format/vorbis.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::formatlabel {
namespace {

namespace fmt = rivelka::format;

TEST(FormatLabel, Kinds) {
  struct Case {
    std::shared_ptr<fmt::Format> format;
    std::string label;
  };
  // Default-constructed objects are enough, because for these kinds the label depends on Kind()
  // alone and no field is read.
  const std::vector<Case> cases = {
      {std::make_shared<fmt::AV1>(), "AV1"},
      {std::make_shared<fmt::VP8>(), "VP8"},
      {std::make_shared<fmt::VP9>(), "VP9"},
      {std::make_shared<fmt::H265>(), "H265"},
      {std::make_shared<fmt::H264>(), "H264"},
      {std::make_shared<fmt::MPEG4Video>(), "MPEG-4 Video"},
      {std::make_shared<fmt::MPEG1Video>(), "MPEG-1/2 Video"},
      {std::make_shared<fmt::MJPEG>(), "M-JPEG"},
      {std::make_shared<fmt::Opus>(), "Opus"},
      {std::make_shared<fmt::Vorbis>(), "Vorbis"},
      {std::make_shared<fmt::Speex>(), "Speex"},
      {std::make_shared<fmt::MPEG4Audio>(), "MPEG-4 Audio"},
      {std::make_shared<fmt::MPEG4AudioLATM>(), "MPEG-4 Audio LATM"},
      {std::make_shared<fmt::MPEG1Audio>(), "MPEG-1/2 Audio"},
      {std::make_shared<fmt::AC3>(), "AC3"},
      {std::make_shared<fmt::G711>(), "G711"},
      {std::make_shared<fmt::G722>(), "G722"},
      {std::make_shared<fmt::G726>(), "G726"},
      {std::make_shared<fmt::LPCM>(), "LPCM"},
      {std::make_shared<fmt::MPEGTS>(), "MPEG-TS"},
      {std::make_shared<fmt::KLV>(), "KLV"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatToLabel(*c.format), c.label);
}

TEST(FormatLabel, Generic) {
  struct Case {
    std::string rtpmap;
    std::string label;
  };
  // The first three rows differ in letter case and in what follows the slash, and "fLaC/" shows
  // that nothing needs to follow it. "flac" lacks the slash and falls back to "Generic", as does
  // the empty text.
  const std::vector<Case> cases = {
      {"FLAC/48000/2", "FLAC"},
      {"flac/44100/1", "FLAC"},
      {"fLaC/", "FLAC"},
      {"flac", "Generic"},
      {"private/90000", "Generic"},
      {"", "Generic"},
  };
  for (const auto& c : cases) {
    // Puts the rtpmap into a failure message, which would otherwise show only the two labels.
    SCOPED_TRACE(c.rtpmap);
    fmt::Generic g;
    g.RTPMa = c.rtpmap;
    EXPECT_EQ(FormatToLabel(g), c.label);
  }
}

TEST(FormatLabel, Lists) {
  auto h264 = std::make_shared<fmt::H264>();
  auto aac = std::make_shared<fmt::MPEG4Audio>();
  auto v = std::make_shared<rivelka::description::Media>();
  v->Formats = {h264};
  auto a = std::make_shared<rivelka::description::Media>();
  // The H264 object is in both medias, so the result shows whether repeated labels are kept.
  a->Formats = {aac, h264};
  EXPECT_EQ(FormatsToLabels({aac, h264}), (std::vector<Label>{"MPEG-4 Audio", "H264"}));
  // The first media gives "H264", the second "MPEG-4 Audio" and "H264": three labels, nothing
  // merged or sorted.
  EXPECT_EQ(MediasToLabels({v, a}), (std::vector<Label>{"H264", "MPEG-4 Audio", "H264"}));
  EXPECT_EQ(MediasToLabels({}), std::vector<Label>{});
}

}  // namespace
}  // namespace velm::formatlabel
