// The mosaic's pure parts: geometry, labels, command lines, settings.
#include "internal/dashboard/mosaic.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/local_time.hpp"
#include "common/utf8.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::dashboard {

namespace {

// The longest label, in code points.
constexpr size_t kMaxMosaicText = 40;

// Unicode's white space (the Latin-1 ones and the spaces beyond).
bool isSpaceRune(char32_t r) {
  // The values from 0x85 on are code points and not bytes, so the text must be decoded first. The
  // range in the default branch covers U+2000 to U+200A.
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Characters that drawtext or the filter graph's parser would take as
// syntax, and the control characters.
bool unsafeRune(char32_t r) {
  // The apostrophe is not listed, since mosaicText handles it before it asks here. The default
  // branch takes the control characters below 0x20, and DEL with the C1 range from 0x7F to 0x9F.
  switch (r) {
    case '\\':
    case ':':
    case ';':
    case ',':
    case '[':
    case ']':
    case '%':
    case '=':
    case '"': return true;
    default: return r < 0x20 || (r >= 0x7F && r <= 0x9F);
  }
}

// Drops the odd pixel, 239 to 238. The formats yuv420p and nv12 keep one colour sample for 2 by 2
// pixels, so cell sizes and positions have to be even.
int even(int v) { return v - v % 2; }

}  // namespace

// ---- records ----

defs::JSON mosaicTile::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["name"] = Name;
  j["label"] = Label;
  j["online"] = Online;
  return j;
}

// Joins all fields to one text, so two specs have the same key only if they agree in each of
// these, tiles in the same order. JSON quoting keeps neighbouring fields apart. A new field that
// changes the command line must be added here too, or two different specs would share a key.
std::string mosaicSpec::key() const {
  defs::JSON j = defs::JSON::object();
  j["ffmpeg"] = FFmpeg;
  j["input"] = Input;
  j["output"] = Output;
  j["width"] = Width;
  j["height"] = Height;
  j["kbps"] = Kbps;
  defs::JSON tiles = defs::JSON::array();
  for (const auto& t : Tiles) tiles.push_back(t.MarshalJSON());
  j["tiles"] = std::move(tiles);
  j["audio"] = Audio;
  j["sound"] = Sound;
  j["font"] = Font;
  return conf::jsonwrapper::Dump(j);
}

// ---- geometry and labels ----

std::vector<mosaicCell> mosaicLayout(size_t n, int width, int height) {
  // The largest grid has 4 by 4 cells, so kMosaicMaxTiles must not exceed 16, or the cells after
  // that would lie below the grid. For n = 0 the result is empty.
  n = std::min(n, kMosaicMaxTiles);
  int cols = 1;
  int rows = 1;
  if (n == 2) {
    cols = 2;
  } else if (n == 3 || n == 4) {
    cols = rows = 2;
  } else if (n >= 5 && n <= 9) {
    cols = rows = 3;
  } else if (n >= 10) {
    cols = rows = 4;
  }
  // Cells are 16:9 unless the canvas is too low for that, and the grid is centred. Five tiles on
  // 1280x720 use 3 by 3: w is 426, h is min(239, 240) made even, 238. The grid is then 1278 by
  // 714, which leaves x0 = even(1) = 0 and y0 = even(3) = 2.
  const int w = even(width / cols);
  const int h = even(std::min(w * 9 / 16, height / rows));
  const int x0 = even((width - cols * w) / 2);
  const int y0 = even((height - rows * h) / 2);
  std::vector<mosaicCell> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Filled row by row from the left. With 3 tiles in a 2 by 2 grid the third is at the bottom
    // left and the last cell stays empty.
    const int c = static_cast<int>(i) % cols;
    const int r = static_cast<int>(i) / cols;
    out.push_back({x0 + c * w, y0 + r * h, w, h});
  }
  return out;
}

std::string mosaicText(std::string_view text) {
  // 1-2: rune by rune, the apostrophe and the unsafe characters replaced.
  std::vector<char32_t> runes;
  // The index moves on only by the length DecodeRune returns, so that must be at least 1 for text
  // that is not empty.
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = common::DecodeRune(text.substr(i));
    i += n;
    // The label is placed between apostrophes in the filter, where a plain one would end the text.
    // U+2019 looks alike and has no meaning there.
    if (r == '\'') {
      r = 0x2019;
    } else if (unsafeRune(r)) {
      r = ' ';
    }
    runes.push_back(r);
  }
  // 3: runs of white space become one space, none at either end.
  std::vector<char32_t> words;
  bool pendingSpace = false;
  for (char32_t r : runes) {
    if (isSpaceRune(r)) {
      // A space is only noted here and written when another character follows, which removes it at
      // the end; with words still empty it is not even noted, which removes it at the start.
      // "Gate: [1]" becomes "Gate 1".
      pendingSpace = !words.empty();
      continue;
    }
    if (pendingSpace) words.push_back(' ');
    pendingSpace = false;
    words.push_back(r);
  }
  // 4: at most 40 code points.
  if (words.size() > kMaxMosaicText) words.resize(kMaxMosaicText);
  std::string out;
  for (char32_t r : words) common::AppendRune(out, r);
  return out;
}

// Makes a path fit for a filter option, in which a colon separates options and a backslash
// escapes. C:\Fonts\a.ttf becomes C\:/Fonts/a.ttf.
std::string filterPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char ch : path) {
    switch (ch) {
      case '\\': out += '/'; break;
      case '\'': out += "\\'"; break;
      case ':': out += "\\:"; break;
      default: out += ch;
    }
  }
  return out;
}

// Only the text and the font path are adapted to the filter syntax. The colour and the two
// position expressions go in as they are, so callers must pass values that are valid there.
std::string mosaicDrawText(std::string_view font, std::string_view text, int size, std::string_view colour,
                           std::string_view x, std::string_view y) {
  std::string f = "drawtext=text='";
  f += mosaicText(text);
  f += "':expansion=none:fontcolor=";
  f += colour;
  f += ":fontsize=" + std::to_string(size);
  // The border grows with the text but is at least 4: size 16 gives 4, size 38 gives 9.
  f += ":box=1:boxcolor=black@0.6:boxborderw=" + std::to_string(std::max(4, size / 4));
  f += ":x=";
  f += x;
  f += ":y=";
  f += y;
  if (!font.empty()) f += ":fontfile='" + filterPath(font) + "'";
  return f;
}

// ---- encoders ----

const std::vector<std::string>& mosaicEncoders() {
  // A name added here also needs its entry in mosaicEncoderArgs; without one it runs with no
  // options of its own and no error tells.
  static const std::vector<std::string> kEncoders = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264", "libopenh264"};
  return kEncoders;
}

const std::vector<std::string>& mosaicEncoderArgs(std::string_view encoder) {
  // NVIDIA spells its forced-IDR option with a hyphen, Intel and AMD with an
  // underscore.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kArgs = {
      {"h264_nvenc", {"-preset", "p4", "-tune", "ll", "-rc", "cbr", "-forced-idr", "1"}},
      {"h264_qsv", {"-preset", "veryfast", "-forced_idr", "1"}},
      {"h264_amf", {"-usage", "lowlatency", "-quality", "balanced", "-rc", "cbr", "-forced_idr", "1"}},
      {"libx264", {"-preset", "veryfast", "-tune", "zerolatency"}},
      {"libopenh264", {}},
  };
  // Static because the function returns a reference; a local empty list would be gone when the
  // caller reads it.
  static const std::vector<std::string> kNone;
  const auto it = kArgs.find(encoder);
  return it == kArgs.end() ? kNone : it->second;
}

// The prefix "lib" marks the software encoders in the list above. A new software encoder without
// it would get nv12 and be reported as hardware by mosaicHardware.
std::string_view mosaicPixelFormat(std::string_view encoder) {
  return encoder.starts_with("lib") ? std::string_view("yuv420p") : std::string_view("nv12");
}

// An empty name means no encoder and is not hardware, though mosaicPixelFormat would answer nv12
// for it.
bool mosaicHardware(std::string_view encoder) { return !encoder.empty() && !encoder.starts_with("lib"); }

// ---- command lines ----

std::vector<std::string> mosaicArgs(const mosaicSpec& spec, std::string_view encoder) {
  // 1. The tiles and their cells.
  std::vector<mosaicTile> tiles = spec.Tiles;
  // The placeholder is an offline tile, so it needs no input and draws its label on a plain
  // picture. It also guarantees that cells[0] exists further down.
  if (tiles.empty()) tiles.push_back({"", "No sources", false});
  if (tiles.size() > kMosaicMaxTiles) tiles.resize(kMosaicMaxTiles);
  const auto cells = mosaicLayout(tiles.size(), spec.Width, spec.Height);

  // 2. The head.
  std::vector<std::string> args = {"-nostdin",  "-hide_banner", "-loglevel",     "error",
                                   "-progress", "pipe:1",       "-stats_period", "1"};
  // ffmpeg applies input options only to the next -i, so they are repeated before every input. The
  // timeout is in microseconds, 5000000 being 5 s.
  auto inputOptions = [&args] {
    for (const char* a :
         {"-rtsp_transport", "tcp", "-timeout", "5000000", "-user_agent", "VELM Live-meter", "-fflags", "nobuffer"}) {
      args.emplace_back(a);
    }
  };

  // 3. One input and one filter per tile.
  std::vector<std::string> filters;
  // Counts the inputs opened so far and is not the tile's index, as offline tiles open none. With
  // tiles online, offline, online, the third one is input 1 but still feeds the label [t2].
  int inputs = 0;
  std::optional<int> soundInput;
  for (size_t i = 0; i < tiles.size(); ++i) {
    const mosaicTile& t = tiles[i];
    const mosaicCell& c = cells[i];
    // A tile without a label shows its name. The text size follows the cell: a height of 540 gives
    // 38, while 180 would give 12 and is raised to 16.
    const std::string label = mosaicDrawText(spec.Font, t.Label.empty() ? t.Name : t.Label, std::max(16, c.H / 14),
                                             "white", "12", "h-text_h-12");
    if (t.Online) {
      const int k = inputs++;
      inputOptions();
      // Only the first online tile with the sound's name is opened with its audio. The others ask
      // for video alone, so their sound is not transferred for nothing.
      if (!soundInput && !spec.Sound.empty() && t.Name == spec.Sound) {
        soundInput = k;  // opened with all its media
      } else {
        args.emplace_back("-allowed_media_types");
        args.emplace_back("video");
      }
      args.emplace_back("-i");
      args.push_back(spec.Input + t.Name);
      // Brings each source to exactly the cell's size: scaled to fit with its shape kept, then
      // padded with black and centred. Equal pixel shape and frame rate let the tiles be stacked.
      filters.push_back(common::Sprintf(
          "[%d:v:0]scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2:black,setsar=1,"
          "fps=%d,%s[t%d]",
          k, c.W, c.H, c.W, c.H, kMosaicFPS, label, static_cast<int>(i)));
    } else {
      // An offline tile is a colour source inside the filter graph. It has the size and frame rate
      // of its cell, so it stacks like an online one.
      const std::string offline =
          mosaicDrawText(spec.Font, "OFFLINE", std::max(18, c.H / 8), "0xff6b6b", "(w-text_w)/2", "(h-text_h)/2");
      filters.push_back(common::Sprintf("color=c=0x141414:s=%dx%d:r=%d,%s,%s[t%d]", c.W, c.H, kMosaicFPS, label,
                                        offline, static_cast<int>(i)));
    }
  }

  // 4. A sound path that is no tile of its own: sound only, last.
  if (!spec.Sound.empty() && !soundInput) {
    // Placed after the tile loop, so the input numbers already written into the filters stay
    // right. This branch is also taken when the sound names an offline tile, because only online
    // tiles set soundInput above.
    soundInput = inputs++;
    inputOptions();
    args.emplace_back("-allowed_media_types");
    args.emplace_back("audio");
    args.emplace_back("-i");
    args.push_back(spec.Input + spec.Sound);
  }

  // 5. The canvas.
  const int x0 = cells[0].X;
  const int y0 = cells[0].Y;
  // The stack is built from 0,0, and this pad moves it to x0,y0 on the full canvas. The realtime
  // filter holds the graph to the clock, as generated pictures would otherwise be made as fast as
  // the machine allows.
  const std::string tail = common::Sprintf("pad=%d:%d:%d:%d:black,format=%s,realtime[out]", spec.Width, spec.Height, x0,
                                           y0, mosaicPixelFormat(encoder));
  // xstack needs at least two inputs, so a single tile goes straight to the pad.
  if (tiles.size() == 1) {
    filters.push_back("[t0]" + tail);
  } else {
    std::string f;
    std::string layout;
    for (size_t i = 0; i < tiles.size(); ++i) {
      f += "[t" + std::to_string(i) + "]";
      if (i > 0) layout += "|";
      // Positions are relative to the first cell, since the pad adds the offset. In the five-tile
      // example on 1280x720 the second tile is 426_0 and the fourth 0_238.
      layout += std::to_string(cells[i].X - x0) + "_" + std::to_string(cells[i].Y - y0);
    }
    f += common::Sprintf("xstack=inputs=%d:layout=%s:fill=black,", static_cast<int>(tiles.size()), layout);
    f += tail;
    filters.push_back(std::move(f));
  }

  // 6. The sound: the chosen path's, silence, or none.
  std::string audioMap;
  // A chosen sound path wins even if Audio is false; Audio alone only asks for silence. The silent
  // source is one more filter, so this must come before the graph is joined.
  if (soundInput) {
    audioMap = std::to_string(*soundInput) + ":a:0";
  } else if (spec.Audio) {
    filters.emplace_back("anullsrc=r=48000:cl=stereo[aout]");
    audioMap = "[aout]";
  }

  // 7. The graph and the maps.
  std::string graph;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) graph += ";";
    graph += filters[i];
  }
  args.emplace_back("-filter_complex");
  args.push_back(std::move(graph));
  args.emplace_back("-map");
  args.emplace_back("[out]");
  if (!audioMap.empty()) {
    for (const std::string& a :
         {std::string("-map"), audioMap, std::string("-c:a"), std::string("aac"), std::string("-b:a"),
          std::string("128k"), std::string("-ar"), std::string("48000"), std::string("-ac"), std::string("2")}) {
      args.push_back(a);
    }
  } else {
    args.emplace_back("-an");
  }

  // 8. The video: constant bitrate, a key frame every second, no B-frames.
  args.emplace_back("-c:v");
  args.emplace_back(encoder);
  for (const auto& a : mosaicEncoderArgs(encoder)) args.push_back(a);
  const std::string rate = std::to_string(spec.Kbps) + "k";
  // Target, ceiling and buffer get the same value, so the buffer holds one second of video: at
  // 3500 kbit/s all three are 3500k.
  for (const char* opt : {"-b:v", "-maxrate", "-bufsize"}) {
    args.emplace_back(opt);
    args.push_back(rate);
  }
  // The interval of 30 frames is one second only at 30 frames a second, so it belongs together
  // with kMosaicFPS. The expression forces key frames by time, at 0, 1, 2 s and so on, whatever
  // the frame count is.
  for (const char* a : {"-g", "30", "-bf", "0", "-force_key_frames", "expr:gte(t,n_forced*1)"}) args.emplace_back(a);

  // 9. The output.
  for (const char* a : {"-f", "rtsp", "-rtsp_transport", "tcp"}) args.emplace_back(a);
  // Must stay last: ffmpeg applies the output options in front of it to this target.
  args.push_back(spec.Output);
  return args;
}

std::vector<std::string> mosaicProbeArgs(std::string_view encoder, int width, int height) {
  // Encodes five generated frames and throws the result away, which shows whether the encoder
  // starts at this size. It uses the same pixel format and encoder options as mosaicArgs, so an
  // option the encoder refuses shows up here as well.
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   common::Sprintf("testsrc2=size=%dx%d:rate=30", width, height),
                                   "-frames:v",
                                   "5",
                                   "-pix_fmt",
                                   std::string(mosaicPixelFormat(encoder)),
                                   "-c:v",
                                   std::string(encoder)};
  for (const auto& a : mosaicEncoderArgs(encoder)) args.push_back(a);
  for (const char* a : {"-f", "null", "-"}) args.emplace_back(a);
  return args;
}

// Walks backwards and returns the last line that is not blank, trimmed: "a\n b \r\n\n" gives "b".
// Each round cuts one line from the end, so the loop ends, and text of white space alone gives the
// fallback.
std::string lastLine(std::string_view output, std::string_view fallback) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  while (!output.empty()) {
    const size_t nl = output.find_last_of('\n');
    std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(0, nl);
    const size_t b = line.find_first_not_of(kSpace);
    if (b == std::string_view::npos) continue;
    const size_t e = line.find_last_not_of(kSpace);
    return std::string(line.substr(b, e - b + 1));
  }
  return std::string(fallback);
}

// ---- settings ----

const std::map<std::string, mosaicSize, std::less<>>& mosaicSizes() {
  static const std::map<std::string, mosaicSize, std::less<>> kSizes = {
      {"1080p", {1920, 1080, 6000}},
      {"720p", {1280, 720, 3500}},
  };
  return kSizes;
}

const std::vector<std::string>& mosaicSizeNames() {
  // Must list the same names as mosaicSizes. "1080p" has to stay in both, as decodeMosaicSettings
  // falls back to it.
  static const std::vector<std::string> kNames = {"1080p", "720p"};
  return kNames;
}

defs::JSON mosaicSettings::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["on"] = On;
  j["sources"] = Sources;
  j["size"] = Size;
  j["sound"] = Sound;
  return j;
}

std::string mosaicSettings::FileText() const {
  // Bytes that are not valid UTF-8 are replaced; with its default handler dump would throw on
  // them.
  return MarshalJSON().dump(2, ' ', false, defs::JSON::error_handler_t::replace) + "\n";
}

namespace {

// The four keys of a settings object, each optional; a key of another
// name is ignored.
common::Result<mosaicSettings> decodeSettingsObject(std::string_view text, std::string_view size) {
  namespace jw = conf::jsonwrapper;
  auto value = jw::Parse(text);
  if (!value) return common::Fail(value.error());
  mosaicSettings s;
  // The caller's default remains if the key is missing or the whole text is null. Stored settings
  // pass "1080p", a request passes the empty text.
  s.Size = size;
  if (value->is_null()) return s;
  if (!value->is_object()) return common::Fail(jw::detail::TypeError(*value, "", "mosaicSettings"));
  if (const auto it = value->find("on"); it != value->end()) {
    if (auto st = jw::detail::DecodeAt(*it, s.On, "on"); !st) return common::Fail(st.error());
  }
  // A null list counts as a missing one and leaves Sources as it is; for the other three keys a
  // null is handed to DecodeAt.
  if (const auto it = value->find("sources"); it != value->end() && !it->is_null()) {
    if (auto st = jw::detail::DecodeAt(*it, s.Sources, "sources"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("size"); it != value->end()) {
    if (auto st = jw::detail::DecodeAt(*it, s.Size, "size"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("sound"); it != value->end()) {
    if (auto st = jw::detail::DecodeAt(*it, s.Sound, "sound"); !st) return common::Fail(st.error());
  }
  return s;
}

}  // namespace

mosaicSettings decodeMosaicSettings(std::string_view text) {
  auto s = decodeSettingsObject(text, "1080p");
  // Reading stored settings cannot fail: text that does not decode gives the default settings,
  // without keeping the keys that were read before the error.
  mosaicSettings out = s ? std::move(*s) : mosaicSettings{};
  // Corrects only the size, so {"on":true,"size":"4k"} stays on and becomes 1080p. A request does
  // not pass through here, so its caller sees the size as it was sent.
  if (!mosaicSizes().contains(out.Size)) out.Size = "1080p";
  return out;
}

common::Result<mosaicSettings> decodeMosaicRequest(std::string_view body) {
  // A size that is missing is checked as the empty text.
  return decodeSettingsObject(body, "");
}

// ---- status and the tail buffer ----

defs::JSON mosaicStatus::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["state"] = State;
  // Error, encoder and since are left out when unset, so a reader must accept their absence; the
  // other keys are written every time.
  if (!Error.empty()) j["error"] = Error;
  if (!Encoder.empty()) j["encoder"] = Encoder;
  j["hardware"] = Hardware;
  if (Since) j["since"] = common::LocalTime::In(*Since).RFC3339Nano();
  j["failures"] = Failures;
  defs::JSON tiles = defs::JSON::array();
  for (const auto& t : Tiles) tiles.push_back(t.MarshalJSON());
  j["tiles"] = std::move(tiles);
  return j;
}

}  // namespace velm::dashboard
