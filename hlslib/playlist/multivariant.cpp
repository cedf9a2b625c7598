/*
 * Converts multivariant playlists between text and records. The reader walks the text line by
 * line, picks a tag by its prefix and hands the remainder to the matching record's Unmarshal;
 * lines that match no known prefix are skipped. A variant spans two lines, so its URI line is
 * consumed together with its tag. Writing lets every record append to one shared string in a fixed
 * order, renditions before variants, whatever order they were read in. The rules on values are
 * enforced while reading and not while writing.
 */
#include "hlslib/playlist/multivariant.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/format.hpp"
#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/primitives/primitives.hpp"
#include "hlslib/playlist/reading.hpp"
#include "hlslib/playlist/writing.hpp"

namespace sundrel::playlist {
namespace {

using detail::CutPrefix;

// Keeps an attribute that is present but empty apart from an absent one: URI="" gives an optional
// holding "", no URI at all gives nullopt.
std::optional<std::string> OptionalText(const primitives::Attributes& attrs, std::string_view name) {
  auto v = attrs.Find(name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

common::Status MultivariantVariant::Unmarshal(std::string_view attributes, std::string_view uri_line) {
  primitives::Attributes attrs;
  // Parsed before the reset below, so a malformed attribute list leaves the old record as it was;
  // later failures leave it partly filled.
  if (auto ok = attrs.Unmarshal(attributes); !ok) return ok;
  *this = MultivariantVariant{};
  // A missing BANDWIDTH is no error: the field stays 0 and is written back as BANDWIDTH=0.
  if (auto v = attrs.Find("BANDWIDTH")) {
    auto n = primitives::ParseInteger(*v);
    if (!n) return common::Fail(n.error());
    Bandwidth = *n;
  }
  if (auto v = attrs.Find("AVERAGE-BANDWIDTH")) {
    auto n = primitives::ParseInteger(*v);
    if (!n) return common::Fail(n.error());
    AverageBandwidth = *n;
  }
  if (auto v = attrs.Find("CODECS")) {
    std::string_view rest = *v;
    // One more entry than commas: "a,b" has one comma and two entries. CODECS="" therefore gives a
    // single empty entry, while a missing attribute gives none.
    Codecs.reserve(static_cast<size_t>(std::count(rest.begin(), rest.end(), ',')) + 1);
    while (true) {
      const size_t comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole remainder, so the last entry is stored
      // before the loop ends.
      Codecs.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (auto v = attrs.Find("FRAME-RATE")) {
    auto f = primitives::ParseFloat(*v);
    if (!f) return common::Fail(f.error());
    FrameRate = *f;
  }
  // For these text fields absent and empty both become "", and Marshal leaves out either.
  Resolution = std::string(attrs.Find("RESOLUTION").value_or(""));
  Video = std::string(attrs.Find("VIDEO").value_or(""));
  Audio = std::string(attrs.Find("AUDIO").value_or(""));
  Subtitles = std::string(attrs.Find("SUBTITLES").value_or(""));
  ClosedCaptions = std::string(attrs.Find("CLOSED-CAPTIONS").value_or(""));
  // Checked last, so a bad attribute is reported ahead of a bad URI. The empty test must come
  // first because front() needs at least one character.
  if (uri_line.empty() || uri_line.front() == '#') return common::Fail(common::Sprintf("invalid URI: %s", uri_line));
  URI = std::string(uri_line);
  return common::Ok();
}

void MultivariantVariant::Marshal(std::string& out) const {
  {
    // The block destroys the writer before the URI is appended: the line break that ends the tag
    // comes from the writer, not from this method.
    detail::AttributeWriter w(out, "#EXT-X-STREAM-INF:");
    w.Decimal("BANDWIDTH", Bandwidth);
    if (AverageBandwidth) w.Decimal("AVERAGE-BANDWIDTH", *AverageBandwidth);
    std::string codecs;
    for (size_t i = 0; i < Codecs.size(); ++i) {
      if (i > 0) codecs += ',';
      codecs += Codecs[i];
    }
    // Written even when Codecs is empty. The resulting CODECS="" reads back as one empty entry, so
    // an empty list does not survive a round trip unchanged.
    w.Quoted("CODECS", codecs);
    if (!Resolution.empty()) w.Raw("RESOLUTION", Resolution);
    // fmt, not the printf-style formatter: the fixed form of a large rate
    // exceeds any fixed buffer.
    if (FrameRate) w.Raw("FRAME-RATE", fmt::format("{:.3f}", *FrameRate));
    if (!Video.empty()) w.Quoted("VIDEO", Video);
    if (!Audio.empty()) w.Quoted("AUDIO", Audio);
    if (!Subtitles.empty()) w.Quoted("SUBTITLES", Subtitles);
    if (!ClosedCaptions.empty()) w.Quoted("CLOSED-CAPTIONS", ClosedCaptions);
  }
  out += URI;
  out += '\n';
}

common::Status MultivariantRendition::Unmarshal(std::string_view attributes) {
  primitives::Attributes attrs;
  if (auto ok = attrs.Unmarshal(attributes); !ok) return ok;
  *this = MultivariantRendition{};
  if (auto t = attrs.Find("TYPE")) {
    // The comparison is case-sensitive. A missing TYPE passes by here and is caught as "missing
    // type" below, while TYPE="" is an invalid type.
    if (*t != MultivariantRenditionTypeAudio && *t != MultivariantRenditionTypeVideo &&
        *t != MultivariantRenditionTypeSubtitles && *t != MultivariantRenditionTypeClosedCaptions) {
      return common::Fail(common::Sprintf("invalid type: %s", *t));
    }
    Type = std::string(*t);
  }
  GroupID = std::string(attrs.Find("GROUP-ID").value_or(""));
  Name = std::string(attrs.Find("NAME").value_or(""));
  Language = std::string(attrs.Find("LANGUAGE").value_or(""));
  // An absent attribute compares unequal to "YES", so missing, NO and lower-case yes all give
  // false.
  Autoselect = attrs.Find("AUTOSELECT") == "YES";
  Default = attrs.Find("DEFAULT") == "YES";
  Forced = attrs.Find("FORCED") == "YES";
  Channels = OptionalText(attrs, "CHANNELS");
  URI = OptionalText(attrs, "URI");
  InStreamID = OptionalText(attrs, "INSTREAM-ID");

  // The rules between fields need the complete record, so they run after all attributes are
  // stored. Their order decides which error a record with several faults reports.
  if (Type.empty()) return common::Fail("missing type");
  if (GroupID.empty()) return common::Fail("GROUP-ID missing");
  // Only presence counts: URI="" satisfies this rule.
  if (Type == MultivariantRenditionTypeSubtitles && !URI) return common::Fail("URI is required for type SUBTITLES");
  if (Type == MultivariantRenditionTypeClosedCaptions) {
    if (URI) return common::Fail("URI is forbidden for type CLOSED-CAPTIONS");
    if (!InStreamID) return common::Fail("missing INSTREAM-ID");
  } else if (InStreamID) {
    return common::Fail(common::Sprintf("INSTREAM-ID is forbidden for type %s", Type));
  }
  // An empty CHANNELS is also refused here, since the optional is set whenever the attribute is
  // present.
  if (Channels && Type != MultivariantRenditionTypeAudio) {
    return common::Fail(common::Sprintf("CHANNELS is forbidden for type %s", Type));
  }
  return common::Ok();
}

void MultivariantRendition::Marshal(std::string& out) const {
  detail::AttributeWriter w(out, "#EXT-X-MEDIA:");
  w.Raw("TYPE", Type);
  w.Quoted("GROUP-ID", GroupID);
  if (!Language.empty()) w.Quoted("LANGUAGE", Language);
  if (!Name.empty()) w.Quoted("NAME", Name);
  // False flags are left out, as a missing flag reads back as false. The optionals below are
  // written whenever set, even when empty.
  if (Autoselect) w.Raw("AUTOSELECT", "YES");
  if (Default) w.Raw("DEFAULT", "YES");
  if (Forced) w.Raw("FORCED", "YES");
  if (Channels) w.Quoted("CHANNELS", *Channels);
  if (URI) w.Quoted("URI", *URI);
  if (InStreamID) w.Quoted("INSTREAM-ID", *InStreamID);
}

common::Result<std::string> Multivariant::Marshal() const {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:";
  out += std::to_string(Version);
  out += '\n';
  if (IndependentSegments) out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  if (Start) Start->Marshal(out);
  if (!Renditions.empty()) {
    out += '\n';
    for (const auto& r : Renditions) r.Marshal(out);
  }
  // This blank line is written with or without renditions; the one before the renditions only when
  // there are some. The reader skips both.
  out += '\n';
  for (const auto& v : Variants) v.Marshal(out);
  return out;
}

common::Status Multivariant::Unmarshal(common::ByteView bytes) {
  auto body = primitives::SkipHeader(common::AsString(bytes));
  if (!body) return common::Fail(body.error());
  std::string_view text = *body;
  *this = Multivariant{};

  while (true) {
    auto [line, rest] = primitives::ReadLine(text);
    // Both parts are empty only at the end of the text. A blank line in the middle still has a
    // remainder, so reading goes on.
    if (line.empty() && rest.empty()) break;
    text = rest;

    std::string_view v;
    if (CutPrefix(line, "#EXT-X-VERSION:", v)) {
      auto n = primitives::ParseInteger(v);
      if (!n) return common::Fail(n.error());
      Version = *n;
      // Only an upper bound is needed, since ParseInteger accepts no sign. Without a version tag
      // Version stays 0.
      if (Version > MaxSupportedVersion) return common::Fail(common::Sprintf("unsupported HLS version (%d)", Version));
    } else if (CutPrefix(line, "#EXT-X-INDEPENDENT-SEGMENTS", v)) {
      IndependentSegments = true;
    } else if (CutPrefix(line, "#EXT-X-START:", v)) {
      MultivariantStart s;
      if (auto ok = s.Unmarshal(v); !ok) return ok;
      // A repeated start tag replaces the earlier one.
      Start = s;
    } else if (CutPrefix(line, "#EXT-X-STREAM-INF:", v)) {
      // The very next line is the variant's URI, whatever it holds.
      auto [uri, after] = primitives::ReadLine(text);
      // Moves past the URI line so that the loop does not look at it again. If the text ends after
      // the tag, uri is empty and the variant is refused.
      text = after;
      MultivariantVariant variant;
      if (auto ok = variant.Unmarshal(v, uri); !ok) return common::Fail(common::Errorf("invalid variant: %w", ok.error()));
      Variants.push_back(std::move(variant));
    } else if (CutPrefix(line, "#EXT-X-MEDIA:", v)) {
      MultivariantRendition r;
      if (auto ok = r.Unmarshal(v); !ok) return common::Fail(common::Errorf("invalid rendition: %w", ok.error()));
      Renditions.push_back(std::move(r));
    }
  }

  // Can be judged only after the last line, because variants may follow any other tag.
  if (Variants.empty()) return common::Fail("no variants found");
  return common::Ok();
}

}  // namespace sundrel::playlist
