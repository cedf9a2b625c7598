/*
 * Keeps one running copy per name with a file lock, and lets a later copy ask the running one to
 * show itself. Both the lock and a datagram socket live in the user's private runtime folder,
 * named after the program. A copy that does not get the lock can send one byte to the socket; the
 * holder's listening thread answers by calling its callback.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/format.hpp"
#include "platform/errno_text.hpp"

namespace velm::platform {

namespace {

// Reads errno, so it must be called before anything else can change it.
common::Error Errno(std::string_view what, const std::string& path) {
  return common::Error(common::Sprintf("%s %s: %s", what, path, ErrnoText(errno)));
}

// The address of `name`'s socket; false when the path does not fit.
bool ShowSocketAddress(std::string_view name, sockaddr_un& addr, std::string& path) {
  auto folder = UserRuntimeFolder();
  if (!folder) return false;
  path = *folder + "/" + std::string(name) + ".show";
  // An equal size is refused too, as the terminating zero needs a byte of its own.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

common::Result<std::string> UserRuntimeFolder() {
  // Only an absolute path is taken; an empty or relative one leads to the folder under the
  // temporary directory.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && dir[0] == '/') return std::string(dir);
  std::error_code ec;
  const std::string path = common::Sprintf("%s/velmlive-%d", std::filesystem::temp_directory_path(ec).string(),
                                           static_cast<int>(::getuid()));
  // An existing folder is no failure here, but it has to pass the checks below like a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return common::Fail(Errno("mkdir", path));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link under this name is refused as not being a
  // folder.
  if (::lstat(path.c_str(), &st) != 0) return common::Fail(Errno("stat", path));
  // Someone else's folder, or one others may write to, could hand this
  // program another's lock or socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return common::Fail(common::Sprintf("%s is not a private folder of this user", path));
  }
  return path;
}

// Has three outcomes: an owner of the lock, a null pointer without an error when another copy
// holds it, or an error.
common::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(std::string_view name) {
  auto folder = UserRuntimeFolder();
  if (!folder) return common::Fail(folder.error());
  const std::string path = *folder + "/" + std::string(name) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return common::Fail(Errno("open", path));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    errno = err;
    return common::Fail(Errno("flock", path));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(fd));
}

// Closing the descriptor releases the lock, as the end of the process does; the file stays and is
// no sign of a running copy.
SingleInstance::~SingleInstance() { ::close(fd_); }

bool SingleInstance::RequestShow(std::string_view name) {
  sockaddr_un addr{};
  std::string path;
  if (!ShowSocketAddress(name, addr, path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const char one = '1';
  // Does not block: with no socket bound there, or a full queue, it fails. True means that the
  // request was queued, not that anything was shown.
  const bool sent = ::sendto(fd, &one, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 1;
  ::close(fd);
  return sent;
}

std::unique_ptr<ShowRequests> ShowRequests::Listen(std::string_view name, std::function<void()> show) {
  sockaddr_un addr{};
  std::string path;
  if (!ShowSocketAddress(name, addr, path)) return nullptr;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A socket file left by a copy that died is taken over; the lock of the
  // supervisor decides which copy runs.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ShowRequests>(new ShowRequests(fd, std::move(path), std::move(show)));
}

ShowRequests::ShowRequests(int fd, std::string path, std::function<void()> show)
    : fd_(fd), path_(std::move(path)), show_(std::move(show)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, when the members that Run uses are all set.
  thread_ = std::thread([this] { Run(); });
}

ShowRequests::~ShowRequests() {
  if (wake_[1] >= 0) {
    const char x = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &x, 1);
  }
  // Run uses the descriptors until it returns, so they are closed only after the join. The join
  // also waits for a show_ in progress, so show_ must not destroy this object.
  thread_.join();
  ::unlink(path_.c_str());
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void ShowRequests::Run() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake is tested before the requests, so ending does not first call show_ for those still
    // waiting.
    if (n < 0 || (fds[1].revents != 0) || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    // Every request that is waiting now is answered by one showing.
    char buf[16];
    // Empties the queue until recv would block: three waiting datagrams lead to one call of show_.
    // An empty datagram returns 0 and counts as well.
    while (::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
    }
    show_();
  }
}

}  // namespace velm::platform
