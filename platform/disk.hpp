// Disks as the folder pages offer them: the free and total bytes of the
// volume that holds a folder, and the roots of the volumes worth offering.
// On Windows these are GetDiskFreeSpaceExW and the drive letters that
// GetLogicalDrives and GetDriveTypeW report; on Linux statvfs and the mount
// table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::platform {

struct DiskUsage {
  uint64_t Free = 0;   // bytes the calling user may still write (quota and reserved blocks taken into account)
  uint64_t Total = 0;  // the volume's size in bytes
};

// The volume that holds `folder`. Fails with "statvfs %s: <the system's
// text>".
[[nodiscard]] common::Result<DiskUsage> DiskSpace(const std::string& folder);

// The mount points of real local, removable and network file systems, in
// name order and each once; optical discs, RAM disks and pseudo file
// systems are left out. Empty when the mount table cannot be read.
[[nodiscard]] std::vector<std::string> LocalDrives();

// The same from the text of a mount table in the form of /proc/self/mounts
// (device, mount point with "\ooo" escapes, type, ...), keeping only the
// mount points that `isFolder` accepts.
[[nodiscard]] std::vector<std::string> LocalDrivesFrom(std::string_view mounts, bool (*isFolder)(const std::string&));

}  // namespace velm::platform
