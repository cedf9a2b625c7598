// Clips: named stretches of a path's recording, cut out as progressive MP4
// files of their own and kept beside the configuration file, where no
// cleanup reaches. Each clip has the folder clips/<id>/ with "clip.json"
// (the record below), "clip.mp4", "thumb.jpg" and, once exported,
// "audio.mp3", "small.mp4" and "vertical.mp4".
//
//   auto name = cleanClipName(body.name);              // "the name must be 1 to 120 characters, on one line"
//   auto m = decodeClipMeta(text);                     // the record of a "clip.json"
//   auto args = exportArgs("small", in, out + ".tmp", "libx264", &m);
//
// This header holds the record, its JSON form and the plain functions; the
// store (one lock over every "clip.json") and the routes are members of
// `Dashboard` (clips_store.cpp, clips_routes.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The longest clip name, in code points.
inline constexpr size_t kMaxClipName = 120;
// Clip identifiers are this many random bytes, share tokens this many.
inline constexpr size_t kClipIDBytes = 8;
inline constexpr size_t kShareTokenBytes = 16;
// The longest share link, in days.
inline constexpr int kMaxShareDays = 365;
// The biggest "clip.json" that is read.
inline constexpr size_t kMaxClipFile = 1 << 20;

inline constexpr std::string_view kClipNotFound = "clip not found";
inline constexpr std::string_view kExportInterrupted = "interrupted: make it again";
inline constexpr std::string_view kExportFailed = "the file could not be made";
inline constexpr std::string_view kExportNoSound = "this clip has no sound";

// The state of one format of a clip: "working", "ready" or "error".
struct clipExport {
  std::string State;
  int64_t Size = 0;   // bytes of the file once ready
  std::string Error;  // the operator's message of "error"

  friend bool operator==(const clipExport&, const clipExport&) = default;
};

// One share link.
struct clipShare {
  std::string Token;  // 32 lower-case hexadecimal characters
  recTime Created;
  std::optional<recTime> Expires;  // none: the link does not expire

  friend bool operator==(const clipShare&, const clipShare&) = default;
};

// The record of one clip ("clip.json").
struct clipMeta {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Label;  // the path's label when the clip was made, else its name
  recTime Start;
  recTime End;
  recTime Created;
  double Duration = 0;  // seconds
  std::map<std::string, clipExport> Exports;
  std::vector<clipShare> Shares;

  // The keys of the record, in their order; "shares" is null without links.
  [[nodiscard]] defs::JSON MarshalJSON() const;
  friend bool operator==(const clipMeta&, const clipMeta&) = default;
};

// The outcome of making one clip: the record, or the HTTP status and the
// error of the failure.
struct clipMade {
  clipMeta Clip;
  int Status = 200;
  std::optional<common::Error> Err;
};

// The body of POST /api/clips.
struct clipRequest {
  std::string Path;
  std::vector<std::string> Paths;
  recTime Start;
  recTime End;
  std::string Name;
};
// The body of the other clip routes; each reads the members it needs.
struct clipEditRequest {
  std::string ID;
  std::string Name;
  std::string Format;
  std::string Remove;
  int64_t Days = 0;
};
// The bodies as the routes read them: the JSON reader's error for a text
// that does not parse or a member of the wrong kind; unknown members and
// null are let be.
[[nodiscard]] common::Result<clipRequest> decodeClipRequest(std::string_view body);
[[nodiscard]] common::Result<clipEditRequest> decodeClipEditRequest(std::string_view body);

// The name of the clip of one path among several: the cleaned name cut to
// leave room for " · " and the label (cut to 40), or the plain name when
// that would not be a valid name.
[[nodiscard]] std::string multiClipName(const std::string& name, const std::string& cutLabel);
// The longest label in the name of a clip of several paths.
inline constexpr int kMultiClipLabel = 40;

// The text of a "clip.json": the record with two-space indentation.
[[nodiscard]] std::string encodeClipMeta(const clipMeta& m);
// A record from the text of a "clip.json": the JSON reader's error when it
// does not parse or a member has the wrong type; a missing "exports" is an
// empty map.
[[nodiscard]] common::Result<clipMeta> decodeClipMeta(std::string_view text);

// One format a clip can be had in.
struct clipFormat {
  std::string_view Key;
  std::string_view File;         // in the clip's folder
  std::string_view ContentType;  // of the download
  std::string_view Suffix;       // of the download name
  std::string_view Label;        // shown beside the download
};

// "original", "mp3", "small", "vertical", in that order.
[[nodiscard]] const std::vector<clipFormat>& clipFormats();
// The format of a key; nullptr when there is none.
[[nodiscard]] const clipFormat* clipFormatOf(std::string_view key);

// Whether a text can be a clip identifier: exactly 16 hexadecimal
// characters of either case. Nothing else from outside names a clip folder.
[[nodiscard]] bool isClipID(std::string_view id);
// Whether a text can be a share token: 32 hexadecimal characters.
[[nodiscard]] bool isShareToken(std::string_view token);

// The name trimmed of white space, when it has 1 to 120 code points and no
// NUL, CR or LF; else "the name must be 1 to 120 characters, on one line".
[[nodiscard]] common::Result<std::string> cleanClipName(std::string_view name);
// The first `n` code points (n below 1 counts as 1), trimmed of white space
// when something was cut; a shorter text unchanged.
[[nodiscard]] std::string truncRunes(std::string_view text, int n);
// The download name of one format: the clip's name with control characters
// and < > : " / \ | ? * as "_", then the format's suffix.
[[nodiscard]] std::string downloadName(const clipMeta& m, std::string_view format);

// The ffmpeg arguments (without the program) that turn `in` into format
// `format` at `out`: "mp3" with loudness normalised and, with a record,
// title, date and comment tags; "small" at most 720 lines high and
// "vertical" 1080x1920 with `encoder` (pixel format yuv420p for the
// software encoders, whose names begin with "lib", else nv12). Each tag is
// one argument: names and labels never pass through a shell.
[[nodiscard]] std::vector<std::string> exportArgs(std::string_view format, const std::string& in,
                                                  const std::string& out, std::string_view encoder,
                                                  const clipMeta* clip);

// Whether the failure text of an MP3 export means that the clip has no
// sound: ffmpeg says "matches no streams" when the audio map finds
// nothing, and Debian's 5.1 "Output file #0 does not contain any stream"
// when -vn leaves nothing to write.
[[nodiscard]] bool exportHasNoSound(std::string_view failure);

// The ffmpeg encoders to try for a codec ("H264"), in order: the hardware
// encoders of AMD, NVIDIA and Intel, Windows' Media Foundation, then the
// software ones. Built once; shared by every caller that encodes.
[[nodiscard]] const std::map<std::string, std::vector<std::string>, std::less<>>& slateEncoders();

// How an ffmpeg run of the recordings library ended, as its errors begin:
// "exit status %d", "signal: killed", "signal %d" (ProcessGroup::Wait's
// code).
[[nodiscard]] std::string exitText(int code);
// This process's environment as a child's "NAME=value" list.
[[nodiscard]] std::vector<std::string> childEnv();

// The clip of `clips` that a share token opens: the token must be 32
// hexadecimal characters and one of the clip's links must hold it, without
// an expiry or with one after `now`. Tokens are compared in constant time.
[[nodiscard]] std::optional<clipMeta> clipByShareToken(const std::vector<clipMeta>& clips, std::string_view token,
                                                       recTimePoint now);

}  // namespace velm::dashboard
