// Helpers of the recordstore and recordcleaner tests (test files only).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velm::recordstore::testing {

// A temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-rec-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::string& Path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Creates the file (and its folders) with a little content.
  void Touch(const std::string& rel) const {
    const std::filesystem::path p = path_ + "/" + rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(path_ + "/" + rel); }
  [[nodiscard]] bool Exists(const std::string& rel) const { return std::filesystem::exists(path_ + "/" + rel); }

  // Every entry below the folder, as relative paths in byte order.
  [[nodiscard]] std::vector<std::string> List() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path_)) {
      out.push_back(std::filesystem::relative(e.path(), path_).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace velm::recordstore::testing
