/*
 * Converts playlist tags between their text and typed records. An Unmarshal parses the attribute
 * list into a local Attributes, resets the record, then picks out the names it knows and converts
 * their values; other names are ignored. The attributes are views into the caller's text, so
 * strings are copied into the record before returning. A Marshal appends to the caller's string,
 * with AttributeWriter building the lines that carry attributes, while a segment assembles its
 * several lines by hand. Absent optional attributes stay empty in the record and are left out
 * again when writing.
 */
#include "hlslib/playlist/tags.hpp"

#include "common/format.hpp"
#include "hlslib/playlist/primitives/primitives.hpp"
#include "hlslib/playlist/writing.hpp"

namespace sundrel::playlist {
namespace {

using detail::AttributeWriter;
using primitives::Attributes;

common::Status ReadAttributes(Attributes& attrs, std::string_view value) { return attrs.Unmarshal(value); }

// Reads the optional attribute `name` with `parse` into `out`.
template <typename T, typename Parse>
common::Status ReadOptional(const Attributes& attrs, std::string_view name, Parse parse, std::optional<T>& out) {
  // An absent attribute counts as success and leaves out untouched, so callers pass an empty
  // optional and test it afterwards. A value that is present but malformed is an error, and out is
  // assigned only once parsing has succeeded.
  const auto v = attrs.Find(name);
  if (!v) return common::Ok();
  auto r = parse(*v);
  if (!r) return common::Fail(r.error());
  out = *r;
  return common::Ok();
}

// Adapts the fill-in-place Unmarshal to the shape ReadOptional expects, a function from text to a
// Result.
common::Result<std::chrono::nanoseconds> ParseDuration(std::string_view v) {
  primitives::Duration d;
  if (auto ok = d.Unmarshal(v); !ok) return common::Fail(ok.error());
  return d.Value;
}

common::Result<primitives::ByteRange> ParseByteRange(std::string_view v) {
  primitives::ByteRange r;
  if (auto ok = r.Unmarshal(v); !ok) return common::Fail(ok.error());
  return r;
}

// Callers use this only when a length is set, so a start without a length is never written.
std::string ByteRangeText(uint64_t length, const std::optional<uint64_t>& start) {
  return primitives::ByteRange{length, start}.Marshal();
}

}  // namespace

common::Status MediaKey::Unmarshal(std::string_view value) {
  Attributes attrs;
  // This return comes before the reset, so a malformed list leaves the old record intact. Errors
  // found further down leave it reset and perhaps partly filled. The other records follow the same
  // order.
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaKey{};
  // A missing METHOD is accepted and leaves Method empty, which also bypasses the URI check below.
  // A METHOD that is present must match one of the three names exactly, including case.
  if (auto m = attrs.Find("METHOD")) {
    if (*m != MediaKeyMethodNone && *m != MediaKeyMethodAES128 && *m != MediaKeyMethodSampleAES) {
      return common::Fail(common::Sprintf("invalid method: %s", *m));
    }
    Method = std::string(*m);
  }
  // An absent attribute and an empty one both end up as an empty string, here and in the three
  // fields below.
  URI = std::string(attrs.Find("URI").value_or(""));
  IV = std::string(attrs.Find("IV").value_or(""));
  KeyFormat = std::string(attrs.Find("KEYFORMAT").value_or(""));
  KeyFormatVersions = std::string(attrs.Find("KEYFORMATVERSIONS").value_or(""));
  // Runs after URI is filled in, and URI="" fails just like a missing URI. Method NONE needs no
  // URI.
  if ((Method == MediaKeyMethodAES128 || Method == MediaKeyMethodSampleAES) && URI.empty()) {
    return common::Fail(common::Sprintf("URI is required for method %s", Method));
  }
  return common::Ok();
}

void MediaKey::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-KEY:");
  w.Raw("METHOD", Method);
  // With NONE the other fields are not written, even if the record was read with them, so they do
  // not survive a round trip.
  if (Method != MediaKeyMethodNone) {
    w.Quoted("URI", URI);
    if (!IV.empty()) w.Raw("IV", IV);
    if (!KeyFormat.empty()) w.Quoted("KEYFORMAT", KeyFormat);
    if (!KeyFormatVersions.empty()) w.Quoted("KEYFORMATVERSIONS", KeyFormatVersions);
  }
}

bool MediaKey::Equal(const MediaKey* other) const {
  if (other == this) return true;
  if (other == nullptr) return false;
  return *this == *other;
}

common::Status MediaMap::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaMap{};
  std::optional<primitives::ByteRange> range;
  if (auto ok = ReadOptional(attrs, "BYTERANGE", ParseByteRange, range); !ok) return ok;
  // "1000@200" sets both fields, "1000" sets the length alone, and without the attribute both stay
  // empty from the reset.
  if (range) {
    ByteRangeLength = range->Length;
    ByteRangeStart = range->Start;
  }
  URI = std::string(attrs.Find("URI").value_or(""));
  // Tested after the byte range, so when both are wrong the range error is the one reported.
  if (URI.empty()) return common::Fail("URI not found");
  return common::Ok();
}

void MediaMap::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-MAP:");
  w.Quoted("URI", URI);
  if (ByteRangeLength) w.Quoted("BYTERANGE", ByteRangeText(*ByteRangeLength, ByteRangeStart));
}

common::Status MediaPart::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaPart{};
  std::optional<std::chrono::nanoseconds> duration;
  if (auto ok = ReadOptional(attrs, "DURATION", ParseDuration, duration); !ok) return ok;
  // Zero doubles as the mark for a missing duration: an absent attribute, "0" and a value
  // truncated to 0 such as "0.0000000001" all end in the DURATION error below.
  Duration = duration.value_or(std::chrono::nanoseconds(0));
  std::optional<primitives::ByteRange> range;
  if (auto ok = ReadOptional(attrs, "BYTERANGE", ParseByteRange, range); !ok) return ok;
  if (range) {
    ByteRangeLength = range->Length;
    ByteRangeStart = range->Start;
  }
  URI = std::string(attrs.Find("URI").value_or(""));
  // An empty optional never equals a string, so both an absent attribute and a value other than
  // exactly YES give false.
  Independent = attrs.Find("INDEPENDENT") == "YES";
  Gap = attrs.Has("GAP");
  if (Duration.count() == 0) return common::Fail("DURATION missing");
  if (URI.empty()) return common::Fail("URI missing");
  return common::Ok();
}

void MediaPart::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-PART:");
  w.Seconds("DURATION", Duration);
  w.Quoted("URI", URI);
  if (Independent) w.Raw("INDEPENDENT", "YES");
  if (ByteRangeLength) w.Quoted("BYTERANGE", ByteRangeText(*ByteRangeLength, ByteRangeStart));
  if (Gap) w.Raw("GAP", "YES");
}

common::Status MediaPartInf::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaPartInf{};
  std::optional<std::chrono::nanoseconds> target;
  if (auto ok = ReadOptional(attrs, "PART-TARGET", ParseDuration, target); !ok) return ok;
  // As with a part's duration, absent and zero are treated alike and refused.
  PartTarget = target.value_or(std::chrono::nanoseconds(0));
  if (PartTarget.count() == 0) return common::Fail("PART-TARGET missing");
  return common::Ok();
}

void MediaPartInf::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-PART-INF:");
  w.Seconds("PART-TARGET", PartTarget);
}

common::Status MediaServerControl::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaServerControl{};
  CanBlockReload = attrs.Find("CAN-BLOCK-RELOAD") == "YES";
  // No attribute of this tag is required. Both durations go straight into optional fields, which
  // keeps an explicit 0 apart from an absent attribute.
  if (auto ok = ReadOptional(attrs, "PART-HOLD-BACK", ParseDuration, PartHoldBack); !ok) return ok;
  return ReadOptional(attrs, "CAN-SKIP-UNTIL", ParseDuration, CanSkipUntil);
}

void MediaServerControl::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-SERVER-CONTROL:");
  if (CanBlockReload) w.Raw("CAN-BLOCK-RELOAD", "YES");
  if (PartHoldBack) w.Seconds("PART-HOLD-BACK", *PartHoldBack);
  if (CanSkipUntil) w.Seconds("CAN-SKIP-UNTIL", *CanSkipUntil);
}

common::Status MediaSkip::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaSkip{};
  // The optional tells a missing count from SKIPPED-SEGMENTS=0, which is accepted.
  std::optional<int64_t> skipped;
  if (auto ok = ReadOptional(attrs, "SKIPPED-SEGMENTS", primitives::ParseInteger, skipped); !ok) return ok;
  if (!skipped) return common::Fail("SKIPPED-SEGMENTS missing");
  SkippedSegments = *skipped;
  return common::Ok();
}

void MediaSkip::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-SKIP:");
  w.Decimal("SKIPPED-SEGMENTS", SkippedSegments);
}

common::Status MediaPreloadHint::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaPreloadHint{};
  const auto type = attrs.Find("TYPE");
  // A type other than PART fails before the remaining attributes are looked at, while a missing
  // type is reported only after the byte range values have parsed.
  if (type && *type != "PART") return common::Fail(common::Sprintf("unsupported type: %s", *type));
  std::optional<uint64_t> start;
  if (auto ok = ReadOptional(attrs, "BYTERANGE-START", primitives::ParseUint64, start); !ok) return ok;
  // An absent start means 0, and Marshal omits a start of 0, so the two spellings become one. The
  // length stays optional, because 0 and absent are different there.
  ByteRangeStart = start.value_or(0);
  if (auto ok = ReadOptional(attrs, "BYTERANGE-LENGTH", primitives::ParseUint64, ByteRangeLength); !ok) return ok;
  URI = std::string(attrs.Find("URI").value_or(""));
  if (!type) return common::Fail("TYPE is missing");
  if (URI.empty()) return common::Fail("URI is missing");
  return common::Ok();
}

void MediaPreloadHint::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-PRELOAD-HINT:");
  // The record has no type field: reading accepts nothing but PART, so the value is fixed here.
  w.Raw("TYPE", "PART");
  w.Quoted("URI", URI);
  if (ByteRangeStart != 0) w.Unsigned("BYTERANGE-START", ByteRangeStart);
  if (ByteRangeLength) w.Unsigned("BYTERANGE-LENGTH", *ByteRangeLength);
}

common::Status MediaRenditionReport::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MediaRenditionReport{};
  std::optional<int64_t> msn;
  // Held in a local optional because LastMSN is a plain number in which 0 is a valid value; the
  // presence check below needs the difference. LastPart is optional itself and is filled directly.
  if (auto ok = ReadOptional(attrs, "LAST-MSN", primitives::ParseInteger, msn); !ok) return ok;
  if (auto ok = ReadOptional(attrs, "LAST-PART", primitives::ParseInteger, LastPart); !ok) return ok;
  URI = std::string(attrs.Find("URI").value_or(""));
  if (URI.empty()) return common::Fail("URI is missing");
  if (!msn) return common::Fail("LAST-MSN is missing");
  LastMSN = *msn;
  return common::Ok();
}

void MediaRenditionReport::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-RENDITION-REPORT:");
  w.Quoted("URI", URI);
  w.Decimal("LAST-MSN", LastMSN);
  if (LastPart) w.Decimal("LAST-PART", *LastPart);
}

common::Status MultivariantStart::Unmarshal(std::string_view value) {
  Attributes attrs;
  if (auto ok = ReadAttributes(attrs, value); !ok) return ok;
  *this = MultivariantStart{};
  std::optional<std::chrono::nanoseconds> offset;
  if (auto ok = ReadOptional(attrs, "TIME-OFFSET", ParseDuration, offset); !ok) return ok;
  TimeOffset = offset.value_or(std::chrono::nanoseconds(0));
  // Negative offsets pass: "-1.5" gives -1500000000 ns. Only 0 is refused, since it stands for a
  // missing attribute.
  if (TimeOffset.count() == 0) return common::Fail("TIME-OFFSET missing");
  return common::Ok();
}

void MultivariantStart::Marshal(std::string& out) const {
  AttributeWriter w(out, "#EXT-X-START:");
  w.Seconds("TIME-OFFSET", TimeOffset);
}

common::Status MediaSegment::Validate() const {
  // Zero is the field's default, so it means that no duration was set.
  if (Duration.count() == 0) return common::Fail("duration is missing");
  return common::Ok();
}

// The URI comes last because it closes the segment: the tags above it apply to the URI line that
// follows them. Parts are written before "#EXTINF", in their stored order.
void MediaSegment::Marshal(std::string& out) const {
  if (Discontinuity) out += "#EXT-X-DISCONTINUITY\n";
  if (Gap) out += "#EXT-X-GAP\n";
  if (DateTime) {
    out += "#EXT-X-PROGRAM-DATE-TIME:";
    out += MarshalTime(*DateTime);
    out += '\n';
  }
  if (Bitrate) {
    out += "#EXT-X-BITRATE:";
    out += std::to_string(*Bitrate);
    out += '\n';
  }
  for (const auto& p : Parts) p.Marshal(out);
  out += "#EXTINF:";
  // Rounding to five decimals means the value read back can differ from Duration by up to 5000 ns.
  out += primitives::MarshalSeconds(Duration);
  // The comma is written even without a title: 2 s and an empty Title give "#EXTINF:2.00000,".
  out += ',';
  out += Title;
  out += '\n';
  if (ByteRangeLength) {
    out += "#EXT-X-BYTERANGE:";
    // Here the range is the tag's whole value and stands unquoted, unlike the BYTERANGE attribute
    // of maps and parts.
    out += ByteRangeText(*ByteRangeLength, ByteRangeStart);
    out += '\n';
  }
  out += URI;
  out += '\n';
}

bool operator==(const MediaSegment& a, const MediaSegment& b) {
  // A defaulted comparison would compare the shared pointers, making segments of two separately
  // read playlists differ. The first test covers the same record and two absent keys; otherwise
  // both must be present with equal contents, so a key on one side only is unequal.
  const bool keys_equal = a.Key == b.Key || (a.Key && b.Key && *a.Key == *b.Key);
  return keys_equal && a.Duration == b.Duration && a.Title == b.Title && a.URI == b.URI &&
         a.Discontinuity == b.Discontinuity && a.Gap == b.Gap && a.DateTime == b.DateTime &&
         a.Bitrate == b.Bitrate && a.ByteRangeLength == b.ByteRangeLength && a.ByteRangeStart == b.ByteRangeStart &&
         a.Parts == b.Parts;
}

}  // namespace sundrel::playlist
