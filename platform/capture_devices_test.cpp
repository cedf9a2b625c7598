/*
 * Feeds fixed ffmpeg listings to the text parsers and compares the names and formats they return,
 * so those tests need neither ffmpeg nor a capture device. CaptureInputArgs is the exception:
 * given a video name it searches the devices of the machine running the test, so only its refusals
 * and the sound-only arguments are checked here.
 */
#include "platform/capture_devices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::platform {
namespace {

using names = std::vector<std::string>;

// ffmpeg's DirectShow device listing as it prints it on Windows.
constexpr std::string_view kDeviceListing =
    "[dshow @ 000001e5] \"Cam Link 4K\" (video)\r\n"
    "[dshow @ 000001e5]   Alternative name \"@device_pnp_\\\\?\\usb#vid_0fd9\" (video)\r\n"
    "[dshow @ 000001e5] \"DeckLink Mini Recorder\" (video)\r\n"
    "[dshow @ 000001e5]   Alternative name \"@device_sw_{860BB310}\"\r\n"
    "[dshow @ 000001e5] \"Microphone (USB Audio)\" (audio)\r\n"
    "[dshow @ 000001e5] \"OBS Virtual Camera\" (none)\r\n"
    "[dshow @ 000001e5] \"Cam Link 4K\" (video)\n"
    "dummy: Immediate exit requested\r\n";

TEST(CaptureDevices, ParseDevices) {
  const auto got = parseDevices(kDeviceListing);
  // The repeated camera stays twice and in listing order. The first alternative-name line also
  // ends in (video), so only its wording keeps it out of the list.
  EXPECT_EQ(got.Video, (names{"Cam Link 4K", "DeckLink Mini Recorder", "Cam Link 4K"}));
  EXPECT_EQ(got.Audio, (names{"Microphone (USB Audio)"}));

  // Lines that hold no device, or a quoted text that is not one before it.
  struct tc {
    std::string_view line;
    names video;
  };
  // An empty name, a missing space before the parenthesis and a capitalised kind each yield no
  // device; of two devices on one line the first counts.
  const tc cases[] = {
      {"", {}},
      {"\"\" (video)", {}},
      {"\"a\" (video) \"b\" (video)", {"a"}},
      {"say \"x\" then \"Cam\" (video)", {"Cam"}},
      {"\"Cam\"(video)", {}},
      {"\"Cam\" (Video)", {}},
      {"\"unterminated (video)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDevices(c.line).Video, c.video) << c.line;
}

TEST(CaptureDevices, ParseFormats) {
  const std::string_view listing =
      "[dshow @ 0] DirectShow video device options (from video devices)\n"
      "[dshow @ 0]  Pin \"Capture\" (alternative pin name \"0\")\n"
      "[dshow @ 0]   vcodec=mjpeg  min s=1920x1080 fps=30 max s=1920x1080 fps=30\n"
      "[dshow @ 0]   pixel_format=yuyv422  min s=1280x720 fps=59.94006 max s=1280x720 fps=59.94006\n"
      "[dshow @ 0]   pixel_format=nv12  min s=1920x1080 fps=30 max s=1920x1080 fps=30\n";
  // 1920x1080@30 is offered by both mjpeg and nv12 but appears once.
  EXPECT_EQ(parseFormats(listing), (names{"1920x1080@30", "1280x720@59.94"}));
  // The two malformed sizes, one without digits and one too wide for an int, are dropped without
  // ending the scan: 640x480 after them is still found.
  EXPECT_EQ(parseFormats("max s=1280x720 fps=60 max s=1920x1080 fps=30 max s=1920x1080 fps=60 max s=x fps=1 "
                         "max s=99999999999x1 fps=1 max s=640x480 fps=7.5"),
            (names{"1920x1080@60", "1920x1080@30", "1280x720@60", "640x480@7.5"}));
  EXPECT_TRUE(parseFormats("").empty());
}

TEST(CaptureDevices, FormatText) {
  struct tc {
    double fps;
    std::string want;
  };
  // 30 is first written "30.00"; stripping zeros stops at the point, so it ends as "30" and not
  // "3".
  const tc cases[] = {{30, "30"}, {29.97, "29.97"}, {7.5, "7.5"}, {59.940, "59.94"}, {59.94006, "59.94"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatText({1920, 1080, c.fps}), "1920x1080@" + c.want);
}

TEST(CaptureDevices, ParsePulseSources) {
  const std::string_view listing =
      "Auto-detected sources for pulse:\n"
      "* velmsink.monitor [Monitor of Null Output] (none)\n"
      "  alsa_input.usb-mic [USB Microphone] (none)\n"
      "   indented [x]\n"
      "no marker [x]\n";
  // A third leading space or a missing marker disqualifies a line.
  EXPECT_EQ(parsePulseSources(listing), (names{"velmsink.monitor", "alsa_input.usb-mic"}));
}

TEST(CaptureDevices, InputArgsRefusals) {
  auto none = CaptureInputArgs("", "", 0, 0, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "choose a device");
  // Holds only while no device on the test machine has this name.
  auto missing = CaptureInputArgs("No Such Camera", "", 0, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "capture device not found: No Such Camera");
  // Without a video name no device lookup happens, and the sound source is passed on unchecked.
  auto sound = CaptureInputArgs("", "sink.monitor", 0, 0, 0);
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound, (names{"-thread_queue_size", "512", "-f", "pulse", "-sample_rate", "48000", "-channels", "2", "-i",
                           "sink.monitor"}));
}

}  // namespace
}  // namespace velm::platform
