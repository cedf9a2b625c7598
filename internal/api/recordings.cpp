// The recordings endpoints: what the record folders hold now, read from
// disk on every request with the record settings of the file configuration.
#include <cctype>
#include <filesystem>
#include <utility>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/api/api.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/playback/server.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::api {

namespace fs = std::filesystem;

namespace {

// The segments of one path; an error (none found, a folder that cannot be
// walked) gives an empty list.
defs::APIRecording recordingsOfPath(const conf::Path& path_conf, const std::string& name) {
  defs::APIRecording rec;
  rec.Name = name;
  // The two nullopt arguments set no start or end limit, so all segments of the path are asked
  // for.
  auto segs = recordstore::FindSegments(path_conf, name, std::nullopt, std::nullopt);
  if (segs) {
    for (const auto& s : *segs) rec.Segments.push_back(defs::APIRecordingSegment{s.Start});
  }
  return rec;
}

// lexically_normal folds "." and ".." as text, so the path need not exist. Failures come back
// through `ec` instead of an exception.
common::Result<fs::path> absoluteClean(std::string_view p) {
  std::error_code ec;
  // An empty path is the working folder.
  fs::path abs = fs::absolute(fs::path(p.empty() ? std::string(".") : std::string(p)), ec);
  if (ec) return common::Fail(ec.message());
  return abs.lexically_normal();
}

// Removes one file (never a folder), as the file system answers.
common::Status removeFile(const std::string& file) {
  std::error_code ec;
  // Looks at the entry itself without following a symbolic link, so a link is judged, and removed,
  // as a link.
  const auto st = fs::symlink_status(file, ec);
  std::string reason;
  if (ec || !fs::exists(st)) {
    // A missing file may show up as an error code or only as a not-found status; both give the
    // same reason.
    reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
  } else if (fs::is_directory(st)) {
    // Folders must be ruled out first, because fs::remove would delete an empty one.
    reason = std::make_error_code(std::errc::is_a_directory).message();
  } else if (!fs::remove(file, ec) || ec) {
    // remove returning false without an error means that the file vanished after the status check.
    reason = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
  } else {
    return common::Ok();
  }
  // Lowers the first letter of the system's message: "No such file or directory" becomes "no such
  // file or directory".
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return common::Fail(common::Sprintf("remove %s: %s", file, reason));
}

}  // namespace

// Returns the absolute, normalized candidate, or an error when it lies outside `base`. With base
// /rec, /rec/cam/../../x normalizes to /x, whose relative form ../x is refused. The base itself
// gives "." and is accepted.
common::Result<std::string> absolutePathInside(std::string_view base, std::string_view candidate) {
  auto b = absoluteClean(base);
  if (!b) return common::Fail(b.error());
  auto c = absoluteClean(candidate);
  if (!c) return common::Fail(c.error());
  // lexically_normal keeps a trailing separator as an empty last element.
  fs::path bp = *b;
  // Turns /rec/ into /rec. The root is left alone, as it has no filename either but is its own
  // parent.
  if (!bp.has_filename() && bp.has_parent_path() && bp != bp.root_path()) bp = bp.parent_path();
  const fs::path rel = c->lexically_relative(bp);
  const std::string r = rel.generic_string();
  // Tests for "../" with the slash, so an entry inside the base whose name merely begins with two
  // dots still passes. An empty result means that no relative path exists between the two.
  if (rel.empty() || r == ".." || r.rfind("../", 0) == 0) return common::Fail("path escapes base directory");
  std::string out = c->string();
  return out;
}

common::Task<void> API::onRecordingsList(Context& ctx) {
  auto snap = Parent->APIConfigSnapshot();
  if (!snap) {
    const common::Error err("configuration not available");
    co_await writeError(ctx, 500, err);
    co_return;
  }
  std::vector<std::string> names = recordstore::FindAllPathsWithSegments(snap->Paths);
  defs::APIRecordingList list;
  list.ItemCount = static_cast<int>(names.size());
  Page page;
  if (!co_await readPage(ctx, page)) co_return;
  // Cuts the names to one page before any segments are looked up, so the loop below searches only
  // the paths being shown.
  list.PageCount = paginate(names, page);
  for (const auto& name : names) {
    auto found = conf::FindPathConf(snap->Paths, name);
    if (!found) continue;  // every listed name comes from an entry
    list.Items.push_back(recordingsOfPath(*found->PathConf, name));
  }
  std::string body = conf::jsonwrapper::Dump(list.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::onRecordingsGet(Context& ctx) {
  std::string name;
  if (!co_await readName(ctx, name)) co_return;
  auto snap = Parent->APIConfigSnapshot();
  if (!snap) {
    const common::Error err("configuration not available");
    co_await writeError(ctx, 500, err);
    co_return;
  }
  // Resolves a concrete name to its entry, including regular-expression ones: live/a is served by
  // ~^live/.*$. A configured path without recordings still answers 200 with an empty list.
  auto found = conf::FindPathConf(snap->Paths, name);
  if (!found) {
    co_await writeError(ctx, 400, found.error());
    co_return;
  }
  const defs::APIRecording rec = recordingsOfPath(*found->PathConf, name);
  std::string body = conf::jsonwrapper::Dump(rec.MarshalJSON());
  co_await writeJSON(ctx, 200, std::move(body));
}

common::Task<void> API::onRecordingsSegmentsDelete(Context& ctx) {
  auto query = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!query) query = std::vector<std::pair<std::string, std::string>>{};
  const std::string path_name = common::QueryValue(*query, "path").value_or("");
  const std::string start_text = common::QueryValue(*query, "start").value_or("");
  auto start = playback::parseRFC3339(start_text);
  if (!start) {
    const common::Error err = common::Errorf("invalid 'start' parameter: %w", start.error());
    co_await writeError(ctx, 400, err);
    co_return;
  }
  auto snap = Parent->APIConfigSnapshot();
  if (!snap) {
    const common::Error err("configuration not available");
    co_await writeError(ctx, 500, err);
    co_return;
  }
  auto found = conf::FindPathConf(snap->Paths, path_name);
  if (!found) {
    co_await writeError(ctx, 400, found.error());
    co_return;
  }
  const conf::Path& pc = *found->PathConf;
  // The base comes from the configured path before the requested name is inserted, so the request
  // cannot move it.
  const std::string base = recordstore::CommonPath(pc.RecordPath);
  std::string pattern = pc.RecordPath;
  // Replaces each "%path" (5 characters) and continues after the inserted name, so a name that
  // itself contains "%path" is not expanded again.
  for (size_t pos = 0; (pos = pattern.find("%path", pos)) != std::string::npos; pos += path_name.size()) {
    pattern.replace(pos, 5, path_name);
  }
  pattern += pc.RecordFormat == "mpegts" ? ".ts" : ".mp4";
  // Checked once with the name inserted and again after the time is encoded, because the second
  // result is the path that gets deleted.
  auto abs_pattern = absolutePathInside(base, pattern);
  if (!abs_pattern) {
    co_await writeError(ctx, 400, abs_pattern.error());
    co_return;
  }
  recordstore::Path seg;
  // Segment files are named in local time, so the instant is converted first; the offset used in
  // the request does not matter.
  seg.Start = common::LocalTime::In(start->Time);
  const std::string file_name = seg.Encode(*abs_pattern);
  auto file = absolutePathInside(base, file_name);
  if (!file) {
    co_await writeError(ctx, 400, file.error());
    co_return;
  }
  // Every removal failure answers 400, including a segment that is already gone.
  if (auto st = removeFile(*file); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

}  // namespace velm::api
