#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

#include "common/format.hpp"
#include "platform/disk.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

// File systems on block devices that are no disk to write to: optical discs
// and read-only images.
constexpr std::array kNotDisks = {std::string_view("iso9660"), std::string_view("udf"), std::string_view("squashfs"),
                                  std::string_view("erofs"), std::string_view("cramfs")};

// Network file systems, which are offered whatever their source is named.
constexpr std::array kNetwork = {
    std::string_view("nfs"),        std::string_view("nfs4"),           std::string_view("cifs"),
    std::string_view("smb3"),       std::string_view("smbfs"),          std::string_view("ncpfs"),
    std::string_view("afs"),        std::string_view("ceph"),           std::string_view("glusterfs"),
    std::string_view("fuse.sshfs"), std::string_view("fuse.glusterfs"), std::string_view("fuse.rclone"),
    std::string_view("davfs"),      std::string_view("fuse.davfs2")};

template <typename List>
bool in(const List& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The mount table writes blanks, tabs, line ends and backslashes as "\ooo".
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
        out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A disk of this computer: a block device that is no RAM disk (zram, ram,
// loop devices with their images) and holds a file system to write to.
bool localDisk(std::string_view device, std::string_view type) {
  if (!device.starts_with("/dev/")) return false;
  const std::string_view name = device.substr(5);
  if (name.starts_with("zram") || name.starts_with("ram") || name.starts_with("loop")) return false;
  if (name.starts_with("sr") || name.starts_with("cdrom")) return false;  // optical drives
  return !in(kNotDisks, type);
}

}  // namespace

common::Result<DiskUsage> DiskSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) {
    return common::Fail(common::Sprintf("statvfs %s: %s", folder, ErrnoText(errno)));
  }
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskUsage{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit};
}

std::vector<std::string> LocalDrivesFrom(std::string_view mounts, bool (*isFolder)(const std::string&)) {
  std::vector<std::string> out;
  while (!mounts.empty()) {
    const size_t end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    mounts.remove_prefix(end == std::string_view::npos ? mounts.size() : end + 1);
    std::array<std::string_view, 3> f{};
    std::string_view rest = line;
    bool whole = true;
    for (auto& field : f) {
      const size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) {
        whole = false;
        break;
      }
      rest.remove_prefix(start);
      const size_t stop = rest.find(' ');
      field = rest.substr(0, stop);
      rest.remove_prefix(stop == std::string_view::npos ? rest.size() : stop);
    }
    if (!whole) continue;
    const auto& [device, point, type] = f;
    if (!localDisk(device, type) && !in(kNetwork, type)) continue;
    std::string path = unescape(point);
    if (isFolder != nullptr && !isFolder(path)) continue;  // a file mounted over a file
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> LocalDrives() {
  std::ifstream in("/proc/self/mounts", std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return LocalDrivesFrom(text.str(), &isDirectory);
}

}  // namespace velm::platform
