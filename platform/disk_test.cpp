#include "platform/disk.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/test_util.hpp"

namespace velm::platform {
namespace {

using common::testing::ErrorOf;

// df's figures for the same folder: what is free changes as others write,
// so free space is compared within 1 GiB; the size exactly.
TEST(DiskSpace, AgreesWithDf) {
  FILE* p = ::popen("df -B1 --output=avail,size /tmp", "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  ASSERT_EQ(::pclose(p), 0) << text;
  std::istringstream in(text);
  std::string h1, h2;
  uint64_t avail = 0, size = 0;
  in >> h1 >> h2 >> avail >> size;
  ASSERT_GT(size, 0u) << text;

  auto d = DiskSpace("/tmp");
  ASSERT_TRUE(d) << ErrorOf(d);
  EXPECT_EQ(d->Total, size);
  const uint64_t slack = uint64_t{1} << 30;
  EXPECT_LE(d->Free, avail + slack);
  EXPECT_GE(d->Free + slack, avail);
  EXPECT_LE(d->Free, d->Total);

  EXPECT_EQ(ErrorOf(DiskSpace("/velm/no/such/folder")), "statvfs /velm/no/such/folder: no such file or directory");
}

bool AnyFolder(const std::string&) { return true; }
bool NotAFile(const std::string& p) { return p != "/etc/hosts"; }

TEST(LocalDrives, FromTheMountTable) {
  const std::string mounts =
      "proc /proc proc rw,relatime 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "devtmpfs /dev devtmpfs rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"                               // RAM
      "/dev/nvme0n1p2 / ext4 rw,relatime 0 0\n"                     // fixed
      "/dev/nvme0n1p1 /boot/efi vfat rw 0 0\n"                      // fixed
      "/dev/sdb1 /media/user/USB\\040STICK exfat rw,nosuid 0 0\n"   // removable, a blank in its name
      "/dev/sr0 /media/user/DVD iso9660 ro 0 0\n"                   // optical
      "/dev/sdc1 /media/user/BD udf ro 0 0\n"                       // optical
      "/dev/loop3 /snap/core/123 squashfs ro 0 0\n"                 // an image
      "/dev/zram0 /var/cache ext4 rw 0 0\n"                         // RAM
      "ramfs /run/ram ramfs rw 0 0\n"                               // RAM
      "server:/export /mnt/nfs nfs4 rw 0 0\n"                       // network
      "//nas/share /mnt/nas cifs rw 0 0\n"                          // network
      "user@host:/ /mnt/ssh fuse.sshfs rw 0 0\n"                    // network
      "overlay /var/lib/docker/overlay2/x/merged overlay rw 0 0\n"  // pseudo
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"                     // pseudo
      "/dev/nvme0n1p2 /home ext4 rw 0 0\n"                          // the same disk again, elsewhere
      "/dev/nvme0n1p2 / ext4 rw 0 0\n"                              // a mount point twice
      "/dev/nvme0n1p2 /etc/hosts ext4 rw 0 0\n"                     // a file mounted over a file
      "garbage\n"
      "\n";
  const std::vector<std::string> want = {"/",        "/boot/efi", "/home",   "/media/user/USB STICK",
                                         "/mnt/nas", "/mnt/nfs",  "/mnt/ssh"};
  EXPECT_EQ(LocalDrivesFrom(mounts, &NotAFile), want);
  auto all = LocalDrivesFrom(mounts, &AnyFolder);
  EXPECT_EQ(all.size(), want.size() + 1);
  EXPECT_TRUE(LocalDrivesFrom("", &AnyFolder).empty());
  // This computer's: at least its root file system's folder, each a folder.
  for (const auto& d : LocalDrives()) EXPECT_EQ(d.front(), '/') << d;
}

}  // namespace
}  // namespace velm::platform
