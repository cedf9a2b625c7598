// Input paths and what can become one: the device, format and media
// listings, the add and the change of an input, and the folders shown on
// this computer's screen. The upload of media files is in
// inputs_upload.cpp.
#include "internal/dashboard/inputs.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/local_time.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/login.hpp"
#include "internal/dashboard/ndi_pages.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/request_body.hpp"
#include "internal/ndi/worker/capture_format.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "platform/capture_devices.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"
#include "platform/file.hpp"
#include "platform/reveal.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

namespace fs = std::filesystem;

// What runFFmpeg keeps of a listing's output: far more than any listing.
constexpr size_t kMaxFFmpegOutput = 1 << 20;

// A query string that doesn't parse reads the same as a missing key: both give an empty text,
// which onInputFormats then refuses as "invalid device".
std::string inputsQuery(const httpp::Request& r, std::string_view key) {
  auto q = common::ParseQuery(r.URL.RawQuery);
  if (!q) return {};
  return common::QueryValue(*q, key).value_or("");
}

// Only A to Z change. Every other byte, including those of UTF-8 letters, passes through
// untouched, so the result doesn't depend on the locale.
char inputsLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string inputsLowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), inputsLower);
  return out;
}

// One value set entry of a change: the running configuration takes the
// text as it is, the file drops the key for an empty text.
void putBoth(inputValues& v, const char* key, const std::string& text) {
  // An empty text for "encodeFPS" gives live {"encodeFPS": ""} and file {"encodeFPS": null}; the
  // text "25" goes into both as it is. Both sets therefore hold the same keys, which onInputSet
  // relies on when it tests only the live one for emptiness.
  v.live[key] = text;
  v.file[key] = text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

const std::vector<std::string_view>& mediaExts() {
  // Built once, on the first call. The views point at string literals, so they stay valid for the
  // whole run.
  static const std::vector<std::string_view> exts = {".mp4",  ".mov", ".mkv", ".m4v", ".ts",   ".mts", ".avi",
                                                     ".webm", ".mxf", ".flv", ".mpg", ".mpeg", ".wmv"};
  return exts;
}

// Only the last dot counts: "intro.final.MP4" is tested as ".mp4" and passes, "mp4" has no dot and
// fails, and "clip." is tested as "." and fails.
bool isMediaExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = inputsLowerText(name.substr(dot));
  const auto& exts = mediaExts();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// The steps depend on their order: separators are unified first, then the last element is cut out,
// then a drive prefix is dropped, and only then are the leftover characters replaced.
// "C:\Videos\a?b.mp4" becomes "C:/Videos/a?b.mp4", then "a?b.mp4", then "a_b.mp4". Replacing
// earlier would turn the separators into underscores and keep the folders in the name.
common::Result<std::string> cleanMediaName(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  // The last element of the path; a trailing separator does not count.
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // A name of nothing but separators has been cut down to "/" by now. It is left alone here,
  // becomes "_" below and fails for want of an extension.
  if (const size_t slash = s.rfind('/'); slash != std::string::npos && s != "/") s = s.substr(slash + 1);
  // A drive prefix ("C:clip.mp4").
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) {
    // Only a single letter before the colon is a drive. "ab:clip.mp4" keeps its start and becomes
    // "ab_clip.mp4".
    s = s.substr(2);
  }
  // Reached for an empty name and for a bare drive such as "C:". The "." makes both fail in the
  // final check.
  if (s.empty()) s = ".";
  for (char& c : s) {
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7F would be negative
    // there, count as less than 0x20 and be replaced.
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  // Checked on the cleaned name, so a long folder path in front doesn't count towards the limit.
  // Replacement swaps one byte for one byte and can't change the length.
  if (s == "." || s == ".." || s.size() > kMaxMediaName || !isMediaExt(s)) {
    return common::Fail("unsupported file: use a video file (mp4, mov, mkv, ts...)");
  }
  return s;
}

defs::JSON captureDevice::MarshalJSON() const {
  defs::JSON out = defs::JSON::object();
  out["name"] = Name;
  out["sdi"] = SDI;
  return out;
}

defs::JSON deviceListJSON(const std::vector<std::string>& video, const std::vector<std::string>& audio,
                          std::string_view error) {
  auto list = [](const std::vector<std::string>& names) {
    defs::JSON out = defs::JSON::array();
    // PartialMatch finds the pattern anywhere in the device name; the whole name need not match.
    for (const auto& n : names) out.push_back(captureDevice{n, re2::RE2::PartialMatch(n, sdiDeviceRe())}.MarshalJSON());
    return out;
  };
  defs::JSON out = defs::JSON::object();
  out["video"] = list(video);
  out["audio"] = list(audio);
  if (!error.empty()) out["error"] = std::string(error);
  return out;
}

// Checks the form only and computes no number. Each round of the loop takes one number and its
// unit off the front: "-1h30m" loses the sign, then "1h", then "30m", and the empty rest means
// success. "10" fails because no unit follows.
bool isDurationText(std::string_view s) {
  if (s == "0") return true;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // A second test, because "+0" and "-0" are equal to "0" only once the sign is gone. Without it
  // they would fail for lack of a unit.
  if (s == "0") return true;
  if (s.empty()) return false;
  // The microsecond is listed twice because Unicode has two look-alike letters for it, the micro
  // sign and the Greek mu, with different bytes.
  static constexpr std::string_view kUnits[] = {"ns", "us", "µs", "μs", "ms", "s", "m", "h"};
  while (!s.empty()) {
    size_t i = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++, digits++;
    }
    // Digits on both sides of the point are counted together, so "1.s" and ".5s" pass while ".s"
    // does not.
    if (digits == 0) return false;
    s.remove_prefix(i);
    // The longest unit that matches ("ms" before "m").
    size_t unit = 0;
    // For "5ms" both "m" and "ms" match and the longer wins. Taking "m" would leave "s" without a
    // number, and the text would be refused. The size is in bytes, as remove_prefix needs it.
    for (const auto u : kUnits) {
      if (s.starts_with(u) && u.size() > unit) unit = u.size();
    }
    if (unit == 0) return false;
    s.remove_prefix(unit);
  }
  return true;
}

common::Result<inputAddRequest> decodeInputAdd(std::string_view body) {
  auto obj = requestObject(body, "inputRequest");
  if (!obj) return common::Fail(obj.error());
  inputAddRequest r;
  common::Status st = common::Ok();
  // The first pair is spelled out in full so that the braced list has a type; the other entries
  // follow it. The pointers lead into `r`, so each member is filled in place.
  for (const auto& [key, dst] : {std::pair<const char*, std::string*>{"kind", &r.kind},
                                 {"name", &r.name},
                                 {"label", &r.label},
                                 {"video", &r.video},
                                 {"audio", &r.audio},
                                 {"format", &r.format},
                                 {"source", &r.source},
                                 {"file", &r.file}}) {
    // After a failure the remaining keys are skipped, so the caller gets the first error and not
    // the last.
    if (st) st = requestMember(*obj, key, *dst);
  }
  if (st) st = requestMember(*obj, "record", r.record);
  if (!st) return common::Fail(st.error());
  return r;
}

// Nothing is written here: the result is only a plan, and a refusal leaves nothing to undo. It
// asks `exists` about the disk, which is why onInputAdd runs it through OffPool.
tl::expected<inputPlan, inputRefusal> inputSettings(const inputAddRequest& req, const std::string& mediaDir,
                                                    const std::function<bool(const std::string&)>& exists) {
  // 400 is the default because nearly every refusal is about the request itself. Only the failure
  // to make a path absolute passes 500.
  auto refuse = [](std::string_view message, int status = 400) {
    return tl::unexpected<inputRefusal>(inputRefusal{status, common::Error(std::string(message))});
  };
  if (auto st = checkLabel(req.label); !st) return refuse(st.error().Message());
  inputPlan plan;
  if (!req.label.empty()) plan.values["label"] = req.label;
  // "camera" and "sdi" lead to the same settings; the kind itself is not stored in the plan.
  if (req.kind == "camera" || req.kind == "sdi") {
    if (req.video.empty()) return refuse("choose a video device");
    // The parsed format is used only to refuse a bad one. What goes into the settings is the text
    // as it was sent.
    if (auto f = ndi::worker::ParseCaptureFormat(req.format); !f) return refuse(f.error().Message());
    plan.values["captureVideo"] = req.video;
    if (!req.audio.empty()) plan.values["captureAudio"] = req.audio;
    if (!req.format.empty()) plan.values["captureFormat"] = req.format;
    plan.description = common::Sprintf("the device \"%s\"", req.video);
  } else if (req.kind == "ndi") {
    if (req.source.empty()) return refuse("choose an NDI source");
    plan.values["ndiInput"] = req.source;
    plan.description = common::Sprintf("the NDI source \"%s\"", req.source);
  } else if (req.kind == "audio") {
    if (req.audio.empty()) return refuse("choose a sound device");
    plan.values["captureAudio"] = req.audio;
    plan.description = common::Sprintf("the sound device \"%s\"", req.audio);
  } else if (req.kind == "media") {
    auto clean = cleanMediaName(req.file);
    // The name has to be clean already; it is not repaired. "../clip.mp4" cleans to "clip.mp4",
    // differs from what was sent and is refused, so the request can't lead out of the media folder
    // by its name.
    if (!clean || *clean != req.file) return refuse("choose a file of the media folder");
    const std::string file = (fs::path(mediaDir) / *clean).string();
    if (!exists(file)) return refuse(common::Sprintf("file '%s' not found in the media folder", *clean));
    // mediaDir may be the relative "media". The absolute form keeps the setting independent of the
    // working directory.
    auto absolute = platform::AbsolutePath(file);
    if (!absolute) return refuse(absolute.error().Message(), 500);
    plan.values["mediaInput"] = *absolute;
    plan.description = common::Sprintf("the media file \"%s\"", *clean);
  } else {
    return refuse("invalid kind of input");
  }
  // The key is written only when recording was asked for; otherwise the path's settings say
  // nothing about it.
  if (req.record) plan.values["record"] = true;
  return plan;
}

common::Result<inputSetRequest> decodeInputSet(std::string_view body) {
  auto obj = requestObject(body, "inputSetRequest");
  if (!obj) return common::Fail(obj.error());
  inputSetRequest r;
  common::Status st = requestMember(*obj, "name", r.name);
  for (const auto& [key, dst] : {std::pair<const char*, std::optional<std::string>*>{"format", &r.format},
                                 {"audio", &r.audio},
                                 {"quality", &r.quality},
                                 {"codec", &r.codec},
                                 {"size", &r.size},
                                 {"fps", &r.fps},
                                 {"ndiAudio", &r.ndiAudio},
                                 {"audioOffset", &r.audioOffset}}) {
    const auto it = obj->find(key);
    // An absent key leaves its optional empty, which inputChange reads as "unchanged". Once a key
    // has failed, the rest are passed over and the first error is kept.
    if (!st || it == obj->end()) continue;
    std::string text;
    st = conf::jsonwrapper::detail::DecodeAt(*it, text, key);
    // null stands for an absent key, as in every other body.
    if (st && !it->is_null()) *dst = std::move(text);
  }
  if (!st) return common::Fail(st.error());
  return r;
}

// What may change follows from what the path already has: a capture device, a sound device, a
// media file or an NDI source. Any refusal returns without the values collected so far, so a
// request is taken whole or not at all.
common::Result<inputValues> inputChange(const std::string& name, const conf::Path& p, const inputSetRequest& req) {
  const bool video = !p.CaptureVideo.empty();
  const bool audio = !p.CaptureAudio.empty();
  // The inputs for which the encoder settings are accepted. A sound device alone is not among
  // them.
  const bool encoded = video || !p.MediaInput.empty() || !p.NDIInput.empty();
  if (req.format && !video) return common::Fail(common::Sprintf("'%s' is not a capture device", name));
  if (req.audio) {
    if (!video && !audio) return common::Fail(common::Sprintf("'%s' is not a capture device", name));
    // With a video device an empty sound device just drops the sound. On a sound-only input it
    // would take away the one thing that makes the path an input.
    if (req.audio->empty() && !video) {
      return common::Fail(common::Sprintf("'%s' is a sound input: choose a sound device", name));
    }
  }
  if ((req.quality || req.codec || req.size || req.fps) && !encoded) {
    return common::Fail(common::Sprintf("'%s' is sent by a site: its encoder sets the quality", name));
  }
  if (req.format) {
    if (auto f = ndi::worker::ParseCaptureFormat(*req.format); !f) return common::Fail(f.error());
  }
  inputValues v;
  for (const auto& [key, text] :
       {std::pair<const char*, const std::optional<std::string>*>{"captureFormat", &req.format},
        {"captureAudio", &req.audio},
        {"encodeQuality", &req.quality},
        {"encodeCodec", &req.codec},
        {"encodeSize", &req.size},
        {"encodeFPS", &req.fps}}) {
    // `*text` asks whether the key was given, `**text` is its value. A given but empty text
    // therefore still enters both sets and clears the setting.
    if (*text) putBoth(v, key, **text);
  }
  if (req.ndiAudio) {
    if (p.NDIInput.empty()) return common::Fail(common::Sprintf("'%s' is not an NDI input", name));
    putBoth(v, "ndiInputAudio", *req.ndiAudio);
  }
  if (req.audioOffset) {
    if (!isDurationText(*req.audioOffset)) {
      return common::Fail(common::Sprintf("invalid lip sync '%s'", *req.audioOffset));
    }
    putBoth(v, "audioOffset", *req.audioOffset);
  }
  return v;
}

// ---- the routes ----

void Dashboard::routesInputs(httpp::RouterGroup& g) {
  route(g, "GET", "/inputs/devices", &Dashboard::onInputDevices);
  route(g, "GET", "/inputs/formats", &Dashboard::onInputFormats);
  route(g, "GET", "/inputs/media", &Dashboard::onInputMedia);
  route(g, "POST", "/inputs/media", &Dashboard::onInputMediaUpload, true);
  route(g, "POST", "/openfolder", &Dashboard::onOpenFolder);
  route(g, "POST", "/inputs", &Dashboard::onInputAdd);
  route(g, "POST", "/inputs/set", &Dashboard::onInputSet, true);
}

std::string Dashboard::mediaDir() const {
  // A relative path, resolved against the working directory. A configuration path without a
  // folder, such as "conf.yml", ends up as the same "media", since its parent path is empty.
  if (ConfPath.empty()) return "media";
  return (fs::path(ConfPath).parent_path() / "media").string();
}

// Fails only when the program isn't found or can't be started. After that the caller gets whatever
// text was collected, so a run cut off by the time limit looks like a short listing. A null `req`
// means that no client is watched.
common::Task<common::Result<std::string>> Dashboard::runFFmpeg(httpp::Request* req, std::chrono::nanoseconds timeout,
                                                               std::vector<std::string> args) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto c = Parent->APIConfigSnapshot();
  auto program = ndi::worker::FindFFmpeg(c ? c->NDIFFmpegPath : std::string());
  if (!program) co_return common::Fail(program.error());
  platform::ChildOutput::Options o;
  o.Argv = {*program};
  for (auto& a : args) o.Argv.push_back(std::move(a));
  for (const auto& [k, v] : platform::Environment()) o.Env.push_back(k + "=" + v);
  // ffmpeg prints its device listings to the error stream, so without the merge there would be
  // nothing to read.
  o.MergeStderr = true;
  o.AboveNormal = true;
  o.Stop = closing_;
  o.TimeLimit = timeout;
  o.Clock = &clock();
  auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
  if (!child) co_return common::Fail(child.error());
  // The exit status tells nothing (the listings end with an error status);
  // a run that was killed gives what it wrote until then.
  std::string output;
  // A coroutine lambda keeps its captures in the lambda object and not in the coroutine's frame.
  // `run` is a named local so that it outlives the awaits below; a temporary could leave the
  // reference to `output` dangling.
  auto run = [&output](platform::ChildOutput& p) -> common::Task<int> {
    while (auto line = co_await p.ReadLine()) {
      // Lines over the limit are dropped but still read, because a child whose pipe is no longer
      // emptied would block on writing. With the strict comparison the added newline still fits,
      // so `output` never exceeds kMaxFFmpegOutput.
      if (output.size() + line->size() < kMaxFFmpegOutput) output += *line + "\n";
    }
    co_return co_await p.Wait();
  };
  // With `||` the first side to finish cancels the other: the end of the listing stops the watch
  // on the client, and a client that goes away stops the reading.
  if (req != nullptr) {
    (void)co_await (run(**child) || httpp::ClientGone(*req));
  } else {
    (void)co_await run(**child);
  }
  co_return output;
}

common::Task<void> Dashboard::onInputDevices(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  if (auto program = ndi::worker::FindFFmpeg(c ? c->NDIFFmpegPath : std::string()); !program) {
    // A missing ffmpeg is answered with status 200, two empty lists and the message in "error", so
    // the page always gets the same shape. onInputFormats answers 500 in the same case.
    co_await writeJSON(ctx, 200, deviceListJSON({}, {}, program.error().Message()));
    co_return;
  }
  httpp::Request* req = &ctx.Req;
  // The lambda holds a plain pointer to the request. That works because this handler waits for the
  // listing, and the request stays in place until the handler returns.
  platform::FFmpegRunner run = [this, req](std::vector<std::string> args) {
    return runFFmpeg(req, kDeviceListLimit, std::move(args));
  };
  auto lists = co_await platform::ListCaptureDevices(std::move(run));
  if (!lists) {
    co_await writeJSON(ctx, 200, deviceListJSON({}, {}, lists.error().Message()));
    co_return;
  }
  co_await writeJSON(ctx, 200, deviceListJSON(lists->Video, lists->Audio, ""));
}

common::Task<void> Dashboard::onInputFormats(Context& ctx) {
  const std::string video = inputsQuery(ctx.Req, "video");
  // The length 3 is needed: a view made from the bare literal would end at its leading NUL, be
  // empty and match nothing.
  if (video.empty() || video.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    co_await writeError(ctx, 400, common::Error("invalid device"));
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  // Looked up here as well as in runFFmpeg, so that a missing program is reported in its own words
  // before any listing begins.
  if (auto program = ndi::worker::FindFFmpeg(c ? c->NDIFFmpegPath : std::string()); !program) {
    co_await writeError(ctx, 500, program.error());
    co_return;
  }
  httpp::Request* req = &ctx.Req;
  platform::FFmpegRunner run = [this, req](std::vector<std::string> args) {
    return runFFmpeg(req, kDeviceListLimit, std::move(args));
  };
  auto formats = co_await platform::ListCaptureFormats(std::move(run), video);
  if (!formats) {
    co_await writeError(ctx, 500, formats.error());
    co_return;
  }
  defs::JSON out = defs::JSON::object();
  // Set before the loop so that a device without formats gives [] and not a missing key.
  out["formats"] = defs::JSON::array();
  for (const auto& f : *formats) out["formats"].push_back(f);
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onInputMedia(Context& ctx) {
  const std::string dir = mediaDir();
  // Directory reads can block, so the whole listing is built in the callback. `dir` can be
  // captured by reference because this coroutine waits for the result.
  auto files = co_await common::OffPool([&dir] {
    struct entry {
      std::string name;
      std::string lower;
      uint64_t size;
      common::LocalTime modified;
    };
    std::vector<entry> out;
    std::error_code ec;
    // A folder that doesn't exist yet sets `ec`, and the answer is an empty list and not an error.
    // A failure halfway ends the loop and keeps the files found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Kept apart from `ec`: a file that vanishes between the listing and the size query is
      // skipped, while a shared code would end the whole listing.
      std::error_code fe;
      if (it->is_directory(fe) || !isMediaExt(name)) continue;
      const auto size = fs::file_size(it->path(), fe);
      if (fe) continue;
      const auto mtime = fs::last_write_time(it->path(), fe);
      if (fe) continue;
      // The file clock may count from another epoch than the system clock, so the time is
      // converted first and then cut to the system clock's precision.
      const auto sys =
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mtime));
      out.push_back({name, inputsLowerText(name), size, common::LocalTime::In(sys)});
    }
    // Sorted by the lower-case copy, so "Beta.mp4" comes after "alpha.mp4"; by plain bytes the
    // capital would come first.
    std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.lower < b.lower; });
    defs::JSON list = defs::JSON::array();
    for (const auto& e : out) {
      defs::JSON f = defs::JSON::object();
      f["name"] = e.name;
      f["size"] = e.size;
      f["modified"] = e.modified.RFC3339Nano();
      list.push_back(std::move(f));
    }
    return list;
  });
  defs::JSON out = defs::JSON::object();
  out["files"] = std::move(files);
  out["dir"] = dir;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onOpenFolder(Context& ctx) {
  // Refused before the body is read: the folder opens on this computer's
  // screen.
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error("folders can be opened only from this computer"));
    co_return;
  }
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  std::string what;
  auto obj = requestObject(*body, "openFolderRequest");
  // Folds both failures, a body that isn't an object and a wrong "what", into one status with one
  // answer. `obj` is read only if it holds a value.
  common::Status st = obj ? requestMember(*obj, "what", what) : common::Status(common::Fail(obj.error()));
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  std::string dir;
  bool create = true;
  if (what == "clips") {
    dir = clipsDir();
  } else if (what == "media") {
    dir = mediaDir();
  } else if (what == "recordings") {
    const auto c = Parent->APIConfigSnapshot();
    // Without a configuration snapshot the recordings folder is worked out from a
    // default-constructed one.
    const conf::Conf none;
    dir = recordingsDir(c ? *c : none);
    // Clips and media folders are created on demand; a recordings folder that isn't there is left
    // uncreated.
    create = false;
  } else {
    co_await writeError(ctx, 400, common::Error("invalid folder"));
    co_return;
  }
  auto shown = co_await common::OffPool([&]() -> common::Result<std::string> {
    if (create) {
      std::error_code ec;
      fs::create_directories(dir, ec);  // a failure shows in the opener
    }
    // Made absolute after the folder was created; the same text goes to the opener, the log and
    // the answer.
    auto absolute = platform::AbsolutePath(dir);
    if (!absolute) return common::Fail(absolute.error());
    if (auto started = platform::ShowFolder(*absolute); !started) return common::Fail(started.error());
    return *absolute;
  });
  if (!shown) {
    co_await writeError(ctx, 500, shown.error());
    co_return;
  }
  Log(logger::Level::Info, "folder %s opened (by %s)", *shown, ctx.Req.RemoteAddr);
  defs::JSON out = defs::JSON::object();
  out["dir"] = *shown;
  co_await writeJSON(ctx, 200, out);
}

common::Task<common::Status> Dashboard::forwardInput(std::string name, nlohmann::json settings) {
  // Comes first because the branches below call ClusterInputs without another check.
  if (ClusterInputs == nullptr) co_return common::Fail("the cluster is off");
  if (settings.contains("mediaInput")) {
    co_return common::Fail(common::Sprintf(
        "media files are added on the main computer (%s): they're copied to the others", ClusterInputs->MainName()));
  }
  // Only capture devices are tied to this computer. An NDI source is sent without a pin.
  if (settings.contains("captureVideo") || settings.contains("captureAudio")) {
    settings["clusterPin"] = ClusterInputs->ID();
  }
  co_return co_await ClusterInputs->QueueAddPath(std::move(name), std::move(settings));
}

common::Task<void> Dashboard::onInputAdd(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeInputAdd(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const std::string dir = mediaDir();
  // The request is checked in full on this computer before the cluster role is looked at, so an
  // invalid input is never forwarded.
  auto plan = co_await common::OffPool([&] {
    return inputSettings(*req, dir, [](const std::string& f) {
      std::error_code ec;
      return fs::is_regular_file(f, ec);
    });
  });
  if (!plan) {
    co_await writeError(ctx, plan.error().status, plan.error().error);
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  if (c && (c->Cluster == "standby" || c->Cluster == "balance")) {
    // A failed status here means that this computer is not the main one. On the main computer the
    // code goes on and adds the path itself.
    if (!notMainError()) {
      // Another computer is the main one: it adds the path.
      if (auto st = co_await forwardInput(req->name, plan->values); !st) {
        co_await writeError(ctx, 400, st.error());
        co_return;
      }
      events_.Add(logger::Level::Info,
                  common::Sprintf("input \"%s\" sent to the main computer: it appears in a few seconds", req->name));
      defs::JSON out = defs::JSON::object();
      out["status"] = "ok";
      out["forwarded"] = true;
      co_await writeJSON(ctx, 200, out);
      co_return;
    }
    if (ClusterInputs != nullptr && (plan->values.contains("captureVideo") || plan->values.contains("captureAudio"))) {
      // The input stays on the computer that has the device.
      plan->values["clusterPin"] = ClusterInputs->ID();
    }
  }
  if (auto st = co_await addPathCtx(req->name, plan->values); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // The log line carries the caller's address; the event leaves it out.
  Log(logger::Level::Info, "input '%s' added: %s (by %s)", req->name, plan->description, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("input \"%s\" added: %s", req->name, plan->description));
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onInputSet(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeInputSet(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  // Has to come before the next step: `c` is dereferenced there, and `at` throws for a name that
  // isn't in the map.
  if (!isConfiguredPath(c.get(), req->name)) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", req->name)));
    co_return;
  }
  auto change = inputChange(req->name, c->Paths.at(req->name), *req);
  if (!change) {
    co_await writeError(ctx, 400, change.error());
    co_return;
  }
  // A body with only a name, or with nulls for the rest, changes nothing. It is answered as a
  // success without touching the configuration.
  if (change->live.empty()) {
    co_await writeOK(ctx);
    co_return;
  }
  // The values of codec, quality, size and fps were not examined by inputChange; an error from
  // this call reaches the client as 400.
  if (auto st = co_await setPathFieldsCtx(req->name, std::move(change->live), std::move(change->file)); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "input '%s' settings changed (by %s)", req->name, ctx.Req.RemoteAddr);
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
