/*
 * Turns the tracks of a live feed into a short MP4 slate with the same tracks in the same order,
 * and manages the files this leaves behind. slateFormatOf reduces the feed to a slateFormat;
 * makeSlateVideo renders a picture of that size and runs ffmpeg with slateVideoArgs, one encoder
 * after another until one succeeds. The format is then saved as JSON, from which savedSlateFormat
 * restores it without a feed. These files are found again by name alone, through slateFile and
 * slateBaseName, so a change of the naming loses sight of existing ones. placeholderTracks stands
 * apart: it describes the tracks as settings and needs no video.
 */
#include "internal/dashboard/slatevideo.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "internal/ndi/worker/slate.hpp"
#include "platform/child_output.hpp"
#include "platform/environment.hpp"

namespace velm::dashboard {

namespace {

namespace fs = std::filesystem;

// Each attempt of an encoder, at most.
constexpr auto kSlateEncodeLimit = std::chrono::seconds(30);
// The largest format file read back.
constexpr std::uintmax_t kMaxSlateFormatFile = 64 * 1024;

bool isVideo(const slateTrack& t) { return t.Codec == "H264" || t.Codec == "H265"; }
bool isAudio(const slateTrack& t) { return t.Codec == "AAC" || t.Codec == "Opus"; }

// "\n  bad \n" has its first kept character at 3 and its last at 5, so substr(3, 3) gives "bad".
// Text of nothing but white space returns early, because there is no position to count from.
std::string trimSpace(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

common::Status writeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) return common::Fail(common::Sprintf("open %s: unable to write the file", path));
  out.close();
  std::error_code ec;
  // Mode 0644, set explicitly so that it does not depend on the process's umask. A failure here is
  // ignored: the content is already written.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  return common::Ok();
}

}  // namespace

std::string slateFormat::describe() const {
  std::string out;
  for (const auto& t : Tracks) {
    if (!out.empty()) out += ", ";
    out += t.Codec;
    if (isVideo(t)) {
      // The size belongs to the format as a whole, which works because slateFormatOf admits
      // exactly one video track.
      out += common::Sprintf(" %dx%d", Width, Height);
    } else {
      out += common::Sprintf(" %d Hz %dch", t.SampleRate, t.Channels);
    }
  }
  return out;
}

defs::JSON slateFormat::MarshalJSON() const {
  defs::JSON tracks = defs::JSON::array();
  for (const auto& t : Tracks) {
    defs::JSON o = defs::JSON::object();
    o["codec"] = t.Codec;
    // A key left out reads back as 0 in UnmarshalJSON, so a format survives the round trip
    // unchanged.
    if (t.SampleRate != 0) o["sampleRate"] = t.SampleRate;
    if (t.Channels != 0) o["channels"] = t.Channels;
    tracks.push_back(std::move(o));
  }
  defs::JSON out = defs::JSON::object();
  out["tracks"] = std::move(tracks);
  out["width"] = Width;
  out["height"] = Height;
  return out;
}

common::Result<slateFormat> slateFormat::UnmarshalJSON(std::string_view text) {
  // With exceptions turned off, broken text yields a discarded value, which is not an object and
  // so fails the check below.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  const auto bad = [] { return common::Fail("invalid slate format"); };
  if (!doc.is_object()) return bad();
  slateFormat f;
  const auto tracks = doc.find("tracks");
  const auto width = doc.find("width");
  const auto height = doc.find("height");
  // Types are checked before get<int>(), which would throw on a string. A number with a fraction
  // part, even 320.0, is refused as well.
  if (tracks == doc.end() || !tracks->is_array() || width == doc.end() || !width->is_number_integer() ||
      height == doc.end() || !height->is_number_integer()) {
    return bad();
  }
  f.Width = width->get<int>();
  f.Height = height->get<int>();
  for (const auto& t : *tracks) {
    // contains comes before the const operator[], which must not be used with a missing key.
    if (!t.is_object() || !t.contains("codec") || !t["codec"].is_string()) return bad();
    slateTrack st;
    st.Codec = t["codec"].get<std::string>();
    if (t.contains("sampleRate")) {
      if (!t["sampleRate"].is_number_integer()) return bad();
      st.SampleRate = t["sampleRate"].get<int>();
    }
    if (t.contains("channels")) {
      if (!t["channels"].is_number_integer()) return bad();
      st.Channels = t["channels"].get<int>();
    }
    f.Tracks.push_back(std::move(st));
  }
  return f;
}

// The kind of a track is decided by which codec properties its record holds; the codec's name is
// used just for the error text. A track of another kind ends the function at once, before the
// counts are looked at, and an empty list fails the video count.
common::Result<slateFormat> slateFormatOf(const std::vector<defs::APIPathTrack>& tracks) {
  slateFormat f;
  int videos = 0;
  int audios = 0;
  for (const auto& t : tracks) {
    const auto& p = t.CodecProps;
    if (const auto* h264 = std::get_if<defs::APIPathTrackCodecPropsH264>(&p)) {
      f.Tracks.push_back({.Codec = "H264"});
      f.Width = h264->Width;
      f.Height = h264->Height;
      ++videos;
    } else if (const auto* h265 = std::get_if<defs::APIPathTrackCodecPropsH265>(&p)) {
      f.Tracks.push_back({.Codec = "H265"});
      f.Width = h265->Width;
      f.Height = h265->Height;
      ++videos;
    } else if (const auto* aac = std::get_if<defs::APIPathTrackCodecPropsMPEG4Audio>(&p)) {
      f.Tracks.push_back({.Codec = "AAC", .SampleRate = aac->SampleRate, .Channels = aac->ChannelCount});
      ++audios;
    } else if (const auto* opus = std::get_if<defs::APIPathTrackCodecPropsOpus>(&p)) {
      // Opus always decodes at 48 kHz, so the rate is fixed here and only the channel count comes
      // from the feed.
      f.Tracks.push_back({.Codec = "Opus", .SampleRate = 48000, .Channels = opus->ChannelCount});
      ++audios;
    } else {
      return common::Fail(common::Sprintf("the feed contains a %s track", t.Codec));
    }
  }
  if (videos != 1) return common::Fail("the feed must contain one H264 or H265 video track");
  if (audios > 1) return common::Fail("the feed contains more than one audio track");
  // The range is checked before the rounding below. This is enough, because the lower bound is
  // even: 17 becomes 16, and 16 stays.
  if (f.Width < 16 || f.Width > 8192 || f.Height < 16 || f.Height > 8192) {
    return common::Fail("unknown size of the video");
  }
  // The 4:2:0 pixel formats used for encoding store colour at half the width and height, so both
  // sides must be even: 1279x719 becomes 1278x718.
  f.Width -= f.Width % 2;
  f.Height -= f.Height % 2;
  return f;
}

std::vector<std::string> slateVideoArgs(const slateFormat& f, const std::string& picture, const std::string& output,
                                        const std::string& encoder) {
  // ffmpeg applies options to the file that follows them, so the order matters: "-loop" and
  // "-framerate" must precede the picture's "-i". The picture is input 0. "-y" keeps ffmpeg from
  // asking before it overwrites.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y",   "-loop", "1",
                                "-framerate",   "30",        "-i",    picture};
  const slateTrack* audio = nullptr;
  for (const auto& t : f.Tracks) {
    if (isAudio(t)) audio = &t;
  }
  if (audio != nullptr) {
    for (std::string s : {"-f", "lavfi", "-i"}) a.push_back(s);
    // Silence as input 1, at the feed's sample rate. It is generated in mono; "-ac" further down
    // brings it to the feed's channel count.
    a.push_back("anullsrc=r=" + std::to_string(audio->SampleRate) + ":cl=mono");
  }
  // One "-map" per track, in the feed's order, fixes the order of the tracks in the MP4: AAC
  // before H264 gives "-map 1:a -map 0:v".
  for (const auto& t : f.Tracks) {
    a.push_back("-map");
    a.push_back(isVideo(t) ? "0:v" : "1:a");
  }
  // The looped picture and the generated silence both have no end, so without "-t 2" the run would
  // not finish by itself.
  for (std::string s : {"-t", "2", "-vf"}) a.push_back(s);
  // The picture is fitted into the frame without distortion and centred. For a 1280x720 format a
  // square picture becomes 720x720, with (1280-720)/2 = 280 pixels added on each side.
  a.push_back(common::Sprintf("scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2", f.Width,
                              f.Height, f.Width, f.Height));
  a.push_back("-pix_fmt");
  // The "lib" encoders, such as libx264, get planar yuv420p, the others nv12, the layout hardware
  // encoders commonly take.
  a.push_back(encoder.starts_with("lib") ? "yuv420p" : "nv12");
  // At 30 frames per second "-g 30" places key frames at most a second apart in the 60 frames.
  // "-bf 0" turns B-frames off, so the frames are stored in the order they are shown.
  for (std::string s : {"-c:v", encoder.c_str(), "-b:v", "4M", "-g", "30", "-bf", "0"}) a.push_back(s);
  if (audio != nullptr) {
    a.push_back("-c:a");
    a.push_back(audio->Codec == "Opus" ? "libopus" : "aac");
    for (std::string s : {"-b:a", "128k", "-ar"}) a.push_back(s);
    a.push_back(std::to_string(audio->SampleRate));
    a.push_back("-ac");
    a.push_back(std::to_string(audio->Channels));
  }
  for (std::string s : {"-f", "mp4"}) a.push_back(s);
  // The output comes last, since the options before it apply to it.
  a.push_back(output);
  return a;
}

std::string slateBaseName(std::string_view pathName) {
  std::string out;
  bool replaced = false;
  // FNV-1a of the exact name: it tells apart names that read alike once
  // their characters are replaced ("a/b" and "a_b").
  uint32_t hash = 2166136261U;
  // This has to run before the loop below, which consumes pathName. The multiplication wraps at 32
  // bits, as FNV-1a requires.
  for (const char ch : pathName) hash = (hash ^ static_cast<unsigned char>(ch)) * 16777619U;
  while (!pathName.empty()) {
    const auto c = static_cast<unsigned char>(pathName.front());
    size_t n = 1;
    if (c >= 0x80) {
      // One "_" for a whole character outside ASCII (or for one bad byte).
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      bool whole = len <= pathName.size();
      // The following bytes must have the form 10xxxxxx. "é" (C3 A9) thus becomes one "_", while a
      // character cut short, E2 82, becomes two, one for each byte.
      for (size_t i = 1; whole && i < len; ++i) whole = (static_cast<unsigned char>(pathName[i]) & 0xC0) == 0x80;
      n = whole ? len : 1;
      out += '_';
      replaced = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '_';
      replaced = true;
    }
    pathName.remove_prefix(n);
  }
  // "." never stands in a name kept as it is, so a marked name meets no
  // other path's. A name ending in "-offline" is marked too: its picture
  // "B-offline.png" would be the rendered picture of the path B.
  if (replaced || out.ends_with("-offline")) out += fmt::format(".{:08x}", hash);
  return out;
}

common::Result<nlohmann::json> placeholderTracks(const std::vector<defs::APIPathTrack>& tracks) {
  // The path API's codec names on the left, those of the setting on the right. They differ for
  // MPEG-4 audio alone.
  static const std::map<std::string, std::string, std::less<>> trackCodecs = {
      {"AV1", "AV1"},   {"VP9", "VP9"},   {"H265", "H265"},
      {"H264", "H264"}, {"Opus", "Opus"}, {"MPEG-4 Audio", "MPEG4Audio"},
      {"G711", "G711"}, {"LPCM", "LPCM"},
  };
  if (tracks.empty()) return common::Fail("the feed has no tracks");
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : tracks) {
    const auto it = trackCodecs.find(t.Codec);
    if (it == trackCodecs.end()) {
      return common::Fail(
          common::Sprintf("the feed contains a %s track, that is not supported by the reconnecting slate", t.Codec));
    }
    nlohmann::json s = nlohmann::json::object();
    s["codec"] = it->second;
    // Rate and channels are added for these three kinds of audio; a track with other properties is
    // described by its codec alone.
    if (const auto* a = std::get_if<defs::APIPathTrackCodecPropsMPEG4Audio>(&t.CodecProps)) {
      s["sampleRate"] = a->SampleRate;
      s["channelCount"] = a->ChannelCount;
    } else if (const auto* g = std::get_if<defs::APIPathTrackCodecPropsG711>(&t.CodecProps)) {
      s["sampleRate"] = g->SampleRate;
      s["channelCount"] = g->ChannelCount;
      s["muLaw"] = g->MULaw;
    } else if (const auto* l = std::get_if<defs::APIPathTrackCodecPropsLPCM>(&t.CodecProps)) {
      // The entry has no key for the bit depth, so another depth could not be expressed in it and
      // is refused.
      if (l->BitDepth != 16) {
        return common::Fail(
            common::Sprintf("LPCM audio with %d bits is not supported by the reconnecting slate", l->BitDepth));
      }
      s["sampleRate"] = l->SampleRate;
      s["channelCount"] = l->ChannelCount;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- the slate files of a path ----

std::string Dashboard::slateFile(std::string_view name, std::string_view ext) const {
  // With ConfPath "conf/app.yml", the path "cam" and ".png" this gives "conf/slates/cam.png".
  // Without a configuration file the folder is relative to the working directory.
  const fs::path dir = ConfPath.empty() ? fs::path("slates") : fs::path(ConfPath).parent_path() / "slates";
  return (dir / (slateBaseName(name) + std::string(ext))).string();
}

// Returns the path of the new video and leaves the settings and older videos to the caller. The
// parameters are taken by value because the coroutine suspends: its own shared_ptr keeps the
// configuration alive until the end.
common::Task<common::Result<std::string>> Dashboard::makeSlateVideo(std::shared_ptr<const conf::Conf> c,
                                                                    std::string name, slateFormat f) {
  // Looked up first, so that a missing ffmpeg ends the attempt before a file is written.
  auto ffmpeg = ndi::worker::FindFFmpeg(c->NDIFFmpegPath);
  if (!ffmpeg) co_return common::Fail(std::move(ffmpeg.error()));
  // The path's name stands in when it has no label. The image stays empty when the path has no
  // slate picture.
  std::string label = name;
  std::string image;
  if (const auto it = c->Paths.find(name); it != c->Paths.end()) {
    if (!it->second.Label.empty()) label = it->second.Label;
    image = it->second.NDISlate;
  }
  // Rendering and the files' writes block: off the pool.
  const std::string picture = slateFile(name, "-offline.png");
  // Capturing by reference holds here: the coroutine waits for the result, so its locals outlive
  // the lambda.
  auto written = co_await common::OffPool([&]() -> common::Status {
    auto png = ndi::worker::RenderSlatePNG(f.Width, f.Height, label, image);
    if (!png) return common::Fail(std::move(png.error()));
    std::error_code ec;
    fs::create_directories(fs::path(picture).parent_path(), ec);
    // ec decides and not the return value, which is also false when the folder already exists.
    if (ec) {
      return common::Fail(common::Sprintf("mkdir %s: %s", fs::path(picture).parent_path().string(), ec.message()));
    }
    fs::permissions(fs::path(picture).parent_path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    return writeFile(picture, png->data(), png->size());
  });
  // Deletes the rendered picture on each return below, after a failed write too. It must live
  // until the last encoder is done, because every attempt reads the picture.
  struct RemovePicture {
    std::string path;
    ~RemovePicture() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removePicture{picture};
  if (!written) co_return common::Fail(std::move(written.error()));

  // Named by the second it is made; a name that is taken (a video made in
  // the same second) moves on to the next second, so that a failed attempt
  // never removes a video in force.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(wall().WallNow().time_since_epoch());
  std::string output;
  // If cam-offline-1766030000.mp4 exists, 1766030001 is tried next. ffmpeg runs with "-y" and
  // would overwrite a name that is taken.
  for (int64_t n = now.count();; ++n) {
    output = slateFile(name, common::Sprintf("-offline-%d.mp4", n));
    std::error_code ec;
    if (!fs::exists(output, ec)) break;
  }

  std::string codec;
  for (const auto& t : f.Tracks) {
    if (isVideo(t)) codec = t.Codec;
  }
  // Set in advance, so that an empty list of encoders, where the loop below does not run, still
  // reports a reason.
  common::Error last("no encoder for " + codec);
  const auto& encoders = slateEncoders();
  const auto list = encoders.find(codec);
  // H.265 slates: the table's order of vendors, when the table has no row
  // for it.
  static const std::vector<std::string> kH265Encoders = {"hevc_amf", "hevc_nvenc", "hevc_qsv", "hevc_mf", "libx265"};
  // A named object, because `tried` is a reference and needs a list that lives as long as the
  // loop.
  const std::vector<std::string> none;
  const std::vector<std::string>& tried = list != encoders.end() ? list->second
                                          : codec == "H265"      ? kH265Encoders
                                                                 : none;
  // The first encoder that exits with 0 wins. The time limit applies to each attempt, so the five
  // H.265 encoders of the list above may take up to about 150 s together.
  for (const auto& encoder : tried) {
    platform::ChildOutput::Options o;
    o.Argv = {*ffmpeg};
    for (auto& a : slateVideoArgs(f, picture, output, encoder)) o.Argv.push_back(std::move(a));
    for (const auto& [k, v] : platform::Environment()) o.Env.push_back(k + "=" + v);
    // ffmpeg reports its errors on stderr; merged, they arrive through ReadLine and can go into
    // the message.
    o.MergeStderr = true;
    o.AboveNormal = true;
    o.Stop = closing_;
    o.TimeLimit = kSlateEncodeLimit;
    auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o));
    std::string said;
    int code = -1;
    bool timedOut = false;
    if (child) {
      // The output is read to its end even when no more of it is kept, since a full pipe would
      // block ffmpeg. The 16 KiB are checked before a line is added, so the last line may go past
      // them.
      while (auto line = co_await (*child)->ReadLine()) {
        if (said.size() < 16 * 1024) said += *line + "\n";
      }
      code = co_await (*child)->Wait();
      timedOut = (*child)->TimedOut();
    }
    // The format is saved after a success alone, so that a failed attempt does not replace that of
    // the video in force. If saving fails, the video still counts.
    if (child && code == 0) {
      const std::string json = conf::jsonwrapper::Dump(f.MarshalJSON());
      (void)writeFile(slateFile(name, "-offline.json"), json.data(), json.size());
      co_return output;
    }
    std::string why = !child     ? std::string(child.error().Message())
                      : timedOut ? std::string("the run took longer than 30s and was stopped")
                                 : common::Sprintf("exit status %d", code);
    // Each failure replaces the one before, so the final error names the last encoder tried.
    last = common::Error(common::Sprintf("%s: %s %s", encoder, why, trimSpace(said)));
    std::error_code ec;
    // Clears a partial file before the next encoder writes to the same name. The name was free
    // before the loop, so no older video is lost.
    fs::remove(output, ec);
  }
  co_return common::Fail(common::Errorf("unable to make the slate video: %w", last));
}

// Deletes the path's slate videos except `keep`; an empty `keep` deletes them all, and the saved
// format too.
void Dashboard::removeSlateVideos(std::string_view name, const std::string& keep) {
  const fs::path dir = fs::path(slateFile(name, "")).parent_path();
  const std::string prefix = slateBaseName(name) + "-offline-";
  std::error_code ec;
  // The overloads with an error code do not throw: a missing folder sets ec, and the loop body
  // does not run.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // B-offline-N.mp4 with N all digits: not the videos of a path whose
    // name goes on after B ("B-offline-2" has B-offline-2-offline-N.mp4).
    if (!file.starts_with(prefix) || !file.ends_with(".mp4")) continue;
    // For "cam-offline-100.mp4" the prefix has 12 characters of 19, which leaves 19-12-4 = 3,
    // "100". The subtraction cannot go below zero: the prefix ends in "-", which does not occur in
    // ".mp4", so the two cannot overlap.
    const std::string_view stamp = std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - 4);
    if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Compared by file name, so a relative and an absolute path to the same video both match.
    if (!keep.empty() && fs::path(keep).filename() == it->path().filename()) continue;
    // A separate error code, because ec ends the loop: a video that cannot be deleted must not
    // stop the removal of the others.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
  // While a video is kept, its format file is still needed to make it again.
  if (keep.empty()) {
    std::error_code rm;
    fs::remove(slateFile(name, "-offline.json"), rm);
  }
}

// Gives nothing for a file that is missing, too large or malformed, or that lists no tracks, so
// callers have one case to handle.
std::optional<slateFormat> Dashboard::savedSlateFormat(std::string_view name) const {
  const std::string file = slateFile(name, "-offline.json");
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxSlateFormatFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being read as the
  // declaration of a function.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto f = slateFormat::UnmarshalJSON(text);
  if (!f || f->Tracks.empty()) return std::nullopt;
  return std::move(*f);
}

}  // namespace velm::dashboard
