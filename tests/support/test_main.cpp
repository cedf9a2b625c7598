// The main function of every test binary.
//
// Run as it is, a test binary runs the tests its command line selects, as
// GoogleTest's own main does. CTest runs each test in a process of its own,
// and a sanitized test binary spends about a second starting and ending
// (AddressSanitizer registers millions of globals, most of them the
// UndefinedBehaviorSanitizer's records of each check, and LeakSanitizer scans
// them at exit) for tests that mostly take milliseconds. So CTest runs each
// test through tests/support/run_test.py, which asks a server started from
// the same binary to fork a process for the test: started with
// VELM_TEST_SERVER=<socket path>, the binary becomes that server. It never
// runs a test itself; each request (working folder, arguments, environment,
// and the requester's standard input, output and error) gets a child process
// forked from it, fresh as a newly started one, which runs the test and ends
// as the binary would have. The requester gets a byte once the child exists
// and the child's wait status when it has ended; a requester that goes away
// (a time-out of CTest) takes its child's process group down with it. The
// server ends after some seconds without a request.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define VELM_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VELM_TEST_LEAK_CHECK 1
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kIdleMilliseconds = 20'000;
constexpr size_t kMaxRequest = 1 << 20;

// One forked test: the requester's connection and the child.
struct Run {
  int conn = -1;  // -1 once the requester has gone and the child was killed
  pid_t pid = -1;
  int pidfd = -1;
};

// A request: NUL-terminated fields, the working folder, the number of
// arguments, the arguments, then "NAME=value" environment entries; with the
// requester's descriptors 0, 1 and 2.
struct Request {
  std::string cwd;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int fds[3] = {-1, -1, -1};
};

bool ReadRequest(int conn, Request* req) {
  std::vector<char> buf(kMaxRequest);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  if (n <= 0) return false;
  int received = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      received = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
      std::memcpy(req->fds, CMSG_DATA(c), std::min(received, 3) * sizeof(int));
    }
  }
  if (received != 3 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return false;
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (buf[i] == '\0') {
      fields.emplace_back(buf.data() + start, i - start);
      start = i + 1;
    }
  }
  if (fields.size() < 2) return false;
  req->cwd = fields[0];
  char* end = nullptr;
  unsigned long count = std::strtoul(fields[1].c_str(), &end, 10);
  if (*end != '\0' || count > fields.size() - 2) return false;
  req->args.assign(fields.begin() + 2, fields.begin() + 2 + static_cast<long>(count));
  req->env.assign(fields.begin() + 2 + static_cast<long>(count), fields.end());
  return true;
}

void CloseRequestFds(Request* req) {
  for (int& fd : req->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// The temporary folder of this test process, which ::testing::TempDir()
// names (TEST_TMPDIR): tests put files there under fixed names, and two
// runs of one test at once (the suites of two checkouts, or of one build on
// other cores) must not share them. Removed with all it holds at the end.
std::string own_temp_dir;

void UseOwnTempDir() {
  const char* under = std::getenv("TEST_TMPDIR");
  if (under == nullptr || *under == '\0') under = std::getenv("TMPDIR");
  std::string name = std::string(under != nullptr && *under != '\0' ? under : "/tmp") + "/velm-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return;  // the default folder, shared, as before
  own_temp_dir = name;
  setenv("TEST_TMPDIR", own_temp_dir.c_str(), 1);
}

// Ends a test process with the tests' result. A sanitized binary spends most
// of an ordinary exit unregistering its instrumented globals one by one; the
// leak check, the part of the exit that tests need, runs here, and a leak
// fails the run with LeakSanitizer's exit code.
[[noreturn]] void EndTestProcess(int result) {
  std::fflush(nullptr);
  if (!own_temp_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_temp_dir, ec);
  }
#ifdef VELM_TEST_LEAK_CHECK
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fflush(nullptr);
    _exit(23);
  }
#endif
  _exit(result);
}

// In the child: becomes the requested test run, and never returns.
[[noreturn]] void RunTests(const char* program, Request* req) {
  setpgid(0, 0);
  for (int i = 0; i < 3; ++i) {
    dup2(req->fds[i], i);  // dup2 clears close-on-exec on the copy
  }
  CloseRequestFds(req);
  if (chdir(req->cwd.c_str()) != 0) {
    std::fprintf(stderr, "test server: chdir %s: %s\n", req->cwd.c_str(), std::strerror(errno));
    _exit(127);
  }
  clearenv();
  for (std::string& entry : req->env) {
    putenv(entry.data());  // the strings live until the process ends
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (std::string& arg : req->args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(argv.size()) - 1;
  UseOwnTempDir();
  testing::InitGoogleTest(&argc, argv.data());
  EndTestProcess(RUN_ALL_TESTS());
}

int Serve(const char* path, const char* program) {
  std::string socket_path = path;
  unsetenv("VELM_TEST_SERVER");
  int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener < 0 || socket_path.size() >= sizeof(addr.sun_path)) return 2;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  unlink(socket_path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 64) != 0) {
    std::perror("test server: listen");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);  // a requester gone before its answer

  std::vector<Run> runs;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({listener, POLLIN, 0});
    for (const Run& r : runs) {
      fds.push_back({r.conn, POLLIN, 0});
      fds.push_back({r.pidfd, POLLIN, 0});
    }
    int ready = poll(fds.data(), fds.size(), runs.empty() ? kIdleMilliseconds : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::perror("test server: poll");
      return 2;
    }
    if (ready == 0) {
      // Idle: no new requester finds the socket; ones that connected in the
      // meantime see it closed before their run started, and start a new
      // server.
      unlink(socket_path.c_str());
      return 0;
    }
    std::vector<Run> kept;
    for (size_t i = 0; i < runs.size(); ++i) {
      Run& r = runs[i];
      const pollfd& conn = fds[1 + 2 * i];
      const pollfd& child = fds[2 + 2 * i];
      if (child.revents != 0) {
        int status = 0;
        if (waitpid(r.pid, &status, 0) == r.pid) {
          if (r.conn >= 0) {
            send(r.conn, &status, sizeof(status), MSG_NOSIGNAL);
            close(r.conn);
          }
          close(r.pidfd);
          continue;
        }
      }
      if (conn.revents != 0 && r.conn >= 0) {
        // The requester ended (or broke the protocol): so does its test.
        kill(-r.pid, SIGKILL);
        kill(r.pid, SIGKILL);
        close(r.conn);
        r.conn = -1;  // poll skips it from now on
      }
      kept.push_back(r);
    }
    runs = std::move(kept);
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Requesters send at once; one that does not must not stall the others.
    timeval wait{10, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    Request req;
    if (!ReadRequest(conn, &req)) {
      CloseRequestFds(&req);
      close(conn);
      continue;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(listener);
      close(conn);
      for (const Run& r : runs) {
        if (r.conn >= 0) close(r.conn);
        close(r.pidfd);
      }
      signal(SIGPIPE, SIG_DFL);
      RunTests(program, &req);
    }
    CloseRequestFds(&req);
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pid < 0 || pidfd < 0) {
      std::perror("test server: fork");
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      close(conn);
      continue;
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    const char started = 'S';
    send(conn, &started, 1, MSG_NOSIGNAL);
    runs.push_back({conn, pid, pidfd});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* server = std::getenv("VELM_TEST_SERVER");
  if (server != nullptr && *server != '\0') return Serve(server, argv[0]);
  UseOwnTempDir();
  testing::InitGoogleTest(&argc, argv);
  EndTestProcess(RUN_ALL_TESTS());
}
