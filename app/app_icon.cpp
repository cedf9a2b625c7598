/*
 * Turns ICO bytes into ARGB pictures, keeps one process-wide flag for the light or dark mark, and
 * gives the matching icon to a window. ChooseIcon and WatchAppIcon both derive the flag from the
 * setting and the theme through IconLightFor; ChosenIcon, SetWindowIcon and WindowHasIcon read it
 * when called. Changing the flag repaints nothing, so SetWindowIcon has to follow before a window
 * shows the new choice.
 */
#include "app/app_icon.hpp"

#include <cstring>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "app/app_window.hpp"
#include "common/format.hpp"
#include "internal/ndi/worker/image_codecs.hpp"
#include "platform/file.hpp"

namespace velm::app {

namespace {

std::mutex g_icon_mu;
bool g_icon_light = false;

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a top byte of 0x80 or more, shifted by 24 as a plain int,
// would reach the sign bit.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

common::Result<std::vector<platform::IconImage>> DecodeIcon(std::string_view ico) {
  // ICONDIR: reserved 0, type 1 (icon), count; then 16-byte ICONDIRENTRYs
  // of which the last two fields give each picture's size and offset.
  const auto* data = reinterpret_cast<const unsigned char*>(ico.data());
  if (ico.size() < 6) return common::Fail("icon: truncated header");
  if (le16(data) != 0 || le16(data + 2) != 1) return common::Fail("icon: not an icon file");
  const size_t count = le16(data + 4);
  if (count > kIconPicturesMax) return common::Fail("icon: too many pictures");
  // Has to pass before the loop, which reads entries without further length checks. One picture
  // needs 22 bytes, the maximum of 32 needs 518.
  if (ico.size() < 6 + 16 * count) return common::Fail("icon: truncated header");
  std::vector<platform::IconImage> out;
  for (size_t i = 0; i < count; i++) {
    const unsigned char* entry = data + 6 + 16 * i;
    const uint64_t size = le32(entry + 8);
    const uint64_t offset = le32(entry + 12);
    // The offset is tested first so that the subtraction cannot wrap. In a 100-byte file, offset
    // 90 leaves 10 bytes, so a size of 20 fails.
    if (offset > ico.size() || size > ico.size() - offset) {
      return common::Fail(common::Sprintf("icon: picture %d outside the file", static_cast<int>(i)));
    }
    std::vector<uint8_t> bytes(data + offset, data + offset + size);
    // The length test guards the memcmp; a picture shorter than the signature is skipped like a
    // bitmap.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0) continue;
    auto header = ndi::worker::imageSize(bytes);
    if (!header) return common::Fail(header.error());
    // Checked on the header alone, before decoding, so the pixel buffer stays within 1024 x 1024 x
    // 4 bytes, or 4 MiB.
    if (header->Width <= 0 || header->Height <= 0 || header->Width > 1024 || header->Height > 1024) {
      return common::Fail(common::Sprintf("icon: picture %d is too large", static_cast<int>(i)));
    }
    auto rgba = ndi::worker::decodeImage(bytes, *header);
    if (!rgba) return common::Fail(rgba.error());
    platform::IconImage img;
    img.Width = header->Width;
    img.Height = header->Height;
    img.Pixels.reserve(rgba->size() / 4);
    // Reorders RGBA bytes into one ARGB number: e5 3e 3e ff becomes 0xffe53e3e.
    for (size_t p = 0; p + 3 < rgba->size(); p += 4) {
      const auto* px = rgba->data() + p;
      img.Pixels.push_back((static_cast<uint32_t>(px[3]) << 24) | (static_cast<uint32_t>(px[0]) << 16) |
                           (static_cast<uint32_t>(px[1]) << 8) | px[2]);
    }
    out.push_back(std::move(img));
  }
  return out;
}

bool IconLightFor(std::string_view setting, bool light_theme) {
  if (setting == "light") return true;
  if (setting == "dark") return false;
  return !light_theme;
}

bool CurrentIconLight() {
  std::lock_guard lock(g_icon_mu);
  return g_icon_light;
}

void SetIconLight(bool light) {
  std::lock_guard lock(g_icon_mu);
  g_icon_light = light;
}

std::string_view ChosenIcon() { return CurrentIconLight() ? IconLight() : IconDark(); }

void ChooseIcon(const IconWatch& watch) { SetIconLight(IconLightFor(watch.Setting(), watch.LightTheme())); }

common::Task<void> WatchAppIcon(const IconWatch& watch, common::Clock& clock, common::Signal& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer tick(co_await common::asio::this_coro::executor, clock);
  while (true) {
    tick.Reset(kIconLookEvery);
    auto which = co_await (tick.Wait() || stop.Wait());
    if (which.index() == 1) co_return;
    const bool light = IconLightFor(watch.Setting(), watch.LightTheme());
    // Compared with the shared flag rather than a value remembered here, so a choice made
    // elsewhere through SetIconLight counts too.
    if (light == CurrentIconLight()) {
      if (watch.Look) watch.Look();
      continue;
    }
    // Set before the callback, which may read CurrentIconLight or ChosenIcon and must find the new
    // choice.
    SetIconLight(light);
    watch.Changed();
  }
}

void SetWindowIcon(uint64_t window) {
  // Read once, so the bytes and the file name agree even if another thread changes the choice
  // meanwhile.
  const bool light = CurrentIconLight();
  const std::string_view bytes = light ? IconLight() : IconDark();
  const std::string dir = AppDataDir();
  if (dir.empty()) return;
  const std::string path = dir + "/" + std::string(light ? kIconLightFile : kIconDarkFile);
  if (!platform::WriteFileMode(path, bytes, 0644)) return;
  auto images = DecodeIcon(bytes);
  if (!images) return;
  platform::DesktopWindows().SetIcon(window, *images);
}

bool WindowHasIcon(uint64_t window) {
  auto images = DecodeIcon(ChosenIcon());
  if (!images) return true;  // nothing better to give
  size_t items = 0;
  // A picture counts as its width, its height and one item per pixel: 16 x 16 gives 258, and the
  // seven built-in sizes together 90190.
  for (const auto& im : *images) items += 2 + im.Pixels.size();
  return platform::DesktopWindows().IconItems(window) == items;
}

}  // namespace velm::app
