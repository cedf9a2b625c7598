// The loader against files in a temporary folder. Reloads are awaited
// through the log lines they write (generously); no duration is asserted.
#include "internal/tls/cert_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::tls {
namespace {

namespace fs = std::filesystem;

class Lines : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    got.Add(std::string(logger::String(level)) + " " + std::string(text));
  }
  common::testing::Collected<std::string> got;
};

class CertLoaderTest : public testsupport::InTempDir {
 protected:
  CertLoaderTest() : InTempDir("certloader") {}
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  common::Runtime rt_{1};
};

TEST_F(CertLoaderTest, AutoPairMadeOnceAndReused) {
  Lines log;
  std::string first;
  {
    CertLoader l;
    l.Runtime = &rt_;
    l.CertPath = "auto.crt";
    l.KeyPath = "auto.key";
    l.AllowAuto = true;
    l.Parent = &log;
    ASSERT_TRUE(l.Initialize());
    first = l.GetCertificate()->LeafFingerprint();
    l.Close();
  }
  EXPECT_EQ(log.got.Now(), std::vector<std::string>{"warn certificate auto.key not found, generating it from scratch"});
  EXPECT_EQ(Mode("auto.crt"), 0600u);
  EXPECT_EQ(Mode("auto.key"), 0600u);

  CertLoader again;
  again.Runtime = &rt_;
  again.CertPath = "auto.crt";
  again.KeyPath = "auto.key";
  again.AllowAuto = true;
  again.Parent = &log;
  ASSERT_TRUE(again.Initialize());
  EXPECT_EQ(again.GetCertificate()->LeafFingerprint(), first);
  EXPECT_EQ(log.got.Now().size(), 1u);
}

TEST_F(CertLoaderTest, AutoNamesWithoutPermissionLoadOrdinarily) {
  CertLoader l;
  l.Runtime = &rt_;
  l.CertPath = "auto.crt";
  l.KeyPath = "auto.key";
  const auto st = l.Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open auto.crt: no such file or directory");
  EXPECT_FALSE(fs::exists("auto.key"));
}

TEST_F(CertLoaderTest, AutoPairReplacesALoneKey) {
  Write("auto.key", "stale");
  Lines log;
  CertLoader l;
  l.Runtime = &rt_;
  l.CertPath = "auto.crt";
  l.KeyPath = "auto.key";
  l.AllowAuto = true;
  l.Parent = &log;
  ASSERT_TRUE(l.Initialize());
  std::ifstream key("auto.key");
  std::string line;
  std::getline(key, line);
  EXPECT_EQ(line, "-----BEGIN EC PRIVATE KEY-----");
  EXPECT_TRUE(fs::exists("auto.crt"));
}

TEST_F(CertLoaderTest, AutoPairThatCannotBeSavedLivesInMemory) {
  fs::create_directory("auto.key");  // writing the key fails, whoever runs the test
  Lines log;
  CertLoader l;
  l.Runtime = &rt_;
  l.CertPath = "auto.crt";
  l.KeyPath = "auto.key";
  l.AllowAuto = true;
  l.Parent = &log;
  ASSERT_TRUE(l.Initialize());
  EXPECT_NE(l.GetCertificate(), nullptr);
  const auto lines = log.got.Now();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "warn failed to save TLS key to auto.key: open auto.key: is a directory");
}

TEST_F(CertLoaderTest, ReloadsAfterChanges) {
  auto a = MakeSelfSigned(std::chrono::hours(1), std::vector<uint8_t>{1});
  auto b = MakeSelfSigned(std::chrono::hours(1), std::vector<uint8_t>{2});
  Write("server.crt", a->Cert);
  Write("server.key", a->Key);
  Lines log;
  CertLoader l;
  l.Runtime = &rt_;
  l.CertPath = "server.crt";
  l.KeyPath = "server.key";
  l.Parent = &log;
  ASSERT_TRUE(l.Initialize());
  const auto fp_a = l.GetCertificate()->LeafFingerprint();

  // A broken replacement keeps the pair in use.
  Write("server.crt", "broken");
  auto lines = log.got.WaitFor(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error certloader failed to load after change to server.crt: "
                      "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(l.GetCertificate()->LeafFingerprint(), fp_a);

  // Both files replaced (key first, as a renewal tool would): the new pair
  // is served once a reload finds them matching.
  Write("server.key", b->Key);
  Write("server.crt", b->Cert);
  const std::string want_fp = Certificate::FromPEM(b->Cert, b->Key).value()->LeafFingerprint();
  for (size_t n = 2; n < 10 && l.GetCertificate()->LeafFingerprint() != want_fp; ++n) log.got.WaitFor(n);
  EXPECT_EQ(l.GetCertificate()->LeafFingerprint(), want_fp);
  lines = log.got.Now();
  EXPECT_TRUE(lines.back().starts_with("info certificate reloaded after change to server.")) << lines.back();
}

TEST_F(CertLoaderTest, MissingFiles) {
  CertLoader l;
  l.Runtime = &rt_;
  l.CertPath = "none.crt";
  l.KeyPath = "none.key";
  EXPECT_EQ(l.Initialize().error().Message(), "open none.crt: no such file or directory");
}

}  // namespace
}  // namespace velm::tls
