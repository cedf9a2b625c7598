/*
 * Checks the URI encoding against fixed pairs, and the error of a reveal when the session bus
 * cannot be reached. The second test changes the process's environment and puts it back before it
 * checks anything.
 */
#include "platform/reveal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/test_util.hpp"

namespace velm::platform {
namespace {

using common::testing::ErrorOf;

TEST(FileURI, EncodesAllButUnreservedAndSlash) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/srv/rec/cam/2026-03-01_10-00-00-000000.mp4", "file:///srv/rec/cam/2026-03-01_10-00-00-000000.mp4"},
      {"/a b/c%d#e?f", "file:///a%20b/c%25d%23e%3Ff"},
      {"/Aufnahmen/Bühne~1/x.mp4", "file:///Aufnahmen/B%C3%BChne~1/x.mp4"},
      {"/q\"uote'/\n", "file:///q%22uote%27/%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileURI(c.path), c.want) << c.path;
}

TEST(RevealFile, NoSessionBus) {
  // A bus address naming no socket: the call fails with the bus's reason.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A copy, because setenv may invalidate the text that getenv pointed to. Afterwards old serves
  // only to tell a variable that was unset from one that was set.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velm-reveal-test-bus", 1);
  const auto err = ErrorOf(RevealFile("/tmp/x.mp4"));
  if (old != nullptr) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // Either step may report the unreachable bus, so both prefixes are accepted.
  EXPECT_TRUE(err.starts_with("unable to reach the session bus: ") || err.starts_with("unable to show the file: "))
      << err;
}

}  // namespace
}  // namespace velm::platform
