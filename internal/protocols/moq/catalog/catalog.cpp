/*
 * Converts a catalog to and from JSON. Writing builds an ordered JSON tree and dumps it; reading
 * hands a Reader to the library's SAX parser, which calls it for each key, value and bracket in
 * text order. The Reader is a small state machine: its place in the document and the last key
 * decide, through Next, what the coming value is for, and the value goes straight into the catalog
 * or its last track. A callback that returns false stops the parse, and the reason is left in
 * `error` for Unmarshal to return.
 */
#include "internal/protocols/moq/catalog/catalog.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/format.hpp"

namespace velm::protocols::moq::catalog {

namespace {

using JSON = nlohmann::ordered_json;

// Folds byte by byte, which suits the ASCII key names. The casts are needed because tolower is
// undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The fields of a track, by their keys.
enum class Field {
  None,
  Name,
  Packaging,
  IsLive,
  Namespace,
  Codec,
  Bitrate,
  Width,
  Height,
  Framerate,
  Samplerate,
  Channels,
  ClockRate,
  InitData,
};

// Names must differ in more than case, as lookups ignore it. A new integer or text field also
// needs its case in IntField or TextField, whose defaults would otherwise send it to ClockRate or
// InitData.
constexpr std::pair<std::string_view, Field> kTrackKeys[] = {
    {"name", Field::Name},           {"packaging", Field::Packaging},
    {"isLive", Field::IsLive},       {"namespace", Field::Namespace},
    {"codec", Field::Codec},         {"bitrate", Field::Bitrate},
    {"width", Field::Width},         {"height", Field::Height},
    {"framerate", Field::Framerate}, {"samplerate", Field::Samplerate},
    {"channels", Field::Channels},   {"clockrate", Field::ClockRate},
    {"initData", Field::InitData},
};

// Reads the catalog as the parser walks the text, without a document in
// between: memory stays within the catalog's own fields. Values of keys
// that the records do not have are walked over at any depth.
class Reader {
 public:
  explicit Reader(Catalog& c) : c_(c) {}

  std::optional<common::Error> error;

  bool null() {
    if (skip_ > 0) return true;
    // Null leaves a field as it was; in the list of tracks it is an empty
    // track.
    return Next() != Target::TrackElement || AddTrack();
  }
  bool boolean(bool v) {
    if (skip_ > 0) return true;
    switch (Next()) {
      case Target::Ignore: return true;
      case Target::Bool: c_.Tracks.back().IsLive = v; return true;
      default: return Unexpected("a boolean");
    }
  }
  bool number_integer(int64_t v) { return Number(v, static_cast<double>(v), true); }
  bool number_unsigned(uint64_t v) {
    // A value above INT64_MAX is passed on as not integral: integer fields refuse it, while the
    // frame rate still takes it as a double.
    const bool fits = v <= static_cast<uint64_t>(INT64_MAX);
    return Number(fits ? static_cast<int64_t>(v) : 0, static_cast<double>(v), fits);
  }
  // Fractions and exponents arrive here, so 48000.0 is refused for an integer field even though
  // its value is whole.
  bool number_float(double v, const std::string&) { return Number(0, v, false); }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    switch (Next()) {
      case Target::Ignore: return true;
      case Target::Text: *TextField() = std::move(v); return true;
      default: return Unexpected("a string");
    }
  }
  bool binary(nlohmann::json::binary_t&) { return skip_ > 0 || Unexpected("binary data"); }

  bool start_object(std::size_t) {
    // Inside a skipped value only the depth is tracked. For an unknown key holding {"a":[1]},
    // skip_ goes 1, 2, 1, 0, and the next key is read normally again.
    if (skip_ > 0) return ++skip_, true;
    switch (Next()) {
      case Target::Ignore: skip_ = 1; return true;
      case Target::Root: place_ = Place::Catalog; return true;
      case Target::TrackElement:
        // The track is added before its first key arrives, because the value callbacks write to
        // Tracks.back().
        if (!AddTrack()) return false;
        place_ = Place::Track;
        // Clears the field left by the previous track's last key.
        field_ = Field::None;
        return true;
      default: return Unexpected("an object");
    }
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    // Only two objects are entered without skipping, the root and a track, so anything but a track
    // closes the document.
    place_ = place_ == Place::Track ? Place::TracksArray : Place::Done;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (Next()) {
      case Target::Ignore: skip_ = 1; return true;
      case Target::Tracks: place_ = Place::TracksArray; return true;
      default: return Unexpected("an array");
    }
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    // The list of tracks is the only array entered without skipping, so its end leads back to the
    // root object's keys.
    place_ = Place::Catalog;
    return true;
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (place_ == Place::Catalog) {
      key_ = EqualFold(k, "version") ? Key::Version : EqualFold(k, "tracks") ? Key::Tracks : Key::None;
    } else {
      // Reset first, so that an unknown key does not send its value to the field of the key before
      // it.
      field_ = Field::None;
      for (const auto& [name, f] : kTrackKeys) {
        if (EqualFold(k, name)) field_ = f;
      }
    }
    // Moved only after the comparisons, which still need the text. Keys inside skipped values
    // return earlier and leave this name alone.
    name_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // Keeps an error that is already set, since it names the cause more closely than a byte
    // position.
    if (!error) error = common::Error(common::Sprintf("invalid catalog: malformed JSON at byte %d", position));
    return false;
  }

 private:
  enum class Place { Root, Catalog, TracksArray, Track, Done };
  enum class Key { None, Version, Tracks };
  // What the next value is for.
  enum class Target { Ignore, Root, Version, Tracks, TrackElement, Text, Bool, Int, Float };

  // Depends on place_ and the last key alone and changes nothing. Callers handle skip_ first,
  // because inside a skipped value the answer would be about the outer key.
  [[nodiscard]] Target Next() const {
    switch (place_) {
      case Place::Root: return Target::Root;
      case Place::Catalog:
        return key_ == Key::Version ? Target::Version : key_ == Key::Tracks ? Target::Tracks : Target::Ignore;
      case Place::TracksArray: return Target::TrackElement;
      case Place::Track:
        switch (field_) {
          case Field::None: return Target::Ignore;
          case Field::IsLive: return Target::Bool;
          case Field::Framerate: return Target::Float;
          case Field::Name:
          case Field::Packaging:
          case Field::Namespace:
          case Field::Codec:
          case Field::InitData: return Target::Text;
          // The fields not listed above are the integer ones, from the bit rate to the clock rate.
          default: return Target::Int;
        }
      case Place::Done: break;
    }
    return Target::Ignore;
  }

  bool AddTrack() {
    // Checked before adding, so track number 1025 fails the parse and the list never grows past
    // the cap here.
    if (c_.Tracks.size() >= MaxTracks) return Fail(common::Sprintf("invalid catalog: more than %d tracks", MaxTracks));
    c_.Tracks.emplace_back();
    return true;
  }

  std::string* TextField() {
    Track& t = c_.Tracks.back();
    switch (field_) {
      case Field::Name: return &t.Name;
      case Field::Packaging: return &t.Packaging;
      case Field::Namespace: return &t.Namespace;
      case Field::Codec: return &t.Codec;
      default: return &t.InitData;
    }
  }

  int64_t* IntField() {
    Track& t = c_.Tracks.back();
    switch (field_) {
      case Field::Bitrate: return &t.Bitrate;
      case Field::Width: return &t.Width;
      case Field::Height: return &t.Height;
      case Field::Samplerate: return &t.Samplerate;
      case Field::Channels: return &t.Channels;
      default: return &t.ClockRate;
    }
  }

  // A number; `integral`: an integer that 64 signed bits hold.
  bool Number(int64_t i, double d, bool integral) {
    if (skip_ > 0) return true;
    switch (Next()) {
      case Target::Ignore: return true;
      case Target::Version:
        if (!integral) return Unexpected("a number");
        c_.Version = i;
        return true;
      case Target::Int:
        if (!integral) return Unexpected("a number");
        *IntField() = i;
        return true;
      // Takes integers as well as fractions: both 30 and 29.97 are valid frame rates.
      case Target::Float: c_.Tracks.back().Framerate = d; return true;
      default: return Unexpected("a number");
    }
  }

  // Words the error by place: a number as the whole document gives "expected an object, got a
  // number", a string in the list gives "track is a string", and elsewhere the last key is named.
  bool Unexpected(std::string_view got) {
    if (place_ == Place::Root) return Fail(common::Sprintf("invalid catalog: expected an object, got %s", got));
    if (place_ == Place::TracksArray) return Fail(common::Sprintf("invalid catalog: track is %s", got));
    return Fail(common::Sprintf("invalid catalog: %q is %s", name_, got));
  }

  bool Fail(std::string message) {
    error = common::Error(std::move(message));
    return false;
  }

  // Held by reference and filled as the parse goes, so the catalog must outlive the reader and
  // keeps what was read before a failure.
  Catalog& c_;
  Place place_ = Place::Root;
  Key key_ = Key::None;
  Field field_ = Field::None;
  std::string name_;  // the last key, for errors
  int skip_ = 0;      // depth inside a value being walked over
};

}  // namespace

std::string Catalog::Marshal() const {
  JSON j = JSON::object();
  j["version"] = Version;
  if (Tracks.empty()) {
    j["tracks"] = nullptr;
  } else {
    JSON list = JSON::array();
    for (const auto& t : Tracks) {
      JSON o = JSON::object();
      o["name"] = t.Name;
      o["packaging"] = t.Packaging;
      o["isLive"] = t.IsLive;
      // From here on empty and zero values are left out. Reading such a text into a new catalog
      // gives the same track, as the defaults are the same.
      if (!t.Namespace.empty()) o["namespace"] = t.Namespace;
      if (!t.Codec.empty()) o["codec"] = t.Codec;
      if (t.Bitrate != 0) o["bitrate"] = t.Bitrate;
      if (t.Width != 0) o["width"] = t.Width;
      if (t.Height != 0) o["height"] = t.Height;
      if (t.Framerate != 0) o["framerate"] = t.Framerate;
      if (t.Samplerate != 0) o["samplerate"] = t.Samplerate;
      if (t.Channels != 0) o["channels"] = t.Channels;
      if (t.ClockRate != 0) o["clockrate"] = t.ClockRate;
      if (!t.InitData.empty()) o["initData"] = t.InitData;
      list.push_back(std::move(o));
    }
    j["tracks"] = std::move(list);
  }
  // The indent of -1 gives one line without spaces. The replace handler matters because the
  // default one throws on invalid UTF-8.
  return j.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

common::Status Catalog::Unmarshal(std::string_view text) {
  Reader r(*this);
  // Strict mode also refuses text after the document, so {} followed by another value is
  // malformed.
  const bool ok = JSON::sax_parse(text.begin(), text.end(), &r, JSON::input_format_t::json, /*strict=*/true);
  // Looked at before `ok`, because a stop asked for by the reader also makes the parse return
  // false, and the general message would hide the cause.
  if (r.error) return common::Fail(std::move(*r.error));
  if (!ok) return common::Fail("invalid catalog: malformed JSON");
  return common::Ok();
}

}  // namespace velm::protocols::moq::catalog
