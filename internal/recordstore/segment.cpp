/*
 * Finds segment files by turning a path entry into an absolute record pattern, walking the folder
 * CommonPath gives for it and keeping the files that Path::Decode accepts. FindSegments puts the
 * path name into the pattern, filters by end while walking, then sorts and trims by start.
 * FindAllPathsWithSegments stops at the first hit for a plain entry; for an expression entry it
 * leaves %path in the pattern and takes the names from the files. Walk and decoding must use the
 * same absolute pattern, since the walk reports paths that begin with the folder it was given.
 */
#include "internal/recordstore/segment.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "common/format.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/replace_all.hpp"

namespace velm::recordstore {

namespace {

std::string systemError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  // The system text starts with a capital; lowering it gives "lstat /rec/cam: no such file or
  // directory".
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return common::Sprintf("%s %s: %s", op, path, msg);
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// What a walk tells its visitor: a file (anything but a directory), after
// which the visitor may stop the walk by answering false.
using FileVisitor = std::function<bool(const std::string& fpath)>;

// Walks the tree under root: entries of a directory in byte order, a
// directory before its contents, symbolic links not followed. The first
// error (the root missing, a directory that cannot be read) ends the walk
// and is returned; a stop by the visitor is no error.
common::Status walk(const std::string& root, const FileVisitor& visit) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    // ENOTDIR, where a parent of the root is a plain file, counts as a missing folder too, so
    // callers can test for ErrFolderMissing in both cases.
    if (err == ENOENT || err == ENOTDIR)
      return common::Fail(common::Error(systemError("lstat", root, err), ErrFolderMissing));
    return common::Fail(systemError("lstat", root, err));
  }
  if (!S_ISDIR(st.st_mode)) {
    (void)visit(root);
    return common::Ok();
  }
  bool stopped = false;
  // Each directory is read to its end and closed before the walk goes into its subdirectories, so
  // deep nesting doesn't pile up open descriptors.
  std::function<common::Status(const std::string&)> dir = [&](const std::string& path) -> common::Status {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return common::Fail(systemError("open", path, errno));
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems don't report the type. lstat then decides, and a symbolic link counts as
      // a file, just as it does when the type is known.
      if (e->d_type == DT_UNKNOWN) {
        struct stat est {};
        is_dir = ::lstat(join(path, name).c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    // closedir may change errno, so the outcome of the reading is kept first.
    const int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return common::Fail(systemError("readdirent", path, read_err));
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      const std::string child = join(path, name);
      if (is_dir) {
        if (auto ok = dir(child); !ok) return ok;
      } else if (!visit(child)) {
        stopped = true;
      }
      // Also reached after a subdirectory returns, so a stop deep in the tree ends the loops above
      // it one by one.
      if (stopped) return common::Ok();
    }
    return common::Ok();
  };
  return dir(root);
}

using detail::replaceAll;

bool fixedPathHasSegments(const conf::Path& conf, const std::string& name) {
  const std::string pattern = detail::Absolute(replaceAll(RecordPattern(conf), "%path", name));
  // The walk's status is dropped: a folder that doesn't exist leaves this false. A hit answers
  // false to the walk, so the rest of the tree isn't read.
  bool found = false;
  (void)walk(CommonPath(pattern), [&](const std::string& fpath) {
    Path p;
    found = p.Decode(pattern, fpath);
    return !found;
  });
  return found;
}

void regexpPathFindPathsWithSegments(const conf::Path& conf, std::set<std::string>& out) {
  const std::string pattern = detail::Absolute(RecordPattern(conf));
  (void)walk(CommonPath(pattern), [&](const std::string& fpath) {
    Path p;
    // The name comes from the file's place in the tree, not from the configuration, so it must
    // pass the name check before the expression counts.
    if (p.Decode(pattern, fpath) && conf::IsValidPathName(p.Path) && conf.Regexp.Match(p.Path)) {
      out.insert(p.Path);
    }
    return true;
  });
}

}  // namespace

namespace detail {

std::string Absolute(std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
    full = cwd.c_str();
    full += '/';
  }
  full += path;

  // Lexical cleaning: no empty, "." or resolvable ".." segments.
  std::vector<std::string_view> parts;
  // The parts are views into full, which must stay unchanged until out is built. "/a/./b/../c"
  // pushes a, skips ".", pushes b, drops it at ".." and pushes c, giving "/a/c".
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // ".." of the root is the root
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace detail

std::string SegmentsFolder(const conf::Path& path_conf, std::string_view path_name) {
  return CommonPath(detail::Absolute(replaceAll(RecordPattern(path_conf), "%path", path_name)));
}

std::string RecordPattern(const conf::Path& path_conf) {
  return path_conf.RecordPath + (path_conf.RecordFormat == "mpegts" ? ".ts" : ".mp4");
}

common::Result<std::vector<Segment>> FindSegments(const conf::Path& path_conf, std::string_view path_name,
                                                  std::optional<TimePoint> start, std::optional<TimePoint> end) {
  // The name becomes part of a folder path in which Absolute resolves "..", so it has to be
  // checked before it goes into the pattern.
  if (auto ok = conf::IsValidPathName(path_name); !ok) {
    return common::Fail(common::Errorf("invalid path name: %w (%s)", ok.error(), path_name));
  }
  const std::string pattern = detail::Absolute(replaceAll(RecordPattern(path_conf), "%path", path_name));

  std::vector<Segment> segments;
  auto ok = walk(CommonPath(pattern), [&](const std::string& fpath) {
    Path p;
    if (p.Decode(pattern, fpath) && (!end || p.Start.Time <= *end)) segments.push_back({fpath, p.Start});
    return true;
  });
  if (!ok) return common::Fail(ok.error());
  // The end filter has already run, so a path whose segments all start after end gets this error
  // as well.
  if (segments.empty()) return common::Fail(ErrNoSegmentsFound);

  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.Start.Time < b.Start.Time; });

  if (start && *start >= segments.front().Start.Time) {
    // The last segment that starts at or before the start time.
    auto it = std::upper_bound(segments.begin(), segments.end(), *start,
                               [](const TimePoint& t, const Segment& s) { return t < s.Start.Time; });
    // The bound is the first segment starting after start. The condition above rules out the first
    // element, so std::prev is valid. With starts at 9, 10 and 11 and a start of 10:30 the bound
    // is 11, and only 9 is erased.
    segments.erase(segments.begin(), std::prev(it));
  }
  return segments;
}

std::vector<std::string> FindAllPathsWithSegments(const conf::PathMap& path_confs) {
  // Many files yield the same name and entries can overlap; the set keeps each name once and in
  // byte order.
  std::set<std::string> names;
  for (const auto& [name, conf] : path_confs) {
    if (conf.Regexp) {
      regexpPathFindPathsWithSegments(conf, names);
    } else if (fixedPathHasSegments(conf, name)) {
      names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace velm::recordstore
