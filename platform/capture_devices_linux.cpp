// The capture devices on Linux: V4L2 capture nodes by ioctl, the screens of
// $DISPLAY (x11grab) and PulseAudio's sources.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "platform/capture_devices.hpp"
#include "platform/screens.hpp"

namespace velm::platform {

namespace {

// The rate of a screen capture when none is asked for.
constexpr double kScreenRate = 30;
// The sound every source is opened with.
constexpr std::string_view kSoundRate = "48000";
constexpr std::string_view kSoundChannels = "2";

// One video device as the operator sees it.
struct videoDevice {
  std::string name;
  std::string node;   // "/dev/video0"; empty for a screen
  ScreenRect screen;  // the screen's rectangle
};

int captureIoctl(int fd, unsigned long request, void* arg) {
  int r = 0;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// An open device node, closed with the scope.
struct nodeFD {
  int fd = -1;
  explicit nodeFD(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
  ~nodeFD() {
    if (fd >= 0) ::close(fd);
  }
  nodeFD(const nodeFD&) = delete;
  nodeFD& operator=(const nodeFD&) = delete;
};

// The card name of a V4L2 node that captures video; empty otherwise.
std::string captureCard(const std::string& node) {
  const nodeFD f(node);
  if (f.fd < 0) return {};
  v4l2_capability cap{};
  if (captureIoctl(f.fd, VIDIOC_QUERYCAP, &cap) < 0) return {};
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return {};
  const auto* card = reinterpret_cast<const char*>(cap.card);
  return std::string(card, ::strnlen(card, sizeof cap.card));
}

// The V4L2 capture nodes by number, then the screens. A card name that
// repeats gets " #2", " #3", ... so that every name opens one device.
std::vector<videoDevice> videoDevices() {
  std::vector<std::pair<long, std::string>> nodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    char* end = nullptr;
    const long n = std::strtol(name.c_str() + 5, &end, 10);
    if (*end != '\0') continue;
    nodes.emplace_back(n, e.path().string());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<videoDevice> out;
  std::map<std::string, int> seen;
  for (const auto& [n, node] : nodes) {
    std::string card = captureCard(node);
    if (card.empty()) continue;
    if (const int k = ++seen[card]; k > 1) card += common::Sprintf(" #%d", k);
    out.push_back({std::move(card), node, {}});
  }
  int i = 0;
  for (const auto& s : Screens()) out.push_back({common::Sprintf("Screen %d", ++i), "", s});
  return out;
}

std::optional<videoDevice> findVideo(std::string_view name) {
  for (auto& d : videoDevices()) {
    if (d.name == name) return std::move(d);
  }
  return std::nullopt;
}

// The frame rates of a size of a pixel format (the largest interval's
// rates of a stepwise range: its bounds).
void nodeRates(int fd, uint32_t pixfmt, uint32_t w, uint32_t h, std::vector<CaptureMode>& out) {
  v4l2_frmivalenum iv{};
  iv.pixel_format = pixfmt;
  iv.width = w;
  iv.height = h;
  for (iv.index = 0; iv.index < 64 && captureIoctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &iv) == 0; iv.index++) {
    if (iv.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (iv.discrete.numerator != 0) {
        out.push_back({static_cast<int>(w), static_cast<int>(h),
                       static_cast<double>(iv.discrete.denominator) / iv.discrete.numerator});
      }
      continue;
    }
    if (iv.stepwise.min.numerator != 0) {
      out.push_back({static_cast<int>(w), static_cast<int>(h),
                     static_cast<double>(iv.stepwise.min.denominator) / iv.stepwise.min.numerator});
    }
    break;
  }
}

std::vector<CaptureMode> nodeModes(const std::string& node) {
  std::vector<CaptureMode> out;
  const nodeFD f(node);
  if (f.fd < 0) return out;
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (fmt.index = 0; fmt.index < 64 && captureIoctl(f.fd, VIDIOC_ENUM_FMT, &fmt) == 0; fmt.index++) {
    v4l2_frmsizeenum fs{};
    fs.pixel_format = fmt.pixelformat;
    for (fs.index = 0; fs.index < 256 && captureIoctl(f.fd, VIDIOC_ENUM_FRAMESIZES, &fs) == 0; fs.index++) {
      if (fs.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        nodeRates(f.fd, fmt.pixelformat, fs.discrete.width, fs.discrete.height, out);
        continue;
      }
      nodeRates(f.fd, fmt.pixelformat, fs.stepwise.max_width, fs.stepwise.max_height, out);
      break;
    }
  }
  return out;
}

}  // namespace

common::Task<common::Result<CaptureDeviceLists>> ListCaptureDevices(FFmpegRunner run) {
  CaptureDeviceLists lists;
  std::vector<videoDevice> video = co_await common::OffPool([] { return videoDevices(); });
  for (auto& d : video) lists.Video.push_back(std::move(d.name));
  // Named before the wait: temporaries with destructors in an awaited
  // expression trip g++ 12.
  std::vector<std::string> args = {"-hide_banner", "-sources", "pulse"};
  auto sources = co_await run(std::move(args));
  if (!sources) co_return common::Fail(sources.error());
  lists.Audio = parsePulseSources(*sources);
  co_return lists;
}

common::Task<common::Result<std::vector<std::string>>> ListCaptureFormats(FFmpegRunner /*run*/, std::string video) {
  co_return co_await common::OffPool([&video] {
    std::vector<CaptureMode> modes;
    const auto d = findVideo(video);
    if (!d) return SortFormats(modes);
    if (d->node.empty()) {
      // A screen is captured at its size, at the usual rates.
      for (const double rate : {60.0, kScreenRate, 25.0}) modes.push_back({d->screen.W, d->screen.H, rate});
    } else {
      modes = nodeModes(d->node);
    }
    return SortFormats(modes);
  });
}

common::Result<std::vector<std::string>> CaptureInputArgs(std::string_view video, std::string_view audio, int width,
                                                          int height, double fps) {
  if (video.empty() && audio.empty()) return common::Fail("choose a device");
  std::vector<std::string> args;
  // Two live inputs read side by side: a queue of their own each, so that
  // one does not wait for the other.
  auto queue = [&args] {
    args.emplace_back("-thread_queue_size");
    args.emplace_back("512");
  };
  if (!video.empty()) {
    const auto d = findVideo(video);
    if (!d) return common::Fail(common::Sprintf("capture device not found: %s", video));
    queue();
    auto rate = [fps](double fallback) {
      std::string r = common::Sprintf("%.3f", fps > 0 ? fps : fallback);
      while (r.back() == '0') r.pop_back();
      if (r.back() == '.') r.pop_back();
      return r;
    };
    if (d->node.empty()) {
      const char* display = std::getenv("DISPLAY");
      args.insert(args.end(),
                  {"-f", "x11grab", "-framerate", rate(kScreenRate), "-video_size",
                   common::Sprintf("%dx%d", width > 0 ? width : d->screen.W, height > 0 ? height : d->screen.H), "-i",
                   common::Sprintf("%s+%d,%d", display != nullptr ? display : "", d->screen.X, d->screen.Y)});
    } else {
      args.insert(args.end(), {"-f", "v4l2"});
      if (fps > 0) args.insert(args.end(), {"-framerate", rate(0)});
      if (width > 0 && height > 0) args.insert(args.end(), {"-video_size", common::Sprintf("%dx%d", width, height)});
      args.insert(args.end(), {"-i", d->node});
    }
  }
  if (!audio.empty()) {
    queue();
    args.insert(args.end(), {"-f", "pulse", "-sample_rate", std::string(kSoundRate), "-channels",
                             std::string(kSoundChannels), "-i", std::string(audio)});
  }
  return args;
}

}  // namespace velm::platform
