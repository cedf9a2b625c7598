/*
 * Checks the helpers behind the external player without starting one: the URLs built from a
 * configuration that is changed step by step, the exact argument lists, and the search for a
 * program. The search test changes PATH for the whole test process and puts it back at its end, so
 * it must not run beside other code in the process that reads PATH. It adds programs to a
 * temporary folder one after another, which shows both the preference and that each call searches
 * again.
 */
#include "internal/dashboard/player.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;

TEST(PathLocalURL, Protocols) {
  auto c = conf::Conf::WithDefaults();
  c.SRTAddress = ":8890";
  c.RTMPAddress = "127.0.0.1:1936";
  c.RTSPAddress = "localhost";
  EXPECT_EQ(*localURL(c, "srt", "cam1"), "srt://127.0.0.1:8890?streamid=read:cam1");
  EXPECT_EQ(*localURL(c, "rtmp", "live/cam"), "rtmp://127.0.0.1:1936/live/cam");
  EXPECT_EQ(*localURL(c, "rtsp", "cam"), "rtsp://127.0.0.1:0/cam");  // an address without a port
  EXPECT_EQ(ErrorOf(localURL(c, "SRT", "cam")), "unsupported protocol");
  EXPECT_EQ(ErrorOf(localURL(c, "hls", "cam")), "unsupported protocol");

  c.RTMPEncryption = "optional";
  EXPECT_TRUE(localURL(c, "rtmp", "cam"));
  c.RTMPEncryption = "strict";
  c.RTSPEncryption = "strict";
  EXPECT_EQ(ErrorOf(localURL(c, "rtmp", "cam")), "the RTMP server is off");
  EXPECT_EQ(ErrorOf(localURL(c, "rtsp", "cam")), "the RTSP server is off");
  c.SRT = false;
  c.RTMP = false;
  c.RTSP = false;
  // Encryption is taken back from "strict", so the failures below come from the servers being
  // switched off.
  c.RTMPEncryption = "no";
  c.RTSPEncryption = "no";
  EXPECT_EQ(ErrorOf(localURL(c, "srt", "cam")), "the SRT server is off");
  EXPECT_EQ(ErrorOf(localURL(c, "rtmp", "cam")), "the RTMP server is off");
  EXPECT_EQ(ErrorOf(localURL(c, "rtsp", "cam")), "the RTSP server is off");
}

TEST(PlayerArgs, ByKindAndProtocol) {
  const std::string title = "VELM Live - cam (rtsp)";
  EXPECT_EQ(playerArgs("VLC", "cam", "rtsp", "rtsp://127.0.0.1:8554/cam"),
            (std::vector<std::string>{"--network-caching=300", "--rtsp-tcp", "--meta-title=" + title,
                                      "rtsp://127.0.0.1:8554/cam"}));
  EXPECT_EQ(playerArgs("VLC", "cam", "rtmp", "rtmp://127.0.0.1:1935/cam"),
            (std::vector<std::string>{"--network-caching=300", "--meta-title=VELM Live - cam (rtmp)",
                                      "rtmp://127.0.0.1:1935/cam"}));
  EXPECT_EQ(playerArgs("ffplay", "cam", "rtsp", "rtsp://127.0.0.1:8554/cam"),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-window_title",
                                      title, "-rtsp_transport", "tcp", "rtsp://127.0.0.1:8554/cam"}));
  EXPECT_EQ(playerArgs("ffplay", "cam", "rtmp", "rtmp://127.0.0.1:1935/cam"),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-window_title",
                                      "VELM Live - cam (rtmp)", "rtmp://127.0.0.1:1935/cam"}));
}

// VLC before FFplay, both from the search path, read anew on every call.
TEST(ExternalPlayer, SearchOrder) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("dashboard_player_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("PATH", dir.c_str(), 1);
  auto program = [&](const char* name) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    // Gives the script its execute bit, which a newly written file lacks.
    fs::permissions(dir / name, fs::perms::owner_all);
  };
  // The checks are EXPECT and not ASSERT, so a failed one does not skip the restoring of PATH
  // below.
  const playerFound none = externalPlayer();
  EXPECT_EQ(none.Kind, "");
  EXPECT_EQ(none.Path, "");
  program("ffplay");
  EXPECT_EQ(externalPlayer().Kind, "ffplay");
  EXPECT_EQ(externalPlayer().Path, (dir / "ffplay").string());
  // The ffplay script is still in the folder, so finding VLC now shows which of the two is
  // preferred.
  program("vlc");
  EXPECT_EQ(externalPlayer().Kind, "VLC");
  EXPECT_EQ(externalPlayer().Path, (dir / "vlc").string());
  ::setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velm::dashboard
