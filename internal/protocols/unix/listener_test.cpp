#include "internal/protocols/unix/listener.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/test_util.hpp"

namespace velm::protocols::unix {
namespace {

using common::testing::ErrorOf;
using namespace std::chrono_literals;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/velm-unix-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

// A connected client; -1 when the connection failed.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string ReadText(Listener& l) {
  std::vector<uint8_t> buf(100);
  auto n = l.Read(buf);
  if (!n) return "error: " + std::string(n.error().Message());
  return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

TEST(UnixListener, InitializePaths) {
  TempDir dir;
  Listener empty;
  EXPECT_EQ(ErrorOf(empty.Initialize()), "invalid unix path");

  // A regular file is never removed.
  const std::string file = dir.path + "/file";
  std::ofstream(file) << "keep me";
  Listener on_file;
  on_file.Path = file;
  EXPECT_EQ(ErrorOf(on_file.Initialize()), "path exists and is not a socket");
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");

  // A stale socket file is replaced; Close removes the socket file.
  const std::string sock = dir.path + "/feed.sock";
  {
    Listener first;
    first.Path = sock;
    ASSERT_TRUE(first.Initialize());
  }
  EXPECT_FALSE(IsSocket(sock));
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    close(fd);  // leaves a stale socket file
  }
  ASSERT_TRUE(IsSocket(sock));
  Listener again;
  again.Path = sock;
  ASSERT_TRUE(again.Initialize());
  const int c = Connect(sock);
  ASSERT_GE(c, 0);
  close(c);
}

// One client is served until it ends; a second one is never read from.
TEST(UnixListener, OneClient) {
  TempDir dir;
  Listener l;
  l.Path = dir.path + "/feed.sock";
  ASSERT_TRUE(l.Initialize());
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  const int first = Connect(l.Path);
  ASSERT_GE(first, 0);
  ASSERT_EQ(write(first, "hello", 5), 5);
  EXPECT_EQ(ReadText(l), "hello");
  const int second = Connect(l.Path);  // queued by the kernel, never accepted
  if (second >= 0) {
    ASSERT_EQ(write(second, "intruder", 8), 8);
  }
  ASSERT_EQ(write(first, "again", 5), 5);
  close(first);
  EXPECT_EQ(ReadText(l), "again");
  EXPECT_EQ(ReadText(l), "error: EOF");
  if (second >= 0) close(second);
}

TEST(UnixListener, Deadlines) {
  TempDir dir;
  Listener l;
  l.Path = dir.path + "/feed.sock";
  ASSERT_TRUE(l.Initialize());
  l.SetReadDeadline(std::chrono::steady_clock::now());
  EXPECT_EQ(ReadText(l), "error: deadline exceeded");
  // The listening socket is gone: a later client is not taken.
  EXPECT_LT(Connect(l.Path), 0);
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(ReadText(l), "error: deadline exceeded");

  Listener m;
  m.Path = dir.path + "/other.sock";
  ASSERT_TRUE(m.Initialize());
  const int c = Connect(m.Path);
  ASSERT_GE(c, 0);
  m.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(write(c, "x", 1), 1);
  EXPECT_EQ(ReadText(m), "x");
  m.SetReadDeadline(std::chrono::steady_clock::now());
  EXPECT_EQ(ReadText(m), "error: i/o timeout");
  close(c);
}

// Close from another thread ends a read waiting for a client, and one
// waiting for data.
TEST(UnixListener, CloseEndsPendingReads) {
  TempDir dir;
  for (bool with_client : {false, true}) {
    SCOPED_TRACE(with_client);
    Listener l;
    l.Path = dir.path + "/feed.sock";
    ASSERT_TRUE(l.Initialize());
    int c = -1;
    if (with_client) {
      c = Connect(l.Path);
      ASSERT_GE(c, 0);
      ASSERT_EQ(write(c, "x", 1), 1);
      EXPECT_EQ(ReadText(l), "x");
    }
    std::string got;
    std::thread reader([&] { got = ReadText(l); });
    ASSERT_TRUE(l.Close());
    reader.join();
    EXPECT_EQ(got, "error: closed");
    EXPECT_FALSE(IsSocket(l.Path));
    if (c >= 0) close(c);
  }
}

// Starts `l` at `path` with captures of its clients and connects a client:
// returns the client's socket, or -1.
int StartCapturing(Listener& l, const std::string& path) {
  l.Path = path;
  l.CapturePrefix = "mpegts_source_unix_conn";
  if (!l.Initialize()) return -1;
  return Connect(l.Path);
}

// With a capture prefix, the client's bytes go to a capture file (after
// the invented handshake) as they are read; a capture that cannot start
// refuses that client.
TEST(UnixListener, Capture) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  Listener l;
  const int c = StartCapturing(l, dir.path + "/feed.sock");
  ASSERT_GE(c, 0);
  ASSERT_EQ(write(c, "hello", 5), 5);
  l.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string got;
  while (got.size() < 5) got += ReadText(l);
  ASSERT_EQ(got, "hello");
  ASSERT_TRUE(l.Close());
  close(c);
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
    if (e.path().filename().string().starts_with("mpegts_source_unix_conn_")) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t packets = 0;
  for (size_t off = 0; off + 12 <= data.size();) {
    uint32_t type = 0, len = 0;
    std::memcpy(&type, data.data() + off, 4);
    std::memcpy(&len, data.data() + off + 4, 4);
    if (len < 12) break;
    if (type == 6) ++packets;
    off += len;
  }
  EXPECT_EQ(packets, 3u + 1u);  // SYN, SYN-ACK, ACK, then the one read
  EXPECT_NE(data.find("hello"), std::string::npos);

  // The working folder is gone: the client is refused, the read fails.
  const std::string gone = dir.path + "/gone";
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  Listener refusing;
  const int c2 = StartCapturing(refusing, dir.path + "/feed2.sock");
  ASSERT_GE(c2, 0);
  refusing.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(ReadText(refusing).starts_with("error: ")) << "the capture could not start";
  char b = 0;
  EXPECT_EQ(read(c2, &b, 1), 0);  // closed by the listener
  close(c2);
  std::filesystem::current_path(old);
}

}  // namespace
}  // namespace velm::protocols::unix
