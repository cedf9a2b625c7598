// Recording sessions ("services"): everything recorded in one stretch of
// wall-clock time, chaptered from the markers and downloaded as one archive.
//
//   newServiceName(now);                       // "Recording · Sun 13 Dec 18:05"
//   chapters(spans, from, "Show", markers);    // "0:00 A\n1:35 C"
//   markersText(info);                         // "markers.txt" of the session's ZIP
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Path;
}  // namespace velm::conf

namespace velm::dashboard {

struct clipMeta;  // clips.hpp

// One path's part in a session.
struct serviceSource {
  std::string Path;
  std::string Label;   // the path's label, or its name
  std::string Format;  // "fmp4" or "mpegts"
  recTime Start;
  recTime End;
  double Recorded = 0;  // seconds recorded within the session
  std::string Chapters;
};

// One clip that overlaps a session.
struct serviceClip {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Label;
  recTime Start;
  double Duration = 0;
};

// One session as the library lists it.
struct serviceInfo {
  recService Service;
  bool Live = false;
  std::vector<serviceSource> Sources;
  std::vector<recMarker> Markers;
  std::vector<serviceClip> Clips;
  std::string Chapters;
  std::string LiveChapters;

  // The session's own keys, then "live", "sources", "markers", "clips",
  // "chapters" and "liveChapters".
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// One configured path as the listing of sessions sees it.
struct servicePath {
  std::string Name;
  std::string Label;   // its label, or its name
  std::string Format;  // its record format
  std::vector<recRange> Spans;
};

// The default name of a session opened at `t`: "Recording · " and the local
// weekday, day, month and time ("Sun 13 Dec 18:05").
[[nodiscard]] std::string newServiceName(recTimePoint t);

// How long the spans (both ends set) cover between `from` and `to`;
// overlapping spans count twice.
[[nodiscard]] std::chrono::nanoseconds recordedBetween(const std::vector<recRange>& spans, recTimePoint from,
                                                       recTimePoint to);

// A chapter position: "1:35" below an hour, "1:02:05" from an hour on.
[[nodiscard]] std::string fmtChapter(std::chrono::nanoseconds d);

// The chapter list of a video that begins at `from` and holds what the
// spans recorded: one line per marker (earliest first) at its recorded
// position, always from "0:00" (named `title` when no marker lies in the
// first 10 s) and never two chapters less than 10 s apart. "" without markers.
[[nodiscard]] std::string chapters(const std::vector<recRange>& spans, recTimePoint from, std::string_view title,
                                   const std::vector<recMarker>& markers);

// The stretches during which a path recorded, earliest first: from the
// playback index for fMP4 recordings, else from the recorded files (each
// from its start to its estimated end, `recording` and `now` saying where
// the last one of a recording path ends). None when nothing can be listed.
[[nodiscard]] std::vector<recRange> pathSpans(const conf::Path& pc, const std::string& name, bool recording,
                                              recTimePoint now);

// Every session of `m` with its sources (the paths that recorded at least
// 1 s in it and either were started in it or began no more than 15 min
// before it), markers, clips and chapter lists; newest start first. `paths`
// come in ascending order of name, `clips` newest first.
[[nodiscard]] std::vector<serviceInfo> listServicesOf(const std::vector<servicePath>& paths,
                                                      const std::vector<clipMeta>& clips, const recMeta& m,
                                                      recTimePoint now);

// The body of POST /api/services; missing keys are empty or false.
struct serviceRequest {
  std::string action;
  std::string id;
  std::string name;
  bool kept = false;
  bool stop = false;
};

// The decoder's errors for a body that is not such an object.
[[nodiscard]] common::Result<serviceRequest> decodeServiceRequest(std::string_view body);

// What one session action does to the metadata (under the store's lock):
// "start" opens a session at `now` named `name` (cleaned; the default name
// when empty), "end", "keep", "rename" and "delete" act on the session
// `req.id`. `configured` are the configured paths (a kept session that is
// deleted stays kept for each); the paths to stop after an "end" with
// "stop" go to `stop`. Fails with the action's refusal.
[[nodiscard]] common::Status applyServiceAction(recMeta& m, const serviceRequest& req, const std::string& name,
                                                recTime now, const std::vector<std::string>& configured,
                                                std::vector<std::string>& stop);

// A session name as typed: white space runs become one space, the ends are
// trimmed; beyond 120 code points "the name is too long".
[[nodiscard]] common::Result<std::string> cleanServiceName(std::string_view text);

// The text of a session ZIP's "markers.txt" (lines end in CR LF): the name,
// the markers at their local time of day, the chapter list of the live video
// and those of the sources, each named by its label made safe as a file name.
[[nodiscard]] std::string markersText(const serviceInfo& s);

// Removes every regular file of `folder` named ".zip-" ... ".mp4" whose
// modification time lies more than an hour before `now` (earlier versions
// cut parts of a session ZIP into such files); younger ones may belong to a
// download in progress. A folder that cannot be listed and files that cannot
// be removed are left as they are.
void removeZipTemps(const std::string& folder,
                    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace velm::dashboard
