/*
 * Tests the RTMP destination from two sides: a table of stream descriptions is checked against the
 * codec list it should produce, and a complete run is made through the registered factory against
 * a local listener that never replies. The table needs no network; the run uses a real runtime and
 * a loopback socket.
 */
#include "internal/forward/rtmp/dest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "rtsplib/description/session.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/vp9.hpp"

namespace velm::forward::rtmp {
namespace {

using namespace std::chrono_literals;

namespace f = rivelka::format;

// The names are labels of this test, not what Codec() returns: "AC3" here stands for the codec
// "AC-3". An unknown label falls through to MPEG-4 video, so a misspelt one gives a wrong format
// instead of an error.
std::shared_ptr<f::Format> Make(const std::string& codec) {
  if (codec == "H264") return std::make_shared<f::H264>();
  if (codec == "H265") return std::make_shared<f::H265>();
  if (codec == "AAC") return std::make_shared<f::MPEG4Audio>();
  if (codec == "Opus") return std::make_shared<f::Opus>();
  if (codec == "VP9") return std::make_shared<f::VP9>();
  if (codec == "AV1") return std::make_shared<f::AV1>();
  if (codec == "AC3") return std::make_shared<f::AC3>();
  if (codec == "G711") return std::make_shared<f::G711>();
  return std::make_shared<f::MPEG4Video>();
}

std::shared_ptr<rivelka::description::Media> MediaOf(std::string type, const std::vector<std::string>& codecs) {
  auto m = std::make_shared<rivelka::description::Media>();
  m->Type = std::move(type);
  for (const auto& c : codecs) m->Formats.push_back(Make(c));
  return m;
}

TEST(RTMPDest, FourCCList) {
  const marvoth::amf0::StrictArray all{"av01", "vp09", "hvc1", "avc1", "Opus", "fLaC", "ac-3", "mp4a", ".mp3"};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> medias;
    bool enhanced;
  };
  // Two of the rows reach the full list by count alone: two AAC medias give two audio formats, and
  // one media with two H264 formats gives two video formats. The last row shows that G711 and
  // MPEG-4 video count as ordinary codecs.
  const Case cases[] = {
      {"H264 and AAC", {{"video", {"H264"}}, {"audio", {"AAC"}}}, false},
      {"H264 only", {{"video", {"H264"}}}, false},
      {"H265 and AAC", {{"video", {"H265"}}, {"audio", {"AAC"}}}, true},
      {"H264 and two AAC",
       {{"video", {"H264"}}, {"audio", {"AAC"}}, {"audio", {"AAC"}}},
       true},
      {"two H264 formats of one media", {{"video", {"H264", "H264"}}}, true},
      {"Opus", {{"audio", {"Opus"}}}, true},
      {"VP9", {{"video", {"VP9"}}}, true},
      {"AV1", {{"video", {"AV1"}}}, true},
      {"AC-3", {{"audio", {"AC3"}}}, true},
      {"G711 and MPEG-4 video", {{"audio", {"G711"}}, {"video", {"MPEG4Video"}}}, false},
  };
  for (const auto& c : cases) {
    rivelka::description::Session desc;
    for (const auto& [type, rtpmaps] : c.medias) desc.Medias.push_back(MediaOf(type, rtpmaps));
    // The whole array is compared, so the order of the codes matters too.
    EXPECT_EQ(FourCCList(desc), c.enhanced ? all : marvoth::amf0::StrictArray{}) << c.name;
  }
}

// A server that accepts connections (the kernel completes them) and never
// answers: the set-up ends after the write time-out with its error.
TEST(RTMPDest, SilentServerTimesOut) {
  common::Runtime rt(2);
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back for the URL below.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  DestFactories factories;
  Register(factories, nullptr);
  // No stream is set: Run uses it only after the set-up, which fails here.
  DestParams p;
  p.Dest = "rtmp://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/live#y";
  p.WriteTimeout = 200ms;
  auto d = factories.at("rtmp")(p);
  auto run = [&d]() -> common::Task<std::string> { co_return (co_await d->Run()).String(); };
  // get() blocks until the run has ended, so d outlives the coroutine that refers to it.
  EXPECT_EQ(boost::asio::co_spawn(rt.MakeStrand(), run, boost::asio::use_future).get(), "i/o timeout");
  // The client was never shared with Info, so it must report nothing.
  auto info = d->Info();
  EXPECT_EQ(info.OutboundBytes, 0u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(info.TypeSpecific));
}

}  // namespace
}  // namespace velm::forward::rtmp
