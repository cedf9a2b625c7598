/*
 * Writes a media playlist as text in a fixed tag order, and reads one back line by line. Unmarshal
 * gathers tags in a segment under construction until a URI line completes it, while the current
 * key lives outside that segment and carries over to later ones. Tags about the playlist as a
 * whole go straight into the members. What is left in the unfinished segment at the end supplies
 * the playlist's own parts.
 */
#include "hlslib/playlist/media.hpp"

#include "common/format.hpp"
#include "hlslib/playlist/primitives/primitives.hpp"
#include "hlslib/playlist/reading.hpp"

namespace sundrel::playlist {
namespace {

using detail::CutPrefix;

// Once a first non-space character is found, the search for the last one must succeed too, so the
// length cannot wrap.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Reads into a local first, so a failing tag leaves out as it was; when a tag is repeated, the
// later one replaces the earlier.
template <typename T>
common::Status ReadTag(std::string_view value, std::optional<T>& out) {
  T t;
  if (auto ok = t.Unmarshal(value); !ok) return ok;
  out = std::move(t);
  return common::Ok();
}

common::Status ReadInteger(std::string_view value, int64_t& out) {
  auto v = primitives::ParseInteger(value);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

}  // namespace

common::Result<std::string> Media::Marshal() const {
  std::string out;
  MarshalTo(out);
  return out;
}

// Version, target duration and media sequence are written even when 0; the optional tags appear
// when set. Nothing is validated here, so a playlist without segments is written although
// Unmarshal would refuse it.
void Media::MarshalTo(std::string& out) const {
  out += "#EXTM3U\n#EXT-X-VERSION:";
  out += std::to_string(Version);
  out += '\n';
  if (IndependentSegments) out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (AllowCache) out += *AllowCache ? "#EXT-X-ALLOW-CACHE:YES\n" : "#EXT-X-ALLOW-CACHE:NO\n";
  out += "#EXT-X-TARGETDURATION:";
  out += std::to_string(TargetDuration);
  out += '\n';
  if (ServerControl) ServerControl->Marshal(out);
  if (PartInf) PartInf->Marshal(out);
  out += "#EXT-X-MEDIA-SEQUENCE:";
  out += std::to_string(MediaSequence);
  out += '\n';
  if (DiscontinuitySequence) {
    out += "#EXT-X-DISCONTINUITY-SEQUENCE:";
    out += std::to_string(*DiscontinuitySequence);
    out += '\n';
  }
  if (PlaylistType) {
    out += "#EXT-X-PLAYLIST-TYPE:";
    out += *PlaylistType;
    out += '\n';
  }
  if (Map) Map->Marshal(out);
  if (Start) Start->Marshal(out);
  if (Skip) Skip->Marshal(out);

  // A key line is written when the key in force changes.
  const MediaKey* last_key = nullptr;
  for (const auto& seg : Segments) {
    // Keys are compared by value, so separate but equal objects share one line. A segment without
    // a key leaves last_key alone. The raw pointer stays valid because Segments still owns the
    // key.
    if (seg.Key && (last_key == nullptr || !seg.Key->Equal(last_key))) {
      seg.Key->Marshal(out);
      last_key = seg.Key.get();
    }
    seg.Marshal(out);
  }
  for (const auto& p : Parts) p.Marshal(out);
  if (PreloadHint) PreloadHint->Marshal(out);
  for (const auto& r : RenditionReport) r.Marshal(out);
  if (Endlist) out += "#EXT-X-ENDLIST\n";
}

// A bad header returns before the members are reset, so the old content survives; a later error
// leaves the object partly filled.
common::Status Media::Unmarshal(common::ByteView bytes) {
  auto body = primitives::SkipHeader(common::AsString(bytes));
  if (!body) return common::Fail(body.error());
  std::string_view text = *body;
  *this = Media{};

  MediaSegment cur;
  // Kept apart from cur, because it must outlast the reset after each segment.
  std::shared_ptr<const MediaKey> key;

  while (true) {
    auto [line, rest] = primitives::ReadLine(text);
    // A blank line inside the text has something after it and is passed over; only when both are
    // empty has the input ended.
    if (line.empty() && rest.empty()) break;
    text = rest;

    std::string_view v;
    common::Status ok = common::Ok();
    // The first matching branch takes the line. The colon in a prefix matters: it keeps
    // "#EXT-X-PART:" from matching "#EXT-X-PART-INF:".
    if (CutPrefix(line, "#EXT-X-VERSION:", v)) {
      ok = ReadInteger(v, Version);
      if (ok && Version > MaxSupportedVersion) return common::Fail(common::Sprintf("unsupported HLS version (%d)", Version));
    } else if (CutPrefix(line, "#EXT-X-INDEPENDENT-SEGMENTS", v)) {
      IndependentSegments = true;
    } else if (CutPrefix(line, "#EXT-X-ALLOW-CACHE:", v)) {
      // Anything but an exact "YES" reads as false, "yes" included.
      AllowCache = v == "YES";
    } else if (CutPrefix(line, "#EXT-X-TARGETDURATION:", v)) {
      // A fraction is dropped, not rounded: 4.9 reads as 4.
      ok = ReadInteger(v.substr(0, v.find('.')), TargetDuration);
    } else if (CutPrefix(line, "#EXT-X-SERVER-CONTROL:", v)) {
      ok = ReadTag(v, ServerControl);
    } else if (CutPrefix(line, "#EXT-X-PART-INF:", v)) {
      ok = ReadTag(v, PartInf);
    } else if (CutPrefix(line, "#EXT-X-MEDIA-SEQUENCE:", v)) {
      ok = ReadInteger(v, MediaSequence);
    } else if (CutPrefix(line, "#EXT-X-DISCONTINUITY-SEQUENCE:", v)) {
      int64_t n = 0;
      ok = ReadInteger(v, n);
      DiscontinuitySequence = n;
    } else if (CutPrefix(line, "#EXT-X-PLAYLIST-TYPE:", v)) {
      if (v != MediaPlaylistTypeEvent && v != MediaPlaylistTypeVOD) {
        return common::Fail(common::Sprintf("invalid playlist type: %s", v));
      }
      PlaylistType = std::string(v);
    } else if (CutPrefix(line, "#EXT-X-MAP:", v)) {
      ok = ReadTag(v, Map);
    } else if (CutPrefix(line, "#EXT-X-KEY:", v)) {
      // A new object for each key line: earlier segments share the previous one, and changing it
      // in place would change their key.
      auto k = std::make_shared<MediaKey>();
      ok = k->Unmarshal(v);
      key = std::move(k);
    } else if (CutPrefix(line, "#EXT-X-START:", v)) {
      ok = ReadTag(v, Start);
    } else if (CutPrefix(line, "#EXT-X-SKIP:", v)) {
      ok = ReadTag(v, Skip);
    } else if (line == "#EXT-X-DISCONTINUITY") {
      cur.Discontinuity = true;
    } else if (line == "#EXT-X-GAP") {
      cur.Gap = true;
    } else if (CutPrefix(line, "#EXT-X-PROGRAM-DATE-TIME:", v)) {
      auto t = ParseTime(v);
      if (!t) return common::Fail(t.error());
      cur.DateTime = *t;
    } else if (CutPrefix(line, "#EXT-X-BITRATE:", v)) {
      int64_t n = 0;
      ok = ReadInteger(v, n);
      cur.Bitrate = n;
    } else if (CutPrefix(line, "#EXTINF:", v)) {
      const size_t comma = v.find(',');
      primitives::Duration d;
      ok = d.Unmarshal(v.substr(0, comma));
      cur.Duration = d.Value;
      cur.Title = comma == std::string_view::npos ? std::string() : std::string(TrimSpace(v.substr(comma + 1)));
      // The key is taken here rather than at the URI, so a key line between the two takes effect
      // from the next segment.
      cur.Key = key;
    } else if (CutPrefix(line, "#EXT-X-BYTERANGE:", v)) {
      primitives::ByteRange r;
      ok = r.Unmarshal(v);
      cur.ByteRangeLength = r.Length;
      cur.ByteRangeStart = r.Start;
    } else if (CutPrefix(line, "#EXT-X-PART:", v)) {
      MediaPart p;
      ok = p.Unmarshal(v);
      cur.Parts.push_back(std::move(p));
    } else if (!line.empty() && line.front() != '#') {
      cur.URI = std::string(line);
      if (auto valid = cur.Validate(); !valid) return valid;
      Segments.push_back(std::move(cur));
      // The reset is needed after the move: flags such as Gap and Discontinuity keep their values
      // in a moved-from object and would leak into the next segment.
      cur = MediaSegment{};
    } else if (CutPrefix(line, "#EXT-X-PRELOAD-HINT:", v)) {
      ok = ReadTag(v, PreloadHint);
    } else if (CutPrefix(line, "#EXT-X-RENDITION-REPORT:", v)) {
      MediaRenditionReport r;
      ok = r.Unmarshal(v);
      RenditionReport.push_back(std::move(r));
    } else if (line == "#EXT-X-ENDLIST") {
      Endlist = true;
    }
    // Lines that matched no branch, such as comments and unknown tags, leave ok untouched and are
    // skipped.
    if (!ok) return ok;
  }

  // Parts with no URI line after them belong to the segment in progress; its other tags, such as a
  // date, are dropped with cur.
  Parts = std::move(cur.Parts);
  // A written 0 counts as not set, and so does 0.9, whose fraction was cut off.
  if (TargetDuration == 0) return common::Fail("TARGETDURATION not set");
  if (Segments.empty()) return common::Fail("no segments found");
  return common::Ok();
}

}  // namespace sundrel::playlist
