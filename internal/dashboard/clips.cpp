// The clip record, its JSON form and the plain functions of clips.
#include "internal/dashboard/clips.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "common/local_time.hpp"
#include "common/utf8.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/json_read.hpp"
#include "internal/dashboard/request_body.hpp"

namespace velm::dashboard {

namespace {

using JSON = defs::JSON;

using namespace jsonread;

// Fills `e` through the callback that readObject runs for the members of one entry of "exports". A
// key it does not know returns Ok, so a record with extra members still loads, and an absent
// member leaves the default in place.
common::Status readExport(const JSON& v, clipExport& e, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) -> common::Status {
    if (k == "state") return readString(x, e.State, w);
    if (k == "error") return readString(x, e.Error, w);
    if (k == "size") {
      // A null size counts as absent and keeps 0. A fraction such as 1.5 is refused, since
      // get<int64_t> would quietly cut it to 1.
      if (x.is_null()) return common::Ok();
      if (!x.is_number_integer()) return common::Fail(kindError(x, w, "a whole number"));
      e.Size = x.get<int64_t>();
    }
    return common::Ok();
  });
}

common::Status readShare(const JSON& v, clipShare& s, const std::string& where) {
  return readObject(v, where, [&](const std::string& k, const JSON& x, const std::string& w) -> common::Status {
    if (k == "token") return readString(x, s.Token, w);
    if (k == "created") return readTime(x, s.Created, w);
    // Null is skipped here and so reads like a missing key: the link has no expiry. A time that
    // cannot be read returns before `s.Expires` is touched.
    if (k == "expires" && !x.is_null()) {
      recTime t;
      if (auto st = readTime(x, t, w); !st) return st;
      s.Expires = t;
    }
    return common::Ok();
  });
}

// Replaces control characters and the characters that file systems refuse.
std::string safeFileChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there, count as below 0x20 and turn into "_".
    const auto c = static_cast<unsigned char>(ch);
    const bool bad = c < 0x20 || std::string_view("<>:\"/\\|?*").find(ch) != std::string_view::npos;
    out += bad ? '_' : ch;
  }
  return out;
}

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Equality in a time that does not depend on where the texts differ.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits are gathered in `diff` and the loop runs to the end, with no return at the
  // first difference. Only unequal lengths end the comparison early.
  unsigned diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

JSON clipMeta::MarshalJSON() const {
  JSON j = JSON::object();
  j["id"] = ID;
  j["name"] = Name;
  j["path"] = Path;
  j["label"] = Label;
  j["start"] = recTimeText(Start);
  j["end"] = recTimeText(End);
  j["created"] = recTimeText(Created);
  j["duration"] = Duration;
  JSON exports = JSON::object();
  // The map is walked in key order, so encoding an unchanged record gives the same text again.
  for (const auto& [key, e] : Exports) {
    JSON x = JSON::object();
    x["state"] = e.State;
    x["size"] = e.Size;
    // Left out when empty; decodeClipMeta then leaves Error empty, so the record survives the
    // round trip.
    if (!e.Error.empty()) x["error"] = e.Error;
    exports[key] = std::move(x);
  }
  j["exports"] = std::move(exports);
  if (Shares.empty()) {
    j["shares"] = nullptr;
  } else {
    JSON shares = JSON::array();
    for (const auto& s : Shares) {
      JSON x = JSON::object();
      x["token"] = s.Token;
      x["created"] = recTimeText(s.Created);
      if (s.Expires) x["expires"] = recTimeText(*s.Expires);
      shares.push_back(std::move(x));
    }
    j["shares"] = std::move(shares);
  }
  return j;
}

std::string encodeClipMeta(const clipMeta& m) {
  // With `replace`, bytes that are not valid UTF-8 come out as U+FFFD, where the default handler
  // would throw out of dump. The `false` keeps non-ASCII letters as they are instead of escaping
  // them.
  return m.MarshalJSON().dump(2, ' ', false, JSON::error_handler_t::replace);
}

common::Result<clipMeta> decodeClipMeta(std::string_view text) {
  auto v = conf::jsonwrapper::Parse(text);
  if (!v) return common::Fail(v.error());
  clipMeta m;
  // The members are read straight into `m`, in whatever order the text has them. The first one
  // that fails decides the error, and the half-filled record is then dropped.
  auto st = readObject(*v, "", [&](const std::string& k, const JSON& x, const std::string& w) -> common::Status {
    if (k == "id") return readString(x, m.ID, w);
    if (k == "name") return readString(x, m.Name, w);
    if (k == "path") return readString(x, m.Path, w);
    if (k == "label") return readString(x, m.Label, w);
    if (k == "start") return readTime(x, m.Start, w);
    if (k == "end") return readTime(x, m.End, w);
    if (k == "created") return readTime(x, m.Created, w);
    if (k == "duration") {
      if (x.is_null()) return common::Ok();
      if (!x.is_number()) return common::Fail(kindError(x, w, "a number"));
      m.Duration = x.get<double>();
      return common::Ok();
    }
    if (k == "exports") {
      return readObject(x, w, [&](const std::string& key, const JSON& e, const std::string& we) {
        // `m.Exports[key]` creates the entry before it is read, so an empty object still gives a
        // format with an empty state and size 0.
        return readExport(e, m.Exports[key], we);
      });
    }
    if (k == "shares") {
      if (x.is_null()) return common::Ok();
      if (!x.is_array()) return common::Fail(kindError(x, w, "a list"));
      for (size_t i = 0; i < x.size(); ++i) {
        clipShare s;
        // The index becomes part of the place that an error names, such as "shares[1]" for the
        // second link. One bad link fails the whole record.
        if (auto r = readShare(x[i], s, common::Sprintf("%s[%d]", w, i)); !r) return r;
        m.Shares.push_back(std::move(s));
      }
    }
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return m;
}

common::Result<clipRequest> decodeClipRequest(std::string_view body) {
  auto obj = requestObject(body, "clipRequest");
  if (!obj) return common::Fail(obj.error());
  clipRequest r;
  if (auto st = requestMember(*obj, "path", r.Path); !st) return common::Fail(st.error());
  if (auto st = requestMember(*obj, "name", r.Name); !st) return common::Fail(st.error());
  // An absent or null "paths" leaves the list empty, which onClipsMake takes as a request for the
  // single `Path`.
  if (const auto it = obj->find("paths"); it != obj->end() && !it->is_null()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.Paths, "paths"); !st) return common::Fail(st.error());
  }
  // The pairs hold pointers into `r`, so copying a pair in the loop still writes to the request. A
  // missing time keeps its default; with both missing the clip has no length and onClipsMake
  // refuses it.
  for (auto [key, dst] : {std::pair{"start", &r.Start}, std::pair{"end", &r.End}}) {
    const auto it = obj->find(key);
    if (it == obj->end()) continue;
    if (auto st = readTime(*it, *dst, key); !st) return common::Fail(st.error());
  }
  return r;
}

common::Result<clipEditRequest> decodeClipEditRequest(std::string_view body) {
  auto obj = requestObject(body, "clipEditRequest");
  if (!obj) return common::Fail(obj.error());
  clipEditRequest r;
  for (auto [key, dst] : {std::pair{"id", &r.ID}, std::pair{"name", &r.Name}, std::pair{"format", &r.Format},
                          std::pair{"remove", &r.Remove}}) {
    if (auto st = requestMember(*obj, key, *dst); !st) return common::Fail(st.error());
  }
  if (auto st = requestMember(*obj, "days", r.Days); !st) return common::Fail(st.error());
  return r;
}

std::string multiClipName(const std::string& name, const std::string& cutLabel) {
  // 117 is the limit of 120 less the three code points of " · ". A label of 40 leaves 77 for the
  // name: 77 + 3 + 40 = 120. With a label above 116 the room falls below 1, truncRunes still keeps
  // one code point, and cleanClipName refuses the joined text, which brings back the plain name.
  const int room = 117 - static_cast<int>(conf::unicode::RuneCount(cutLabel));
  auto joined = cleanClipName(truncRunes(name, room) + " \u00b7 " + cutLabel);
  return joined ? *joined : name;
}

const std::vector<clipFormat>& clipFormats() {
  // clipFormatOf hands out pointers into this vector, so it must not change once built.
  static const std::vector<clipFormat> formats = {
      {"original", "clip.mp4", "video/mp4", ".mp4", "Original"},
      {"mp3", "audio.mp3", "audio/mpeg", ".mp3", "Audio (MP3)"},
      {"small", "small.mp4", "video/mp4", "_small.mp4", "Small (720p)"},
      {"vertical", "vertical.mp4", "video/mp4", "_vertical.mp4", "Vertical 9:16"},
  };
  return formats;
}

const clipFormat* clipFormatOf(std::string_view key) {
  for (const auto& f : clipFormats()) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

bool isClipID(std::string_view id) { return id.size() == 2 * kClipIDBytes && isHex(id); }

bool isShareToken(std::string_view token) { return token.size() == 2 * kShareTokenBytes && isHex(token); }

common::Result<std::string> cleanClipName(std::string_view name) {
  // Trimming comes first, so a line break at the end of the name is dropped while one inside it is
  // refused. The explicit length 3 below is needed because the literal begins with NUL and would
  // otherwise be taken as empty.
  const std::string_view s = conf::unicode::TrimSpace(name);
  const size_t n = conf::unicode::RuneCount(s);
  if (n < 1 || n > kMaxClipName || s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return common::Fail(common::Sprintf("the name must be 1 to %d characters, on one line", kMaxClipName));
  }
  return std::string(s);
}

std::string truncRunes(std::string_view text, int n) {
  const size_t limit = n < 1 ? 1 : static_cast<size_t>(n);
  size_t pos = 0;
  // `pos` advances by whole decoded characters, so a cut does not split a UTF-8 sequence. The
  // limit is tested only while text remains, so a text of exactly `n` comes back untouched. With n
  // = 3, "ab cd" is cut to "ab " and trimmed to "ab".
  for (size_t count = 0; pos < text.size(); ++count) {
    if (count == limit) return std::string(conf::unicode::TrimSpace(text.substr(0, pos)));
    pos += common::DecodeRune(text.substr(pos)).second;
  }
  return std::string(text);
}

std::string downloadName(const clipMeta& m, std::string_view format) {
  const clipFormat* f = clipFormatOf(format);
  // "Gate 3: north" as "small" becomes "Gate 3_ north_small.mp4". A format that is not in the
  // table adds no suffix.
  return safeFileChars(m.Name) + std::string(f != nullptr ? f->Suffix : std::string_view());
}

std::vector<std::string> exportArgs(std::string_view format, const std::string& in, const std::string& out,
                                    std::string_view encoder, const clipMeta* clip) {
  // With -y ffmpeg overwrites a file already at `out`; without it, a leftover of an earlier run
  // would stop the export.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y", "-i", in};
  const std::string pixfmt = encoder.starts_with("lib") ? "yuv420p" : "nv12";
  const auto video = [&](const char* filter, const char* rate, const char* max, const char* buf) {
    a.insert(a.end(), {"-vf", filter, "-pix_fmt", pixfmt, "-c:v", std::string(encoder), "-b:v", rate, "-maxrate", max,
                       "-bufsize", buf});
    // The container is named with -f because runExport passes an `out` ending in ".tmp", which
    // tells ffmpeg nothing. +faststart moves the index to the front, so playback can begin before
    // the whole file has arrived.
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", out});
  };
  if (format == "mp3") {
    a.insert(a.end(),
             {"-vn", "-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "192k"});
    if (clip != nullptr) {
      const auto day = common::LocalTime::In(clip->Start.Time).Fields();
      a.insert(a.end(), {"-metadata", "title=" + clip->Name, "-metadata",
                         common::Sprintf("date=%04d-%02d-%02d", day.Year, day.Month, day.Day), "-metadata",
                         "comment=Recorded with VELM Live (" + clip->Label + ")"});
    }
    a.insert(a.end(), {"-id3v2_version", "3", "-f", "mp3", out});
  } else if (format == "small") {
    // min(720,ih) only shrinks: 1920x1080 becomes 1280x720, while a picture 480 lines high keeps
    // its size. The -2 picks a width that keeps the proportions and is even, as yuv420p and nv12
    // need.
    video("scale=-2:'min(720,ih)'", "2500k", "3000k", "6000k");
  } else if (format == "vertical") {
    // Cuts the middle strip of 9:16 at full height, about 607 wide from 1920x1080, and scales it
    // to fit 1080x1920. A source narrower than 9:16 keeps its whole width and gets bars at the
    // sides from `pad`.
    video(
        "crop='min(iw,ih*9/16)':ih,scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/"
        "2:(oh-ih)/2",
        "6M", "8M", "12M");
  }
  return a;
}

bool exportHasNoSound(std::string_view failure) {
  return failure.find("matches no streams") != std::string_view::npos ||
         failure.find("does not contain any stream") != std::string_view::npos;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& slateEncoders() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"H264", {"h264_amf", "h264_nvenc", "h264_qsv", "h264_mf", "libx264", "libopenh264"}},
  };
  return table;
}

std::optional<clipMeta> clipByShareToken(const std::vector<clipMeta>& clips, std::string_view token, recTimePoint now) {
  if (!isShareToken(token)) return std::nullopt;
  for (const auto& c : clips) {
    for (const auto& s : c.Shares) {
      if (!sameText(s.Token, token)) continue;
      // A link ends at the very instant of its expiry. The search goes on after an expired link
      // instead of giving up.
      if (s.Expires && s.Expires->Time <= now) continue;
      return c;
    }
  }
  return std::nullopt;
}

}  // namespace velm::dashboard
