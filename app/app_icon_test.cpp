/*
 * Checks the built-in icons pixel by pixel, the decoder against hand-built ICO files, the rule for
 * light or dark, and the watcher on a manual clock. Ico assembles a file from stored pictures and
 * can falsify its count or offsets, which is how most damaged cases arise. The light or dark flag
 * is shared by the whole process, so tests that change it set it back to dark before they end.
 */
#include "app/app_icon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::app {
namespace {

// The pixel at (x, y) of a picture.
uint32_t At(const platform::IconImage& img, int x, int y) {
  // Pixels lie row by row from the top left, so in a picture 256 wide (140, 128) is index 32908.
  // The coordinates are not checked.
  return img.Pixels[static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

// Both built-in icons hold the seven sizes; the mark is a red triangle in a
// ring, dark in one and light in the other, on a transparent ground.
TEST(AppIcon, TheBuiltInIcons) {
  for (const bool light : {false, true}) {
    SCOPED_TRACE(light);
    auto images = DecodeIcon(light ? IconLight() : IconDark());
    ASSERT_TRUE(images) << images.error().Message();
    std::vector<int> sizes;
    for (const auto& img : *images) {
      EXPECT_EQ(img.Width, img.Height);
      EXPECT_EQ(img.Pixels.size(), static_cast<size_t>(img.Width * img.Height));
      sizes.push_back(img.Width);
    }
    // Stops the test on a mismatch, since the lines below take the last picture to be the 256 one.
    ASSERT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    const auto& big = images->back();
    EXPECT_EQ(At(big, 0, 0) >> 24, 0u) << "transparent corner";
    EXPECT_EQ(At(big, 140, 128), 0xffe53e3eu) << "the triangle";
    const uint32_t ring = At(big, 128, 12);  // the ring's top
    EXPECT_EQ(ring >> 24, 0xffu);
    // Looks at the red byte alone: above 0x80 counts as a light ring, otherwise as a dark one.
    EXPECT_EQ((ring >> 16 & 0xff) > 0x80, light) << std::hex << ring;
  }
}

// Built from a list of two chars, so zero bytes are kept: 33 gives 0x21 0x00.
std::string le16(int v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }
std::string le32(uint32_t v) { return le16(static_cast<int>(v & 0xffff)) + le16(static_cast<int>(v >> 16)); }

// An icon file of pictures given as they are stored.
std::string Ico(const std::vector<std::string>& pictures, int declared = -1, uint32_t bad_offset = 0) {
  // A `declared` of 0 or more replaces the true count, so the header can promise entries that are
  // not there.
  std::string out = le16(0) + le16(1) + le16(declared >= 0 ? declared : static_cast<int>(pictures.size()));
  // Picture data starts behind all the entries: at 22 for one picture, at 38 for two.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pictures.size());
  for (const auto& p : pictures) {
    // The four zero bytes and the two 16-bit fields fill the entry's first eight bytes, which
    // DecodeIcon does not read; the size and offset follow at 8 and 12.
    out += std::string(4, '\0') + le16(1) + le16(32) + le32(static_cast<uint32_t>(p.size())) +
           le32(bad_offset != 0 ? bad_offset : offset);
    offset += static_cast<uint32_t>(p.size());
  }
  for (const auto& p : pictures) out += p;
  return out;
}

TEST(AppIcon, DamagedIconFiles) {
  // A PNG of the built-in icon, taken from its first entry.
  const std::string_view dark = IconDark();
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(dark[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(dark[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(dark[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(dark[at + 3])) << 24;
  };
  // The first entry starts at 6, so its offset field is at 18 and its size field at 14.
  const std::string png(dark.substr(u32(6 + 12), u32(6 + 8)));
  std::string damaged = png;
  // Ico records the shortened length, so this picture passes the bounds check and the failure
  // comes from reading the PNG itself.
  damaged.resize(png.size() / 2);
  damaged[20] ^= 0x55;  // the header's CRC no longer matches

  struct Case {
    const char* name;
    std::string file;
    std::string error;  // "": decodes
    size_t pictures = 0;
  };
  // Each file gets past the checks before the one it is meant for. "too many" declares 33 pictures
  // and carries 528 bytes for their entries, so its length is not at fault. "cut short" keeps 30
  // bytes: the offset 22 is inside, but only 8 bytes remain for the picture. The 40-byte bitmap
  // lacks the PNG signature, which leaves one picture of two.
  const std::vector<Case> cases = {
      {"empty", "", "icon: truncated header"},
      {"five bytes", std::string(5, '\0'), "icon: truncated header"},
      {"a cursor file", le16(0) + le16(2) + le16(0), "icon: not an icon file"},
      {"entries cut off", Ico({png}).substr(0, 15), "icon: truncated header"},
      {"too many", Ico({}, 33) + std::string(16 * 33, '\0'), "icon: too many pictures"},
      {"outside the file", Ico({png}, -1, 1u << 30), "icon: picture 0 outside the file"},
      {"cut short", Ico({png}).substr(0, 30), "icon: picture 0 outside the file"},
      {"a bitmap is skipped", Ico({std::string(40, '\x28'), png}), "", 1},
      {"no pictures", Ico({}), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeIcon(c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->size(), c.pictures);
    } else {
      EXPECT_EQ(common::testing::ErrorOf(got), c.error);
    }
  }
  EXPECT_FALSE(DecodeIcon(Ico({damaged}))) << "a damaged PNG";
}

TEST(AppIcon, TheChoice) {
  struct Case {
    const char* setting;
    bool light_theme;
    bool light_icon;
  };
  for (const auto& c : std::vector<Case>{{"light", true, true},
                                         {"light", false, true},
                                         {"dark", false, false},
                                         {"dark", true, false},
                                         {"auto", false, true},
                                         {"auto", true, false},
                                         {"", true, false},
                                         {"other", false, true}}) {
    EXPECT_EQ(IconLightFor(c.setting, c.light_theme), c.light_icon) << c.setting << " " << c.light_theme;
  }
  // Holds only while no earlier test in the same process has left the flag light.
  EXPECT_FALSE(CurrentIconLight()) << "dark at start";
  SetIconLight(true);
  EXPECT_EQ(ChosenIcon(), IconLight());
  SetIconLight(false);
  EXPECT_EQ(ChosenIcon(), IconDark());
}

TEST(AppIcon, TheWatcherFollowsTheThemeAndLooksOtherwise) {
  common::Runtime rt(1);
  common::ManualClock clock;
  common::Signal stop;
  // Atomic because the watcher reads it on the runtime's thread while the test writes it.
  std::atomic<bool> light_theme{false};
  common::testing::Collected<std::string> calls;
  // Changed records the flag as it stands during the call, which also proves that the watcher sets
  // it first.
  const IconWatch watch{[] { return std::string("auto"); }, [&] { return light_theme.load(); },
                        [&] { calls.Add(CurrentIconLight() ? "changed light" : "changed dark"); },
                        [&] { calls.Add("look"); }};
  // Makes the choice light beforehand, so the first tick finds nothing to change and calls Look.
  ChooseIcon(watch);
  EXPECT_TRUE(CurrentIconLight());  // a dark desktop: the light icon
  auto done = common::asio::co_spawn(rt.MakeStrand(), WatchAppIcon(watch, clock, stop), common::asio::use_future);
  // The watcher arms its timer on another thread; advancing the clock before that would leave the
  // new timer waiting for a full interval.
  ASSERT_TRUE(clock.AwaitArmed(1));
  clock.Advance(kIconLookEvery);
  EXPECT_EQ(calls.WaitFor(1), std::vector<std::string>{"look"});
  light_theme.store(true);
  ASSERT_TRUE(clock.AwaitArmed(1));
  clock.Advance(kIconLookEvery);
  EXPECT_EQ(calls.WaitFor(2), (std::vector<std::string>{"look", "changed dark"}));
  ASSERT_TRUE(clock.AwaitArmed(1));
  stop.Set();
  // The watcher holds references to the watch, the clock and the signal, so it must have ended
  // before these locals go.
  done.get();
  SetIconLight(false);
}

}  // namespace
}  // namespace velm::app
