// The catalog of a Media over QUIC broadcast: the JSON document, carried as
// the one object of the track "catalog", that lists the media tracks with
// their codec identifiers.
//
//   {"version":1,"tracks":[{"name":"0","packaging":"loc","isLive":true,"codec":"avc3.640028"},
//                          {"name":"1","packaging":"loc","isLive":true,"codec":"opus",
//                           "samplerate":48000,"channels":2}]}
//
// Written compact, keys in the order of the fields below; "name",
// "packaging" and "isLive" always, the other track keys only when not empty
// or 0; "tracks" as null when there are none. Read with key names matched
// regardless of case (the last of repeated keys wins), unknown keys ignored
// and null or missing values leaving a field as it was. A value of the wrong
// kind fails the catalog ("invalid catalog: ..."), as does malformed JSON and
// more than MaxTracks tracks.
//
//   catalog::Catalog c;
//   if (auto st = c.Unmarshal(payload); !st) return st;
//   auto json = c.Marshal();
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::moq::catalog {

// The most tracks a catalog read may list: a broadcast has a handful, and
// each track read costs memory and a media of the path.
inline constexpr size_t MaxTracks = 1024;

struct Track {
  std::string Name;        // "name": the decimal index in the catalog
  std::string Packaging;   // "packaging": "loc", the bare frame
  bool IsLive = false;     // "isLive"
  std::string Namespace;   // "namespace"
  std::string Codec;       // "codec"
  int64_t Bitrate = 0;     // "bitrate"
  int64_t Width = 0;       // "width"
  int64_t Height = 0;      // "height"
  double Framerate = 0;    // "framerate"
  int64_t Samplerate = 0;  // "samplerate"
  int64_t Channels = 0;    // "channels"
  int64_t ClockRate = 0;   // "clockrate"
  std::string InitData;    // "initData": standard base64 with padding

  friend bool operator==(const Track&, const Track&) = default;
};

struct Catalog {
  int64_t Version = 0;  // "version": this system writes 1
  std::vector<Track> Tracks;

  // The compact JSON text. Invalid UTF-8 in a text becomes U+FFFD; a frame
  // rate that is not finite is written as null.
  [[nodiscard]] std::string Marshal() const;

  // Fills the catalog from JSON text (see above); on failure the catalog is
  // left partly filled and the caller drops it.
  [[nodiscard]] common::Status Unmarshal(std::string_view text);
  [[nodiscard]] common::Status Unmarshal(common::ByteView text) { return Unmarshal(common::AsString(text)); }

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

}  // namespace velm::protocols::moq::catalog
