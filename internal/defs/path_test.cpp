/*
 * Checks what an access request hands to authentication, how the no-stream error reads and is
 * recognised, and how tracks are summed up. The requests and errors are built directly, with no
 * path manager running. Both summary functions run over one table of cases, so they must give the
 * same text for the same formats.
 */
#include "internal/defs/path.hpp"

#include <gtest/gtest.h>

#include "rtsplib/format/generic.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"

namespace velm::defs {
namespace {

namespace fmt = rivelka::format;

TEST(PathAccessRequest, ToAuthRequest) {
  struct Case {
    bool publish;
    std::string action;
  };
  for (const auto& c : std::vector<Case>{{true, "publish"}, {false, "read"}}) {
    SCOPED_TRACE(c.action);
    PathAccessRequest r;
    r.Name = "cam1";
    r.Query = "a=b";
    r.UserAgent = "ffmpeg";
    r.Publish = c.publish;
    // Not carried over, so no check below looks for it; the action must come out the same with it
    // set.
    r.SkipAuth = true;
    r.Proto = "rtsp";
    r.ID = common::UUID::New();
    r.Credentials = std::make_shared<const auth::Credentials>(auth::Credentials{"u", "p", "t"});
    r.IP = {127, 0, 0, 1};
    // Accepts whatever it is given, so calling the copy below shows that the function came across.
    r.CustomVerifyFunc = [](std::string_view, std::string_view) { return true; };
    r.EnableAskCredentials = true;
    const auth::Request a = r.ToAuthRequest();
    EXPECT_EQ(a.Action.Value, c.action);
    EXPECT_EQ(a.Path, "cam1");
    EXPECT_EQ(a.Query, "a=b");
    EXPECT_EQ(a.Protocol, "rtsp");
    EXPECT_EQ(a.ID, r.ID);
    EXPECT_EQ(a.UserAgent, "ffmpeg");
    EXPECT_EQ(a.Credentials, r.Credentials);
    EXPECT_EQ(a.IP, r.IP);
    EXPECT_TRUE(a.CustomVerifyFunc && a.CustomVerifyFunc("x", "y"));
    EXPECT_TRUE(a.EnableAskCredentials);
  }
}

TEST(PathNoStreamAvailable, Message) {
  // The slash and the space must reach the message unchanged, inside the quotes.
  const common::Error e = PathNoStreamAvailableError("live/cam 1");
  EXPECT_EQ(e.Message(), "no stream is available on path 'live/cam 1'");
  EXPECT_TRUE(e.Is(ErrPathNoStreamAvailable));
  // Wrapped, it is still told apart.
  EXPECT_TRUE(common::Error("read failed", e).Is(ErrPathNoStreamAvailable));
}

TEST(FormatsInfo, Summary) {
  auto h264 = std::make_shared<fmt::H264>();
  auto aac = std::make_shared<fmt::MPEG4Audio>();
  auto flac = std::make_shared<fmt::Generic>();
  // The label expected for this format is the text before the first slash, FLAC.
  flac->RTPMa = "FLAC/44100/2";
  struct Case {
    std::vector<std::shared_ptr<fmt::Format>> formats;
    std::string info;
  };
  // The last row lists the formats in another order than the row before, so sorted labels would
  // fail.
  const std::vector<Case> cases = {
      {{}, "0 tracks ()"},
      {{h264}, "1 track (H264)"},
      {{h264, aac}, "2 tracks (H264, MPEG-4 Audio)"},
      {{flac, aac, h264}, "3 tracks (FLAC, MPEG-4 Audio, H264)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    EXPECT_EQ(FormatsInfo(c.formats), c.info);
    std::vector<std::shared_ptr<rivelka::description::Media>> medias;
    // One media per format keeps the number and order of labels equal in both calls; without
    // formats the media list stays empty too.
    for (const auto& f : c.formats) {
      medias.push_back(std::make_shared<rivelka::description::Media>());
      medias.back()->Formats = {f};
    }
    EXPECT_EQ(MediasInfo(medias), c.info);
  }
}

}  // namespace
}  // namespace velm::defs
