// The dashboard's web app, compiled into the program.
//
// The build embeds every file of web/dashboard as "static/<name>" (the step
// in this folder's CMakeLists.txt), each with a strong entity tag made from
// its SHA-256 at build time, so that a browser revalidating a file it holds
// gets 304 until the file changes:
//
//   auto web = StaticFS::Embedded().Sub("static");     // what "/static/" serves
//   auto file = web->Open("app.js");                    // or "icons/logo.svg"
//   w.Header().Set("ETag", std::string(file->ETag));
//
// The tree is read-only and shared by every dashboard.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace velm::dashboard {

// One embedded file.
struct StaticFile {
  std::string_view Name;  // path from the tree's root, "static/icons/logo.svg"
  std::string_view Data;
  std::string_view ETag;  // a quoted strong entity tag
};

// A view of the embedded files below a folder.
class StaticFS {
 public:
  // The whole embedded tree; its only top folder is "static".
  [[nodiscard]] static StaticFS Embedded();

  // The files below `dir` (a folder path without a trailing "/"), named
  // from there; fails with "sub <dir>: file does not exist" when no file
  // lies below it.
  [[nodiscard]] common::Result<StaticFS> Sub(std::string_view dir) const;

  // The file of that name; fails with "open <name>: file does not exist".
  [[nodiscard]] common::Result<StaticFile> Open(std::string_view name) const;

  // Every file, in name order (names from this view's folder).
  [[nodiscard]] std::vector<StaticFile> Files() const;

 private:
  StaticFS(std::span<const StaticFile> files, std::string prefix) : files_(files), prefix_(std::move(prefix)) {}
  std::span<const StaticFile> files_;  // sorted by name
  std::string prefix_;                 // "" or "<dir>/"
};

// The request-origin word: the value of "X-Requested-With" that the web
// app sends on every request other than GET, read from web/dashboard/app.js
// at build time so that server and app share one constant.
[[nodiscard]] std::string_view RequestOriginWord();

namespace detail {
// The generated table (static_data.cpp), sorted by name.
std::span<const StaticFile> EmbeddedFiles();
std::string_view EmbeddedOriginWord();
}  // namespace detail

}  // namespace velm::dashboard
