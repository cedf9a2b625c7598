// The folder watcher on Linux: inotify(7), and an eventfd that interrupts
// the wait.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/format.hpp"
#include "platform/errno_text.hpp"
#include "platform/folder_watcher.hpp"

namespace velm::platform {
namespace {

// IN_DELETE_SELF and IN_MOVE_SELF concern the watched folder itself; the kernel sends such events
// without an entry name.
constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Owns both descriptors. Wait polls them together, and ReadEvents uses folders_ to turn a watch
// number back into a path. folders_ has no lock, so Add and Wait must not run at the same time;
// Interrupt touches only the eventfd and can come from another thread.
class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int inotify_fd, int interrupt_fd) : inotify_fd_(inotify_fd), interrupt_fd_(interrupt_fd) {}
  ~InotifyWatcher() override {
    ::close(inotify_fd_);
    ::close(interrupt_fd_);
  }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  common::Status Add(const std::string& folder) override {
    // IN_ONLYDIR makes a path that is not a folder fail here. Adding a folder again yields the
    // same watch number, so its map entry is replaced, not doubled.
    const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) return common::Fail(common::Sprintf("watch %s: %s", folder, ErrnoText(errno)));
    folders_[wd] = folder;
    return common::Ok();
  }

  common::Result<FolderWait> Wait(std::optional<std::chrono::milliseconds> timeout) override {
    FolderWait out;
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {interrupt_fd_, POLLIN, 0}};
    // poll takes -1 as no limit; a negative timeout is raised to 0 and so only looks at what is
    // queued.
    const int ms = timeout ? static_cast<int>(std::max<int64_t>(0, timeout->count())) : -1;
    int n = 0;
    do {
      n = ::poll(fds, 2, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return common::Fail(common::Sprintf("folder watcher: poll: %s", ErrnoText(errno)));
    // Checked before the events: an interrupted wait returns none, even when some are queued.
    if (fds[1].revents != 0) {
      out.Interrupted = true;  // the eventfd stays readable: later waits end too
      return out;
    }
    // The timeout passed: an empty result, not an error.
    if (fds[0].revents == 0) return out;
    if (auto st = ReadEvents(out.Events); !st) return common::Fail(st.error());
    return out;
  }

  void Interrupt() override {
    const uint64_t one = 1;
    // A full counter is still readable, which is all that matters.
    [[maybe_unused]] const ssize_t n = ::write(interrupt_fd_, &one, sizeof(one));
  }

 private:
  // Reads every queued event (the descriptor is non-blocking).
  common::Status ReadEvents(std::vector<FolderEvent>& events) {
    // A record is a 16-byte header and at most 256 bytes of name, so a read has room for at least
    // one.
    alignas(inotify_event) char buf[16384];
    while (true) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        // The queue is empty: the normal way out of the loop.
        if (errno == EAGAIN) return common::Ok();
        return common::Fail(common::Sprintf("folder watcher: read: %s", ErrnoText(errno)));
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof(ev));
        const char* name = buf + at + sizeof(inotify_event);
        // len counts the name with its zero padding, so a record with len 16 moves on by 32 bytes.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
        if (at > n) break;  // never happens: the kernel writes whole events
        // An overflow record carries watch number -1. It has to be tested before the lookup below,
        // which would skip it as unknown.
        if ((ev.mask & IN_Q_OVERFLOW) != 0) return common::Fail("folder watcher: events were lost (queue overflow)");
        const auto folder = folders_.find(ev.wd);
        if (folder == folders_.end()) continue;
        // The kernel sends this once a watch is gone, for instance after the folder was deleted.
        // Events gathered earlier in the same call are dropped, since Wait then returns only the
        // error.
        if ((ev.mask & IN_IGNORED) != 0) {
          return common::Fail(common::Sprintf("folder watcher: %s is no longer watched", folder->second));
        }
        FolderEvent fe;
        fe.Path = folder->second;
        // An event about the folder itself has no name and keeps the bare folder path.
        if (ev.len > 0) {
          fe.Path += '/';
          fe.Path += std::string(name, strnlen(name, ev.len));
        }
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0) fe.Ops |= OpCreate;
        if ((ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) fe.Ops |= OpWrite;
        if ((ev.mask & (IN_DELETE | IN_DELETE_SELF)) != 0) fe.Ops |= OpRemove;
        if ((ev.mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) fe.Ops |= OpRename;
        if ((ev.mask & IN_ATTRIB) != 0) fe.Ops |= OpChmod;
        if (fe.Ops != 0) events.push_back(std::move(fe));
      }
    }
  }

  const int inotify_fd_;
  const int interrupt_fd_;
  std::map<int, std::string> folders_;
};

}  // namespace

common::Result<std::unique_ptr<FolderWatcher>> NewFolderWatcher() {
  // Non-blocking is required: ReadEvents reads until EAGAIN and would otherwise hang on an empty
  // queue.
  const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return common::Fail(common::Sprintf("folder watcher: %s", ErrnoText(errno)));
  const int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(ifd);
    return common::Fail(common::Sprintf("folder watcher: %s", ErrnoText(err)));
  }
  return std::unique_ptr<FolderWatcher>(std::make_unique<InotifyWatcher>(ifd, efd));
}

}  // namespace velm::platform
