// What a playlist record becomes when it is written and read back, for the
// unit tests and the fuzz target: durations rounded to five decimals of a
// second, dates truncated to milliseconds, the attributes of a key of method
// NONE dropped, frame rates rounded to three decimals, an empty codec list
// read back as one empty entry. `Writable` tells whether a record read from
// outside can be written so that it reads back at all.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"
#include "hlslib/playlist/primitives/primitives.hpp"

namespace sundrel::playlist::testing {

inline std::chrono::nanoseconds Rounded(std::chrono::nanoseconds d) {
  primitives::Duration r;
  (void)r.Unmarshal(primitives::MarshalSeconds(d));
  return r.Value;
}

inline void Normalize(std::optional<std::chrono::nanoseconds>& d) {
  if (d) d = Rounded(*d);
}

inline void Normalize(MediaPart& p) { p.Duration = Rounded(p.Duration); }

inline Media Normalize(Media m) {
  if (m.ServerControl) {
    Normalize(m.ServerControl->PartHoldBack);
    Normalize(m.ServerControl->CanSkipUntil);
  }
  if (m.PartInf) m.PartInf->PartTarget = Rounded(m.PartInf->PartTarget);
  if (m.Start) m.Start->TimeOffset = Rounded(m.Start->TimeOffset);
  for (auto& s : m.Segments) {
    s.Duration = Rounded(s.Duration);
    if (s.DateTime) s.DateTime->Nanoseconds -= s.DateTime->Nanoseconds % 1000000;
    for (auto& p : s.Parts) Normalize(p);
    if (s.Key && s.Key->Method == MediaKeyMethodNone) s.Key = std::make_shared<MediaKey>(MediaKey{s.Key->Method, {}, {}, {}, {}});
  }
  for (auto& p : m.Parts) Normalize(p);
  return m;
}

inline Multivariant Normalize(Multivariant m) {
  if (m.Start) m.Start->TimeOffset = Rounded(m.Start->TimeOffset);
  for (auto& v : m.Variants) {
    if (v.FrameRate) v.FrameRate = *primitives::ParseFloat(fmt::format("{:.3f}", *v.FrameRate));
    if (v.Codecs.empty()) v.Codecs.emplace_back();
  }
  return m;
}

// Texts that cannot be written so that they read back: quotes (values are
// written without escaping), carriage returns (one before a line feed is
// dropped when reading) and, in values written unquoted, commas.
inline bool WritableText(const std::string& s, bool unquoted = false) {
  return s.find_first_of(unquoted ? "\"\r," : "\"\r") == std::string::npos;
}

inline bool WritableDuration(std::chrono::nanoseconds d) { return Rounded(d).count() != 0; }

inline bool Writable(const MediaPart& p) { return WritableDuration(p.Duration) && WritableText(p.URI); }

inline bool Writable(const Media& m) {
  if (m.PartInf && !WritableDuration(m.PartInf->PartTarget)) return false;
  if (m.Start && !WritableDuration(m.Start->TimeOffset)) return false;
  if (m.Map && !WritableText(m.Map->URI)) return false;
  if (m.PreloadHint && !WritableText(m.PreloadHint->URI)) return false;
  for (const auto& r : m.RenditionReport) {
    if (!WritableText(r.URI)) return false;
  }
  for (const auto& p : m.Parts) {
    if (!Writable(p)) return false;
  }
  for (const auto& s : m.Segments) {
    if (!WritableDuration(s.Duration) || !WritableText(s.URI)) return false;
    for (const auto& p : s.Parts) {
      if (!Writable(p)) return false;
    }
    if (const MediaKey* k = s.Key.get()) {
      if (k->Method.empty()) return false;  // "METHOD=" does not read back
      if (k->Method != MediaKeyMethodNone &&
          (!WritableText(k->URI) || !WritableText(k->IV, true) || !WritableText(k->KeyFormat) ||
           !WritableText(k->KeyFormatVersions))) {
        return false;
      }
    }
  }
  return true;
}

inline bool Writable(const Multivariant& m) {
  if (m.Start && !WritableDuration(m.Start->TimeOffset)) return false;
  for (const auto& v : m.Variants) {
    const bool ok = WritableText(v.URI) && WritableText(v.Resolution, true) && WritableText(v.Video) &&
                    WritableText(v.Audio) && WritableText(v.Subtitles) && WritableText(v.ClosedCaptions) &&
                    std::all_of(v.Codecs.begin(), v.Codecs.end(), [](const std::string& c) { return WritableText(c); });
    if (!ok) return false;
  }
  for (const auto& r : m.Renditions) {
    const auto opt = [](const std::optional<std::string>& s) { return !s || WritableText(*s); };
    if (!WritableText(r.GroupID) || !WritableText(r.Name) || !WritableText(r.Language) || !opt(r.Channels) ||
        !opt(r.URI) || !opt(r.InStreamID)) {
      return false;
    }
  }
  return true;
}

}  // namespace sundrel::playlist::testing
