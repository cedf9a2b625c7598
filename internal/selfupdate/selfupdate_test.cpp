/*
 * Runs the updater from a signed manifest to a swapped program file, and checks its parts alone
 * first: signature and field checks, version order, back-off and the state's JSON. The fixture
 * plays the publisher: it signs a manifest, answers requests for it and keeps a program file for
 * the updater to replace. Request handling, the updater's log and the tests share one mutex, which
 * also guards the served bytes. Publish keeps manifest and file in step, so a test that needs a
 * mismatch changes one of them afterwards.
 */
#include "internal/selfupdate/selfupdate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "internal/selfupdate/factory.hpp"
#include "internal/selfupdate/manifest.hpp"
#include "internal/selfupdate/swap.hpp"
#include "tests/support/http_stand_in.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The publisher of test updates: the private half of the key that the test
// builds carry.
class Publisher {
 public:
  Publisher() {
    const std::string pem = testsupport::ReadSourceFile("internal/selfupdate/testdata/update_test_key.pem");
    // The BIO reads straight from the memory of pem, which has to stay alive until the key is
    // parsed. The parsed key no longer needs either and is freed by the destructor.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Publisher() { EVP_PKEY_free(key_); }

  // Derives the public half from the loaded private key, so a test that verifies with it always
  // matches what Sign produces.
  PublicKey Key() const {
    PublicKey k{};
    size_t len = k.size();
    EVP_PKEY_get_raw_public_key(key_, k.data(), &len);
    return k;
  }

  // The signature file of these bytes: Base64 and a line end.
  std::string Sign(std::string_view message) const {
    uint8_t sig[64];
    // Goes in as the room in sig and comes back as the bytes written; only that many are encoded.
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named and the message goes in with a single call, which is the form OpenSSL
    // requires for Ed25519 keys.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return common::Base64Encode(common::ByteView(sig, len)) + "\n";
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The texts go in unescaped, so a caller writes JSON escapes itself: the backslash case below
// passes two backslashes, which the parser reads as one.
std::string ManifestJSON(std::string_view version, std::string_view file, int64_t size, std::string_view sha) {
  std::ostringstream out;
  out << R"({"version":")" << version << R"(","file":")" << file << R"(","size":)" << size << R"(,"sha256":")" << sha
      << R"(","notes":"fixes","date":"2026-12-01T10:00:00Z"})";
  return out.str();
}

// Has the shape of a SHA-256 in hex and belongs to no file. That is enough here, because Verify
// sees only the manifest and its signature.
const std::string kSHA = std::string(64, 'a');

// Compares the exact message, so each case also shows which check speaks first. The manifest with
// a textual size has no version or file either, yet the size is reported: wrong JSON types are
// found before the fields are judged.
TEST(Verify, ChecksInOrder) {
  Publisher pub;
  const std::string good = ManifestJSON("v9.0.0", "velmlive.exe", 10, kSHA);
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;  // empty: the publisher's signature of the manifest
    std::string error;      // empty: accepted
  };
  const std::string upper_sha = ManifestJSON("9.0.0", "velmlive", 10, std::string(64, 'A'));
  const std::vector<Case> cases = {
      {"accepted, line end after the signature", good, "", ""},
      {"not Base64", good, "!!!!", "invalid signature"},
      {"not 64 bytes", good, common::Base64Encode(common::AsBytes("short")), "invalid signature"},
      {"another message", good, pub.Sign(good + " "), "the update is not signed by the publisher of VELM Live"},
      {"not JSON", "{", "", "invalid manifest: the manifest is not valid JSON"},
      {"size not an integer", R"({"size":"10"})", "", "invalid manifest: \"size\" must be an integer"},
      {"bad date", R"({"date":"yesterday"})", "",
       "invalid manifest: \"date\": parsing time \"yesterday\": not an RFC 3339 date-time"},
      {"version", ManifestJSON("9.0", "velmlive", 10, kSHA), "", "invalid version '9.0'"},
      {"slash", ManifestJSON("9.0.0", "bin/velmlive", 10, kSHA), "", "invalid file name 'bin/velmlive'"},
      {"backslash", ManifestJSON("9.0.0", "bin\\\\velmlive", 10, kSHA), "", "invalid file name 'bin\\velmlive'"},
      {"colon", ManifestJSON("9.0.0", "c:velmlive", 10, kSHA), "", "invalid file name 'c:velmlive'"},
      {"empty name", ManifestJSON("9.0.0", "", 10, kSHA), "", "invalid file name ''"},
      {"size 0", ManifestJSON("9.0.0", "velmlive", 0, kSHA), "", "invalid size"},
      {"size above 512 MiB", ManifestJSON("9.0.0", "velmlive", kMaxFileSize + 1, kSHA), "", "invalid size"},
      {"size 512 MiB", ManifestJSON("9.0.0", "velmlive", kMaxFileSize, kSHA), "", ""},
      {"hash too short", ManifestJSON("9.0.0", "velmlive", 10, "abcd"), "", "invalid hash"},
      {"hash not hex", ManifestJSON("9.0.0", "velmlive", 10, std::string(64, 'g')), "", "invalid hash"},
      {"upper-case hash passes", upper_sha, "", ""},
      {"keys in any case, unknown keys",
       R"({"VERSION":"1.2.3","File":"x","SIZE":1,"Sha256":")" + kSHA + R"(","extra":[1,2]})", "", ""},
  };
  for (const auto& c : cases) {
    // Signing the case's own manifest makes the signature valid, so an error can only come from
    // the content.
    const std::string sig = c.signature.empty() ? pub.Sign(c.manifest) : c.signature;
    auto m = Verify(common::AsBytes(c.manifest), common::AsBytes(sig), pub.Key());
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().Message());
    } else {
      // Has to be an ASSERT: the next line reads the error, which an accepted manifest does not
      // have.
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.error) << c.name;
    }
  }
}

TEST(Verify, ManifestBytesAreSignedAsServed) {
  Publisher pub;
  const std::string m = ManifestJSON("9.0.0", "velmlive", 10, kSHA) + "\n";
  // The line end is part of what was signed: trimming it breaks the check.
  EXPECT_TRUE(Verify(common::AsBytes(m), common::AsBytes(pub.Sign(m)), pub.Key()));
  // Drops just the line end. The JSON still means the same, so only the signature can reject it.
  const std::string trimmed = m.substr(0, m.size() - 1);
  EXPECT_FALSE(Verify(common::AsBytes(trimmed), common::AsBytes(pub.Sign(m)), pub.Key()));
}

TEST(Newer, SemanticVersionOrder) {
  struct Case {
    std::string candidate, reference;
    bool newer;
  };
  // Numeric identifiers compare as numbers: rc.2 is below rc.10, though text order would say
  // otherwise. Build metadata does not count. 10000000000000000000 is beyond a signed 64-bit
  // integer and must still compare as larger. A malformed candidate such as 1.2 or 01.2.3 is not
  // newer, while a reference that is no version loses to a valid candidate.
  const std::vector<Case> cases = {
      {"9.0.0", "v1.2.3", true},
      {"v1.2.3", "1.2.3", false},
      {"1.2.3", "1.2.4", false},
      {"1.10.0", "1.9.9", true},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"10000000000000000000.0.0", "9.0.0", true},
      {"1.2", "1.0.0", false},
      {"01.2.3", "1.0.0", false},
      {"1.0.0-01", "0.1.0", false},
      {"1.0.0", "development", true},
      {"garbage", "development", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Newer(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST(Backoff, DoublesUpToAnHour) {
  // The index is the argument of Backoff: 0 gives 1 minute and 5 gives 32. At 6 doubling would
  // give 64 minutes, so the limit of one hour takes over.
  const std::vector<std::chrono::nanoseconds> want = {1min, 2min, 4min, 8min, 16min, 32min, 1h, 1h};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Backoff(static_cast<int>(i)), want[i]) << i;
  EXPECT_EQ(IntervalOf("often"), 10min);
  // Zero stands for no checks by the clock.
  EXPECT_EQ(IntervalOf("manual"), 0s);
  EXPECT_EQ(IntervalOf("daily"), 24h);
}

TEST(State, JSONKeysInOrder) {
  State s;
  s.Enabled = true;
  s.Current = "1.2.3";
  s.Notes = std::string("bad \xff byte");
  // Compares the whole text, so renaming or moving a key fails here. The byte 0xFF is not valid
  // UTF-8 and comes out as U+FFFD, whose three bytes need an ordinary literal because raw strings
  // keep escapes as they are. Times that were not set appear as the first day of year 1.
  EXPECT_EQ(s.JSON(),
            R"({"enabled":true,"current":"1.2.3","latest":"","notes":"bad )"
            "\xEF\xBF\xBD"
            R"( byte","date":"0001-01-01T00:00:00Z","checking":false,"downloading":false,"ready":false,"size":0,)"
            R"("received":0,"error":"","lastCheck":"0001-01-01T00:00:00Z"})");
}

// A missing file reads as an empty string, so tests that care about existence ask for it
// separately.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream closes on return, so the next step already finds the bytes in the file.
void WriteAll(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An update folder served over HTTP, and a program file beside which the
// updater works.
class UpdaterTest : public testsupport::InTempDir {
 protected:
  UpdaterTest() : InTempDir("selfupdate") {}

  void SetUp() override {
    InTempDir::SetUp();
    exe_ = (dir_ / "velmlive").string();
    WriteAll(exe_, "old program");
    // Mode 0750 differs from what a newly created file usually gets, so the later comparison shows
    // that the download takes over the program's permissions.
    fs::permissions(exe_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // 300 KiB is more than the 256 KiB buffer of FileSHA256, so hashing this file takes a second
    // read of 44 KiB.
    Publish("9.0.0", std::string(300 * 1024, 'n'));
  }

  // Serves a new version of the program.
  void Publish(std::string_view version, std::string file) {
    // Tests publish again while the server is up; the lock keeps a request from seeing the new
    // file with the old manifest.
    std::lock_guard lock(mu_);
    file_ = std::move(file);
    manifest_ =
        ManifestJSON(version, "velmlive-new", static_cast<int64_t>(file_.size()), SHA256Hex(common::AsBytes(file_)));
  }

  testsupport::HTTPAnswer Serve(const testsupport::HTTPRequest& req) {
    std::unique_lock lock(mu_);
    // Counted before the path is looked at, so requests that end in a 404 count too.
    ++gets_[req.Target];
    testsupport::HTTPAnswer a;
    if (req.Target == "/u/latest.json") {
      a.Body = manifest_;
    } else if (req.Target == "/u/latest.json.sig") {
      // Signed at request time, so a manifest that a test sets by hand still arrives with a valid
      // signature.
      a.Body = pub_.Sign(manifest_);
    } else if (req.Target == "/u/velmlive-new") {
      a.Body = file_;
      a.Hang = hang_file_;
      if (hang_file_) hanging_ = true;
    } else {
      a.Status = 404;
    }
    // Wakes tests that wait for a request count or for the hanging download. They go on once the
    // lock is released on return.
    cv_.notify_all();
    return a;
  }

  // Looking up a path that was not requested inserts a zero, so even this read changes the map and
  // needs the lock.
  int Gets(const std::string& target) {
    std::lock_guard lock(mu_);
    return gets_[target];
  }

  // Sets every field before Initialize. The log callback takes mu_, so a test must not hold that
  // lock while it calls into the updater: a line logged meanwhile would wait forever.
  std::unique_ptr<Updater> MakeUpdater() {
    auto u = std::make_unique<Updater>(runtime_);
    u->URL = server_.URL() + "/u/";
    u->Current = "v1.0.0";
    u->Exe = exe_;
    u->PublicKey = pub_.Key();
    u->Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    };
    // Only counts, so the test process lives on and can look at the files after an install.
    u->Restart = [this] { restarts_++; };
    u->Initialize();
    return u;
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  // Blocks the test's thread until the coroutine has finished on the runtime.
  common::Status Check(Updater& u) { return common::RunBlocking(runtime_, u.Check()); }
  common::Status Install(Updater& u) { return common::RunBlocking(runtime_, u.Install()); }

  common::Runtime runtime_{2};
  Publisher pub_;
  std::string exe_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string manifest_, file_;
  bool hang_file_ = false;
  bool hanging_ = false;
  std::map<std::string, int> gets_;
  std::vector<std::string> logs_;
  // Atomic because the restart callback changes it without taking mu_.
  std::atomic<int> restarts_{0};
  // Declared last on purpose: it is built after the state that Serve uses and destroyed before it,
  // so no request meets a dead member.
  testsupport::HTTPStandIn server_{[this](const testsupport::HTTPRequest& r) { return Serve(r); }};
};

TEST_F(UpdaterTest, DownloadsVerifiesAndInstalls) {
  auto u = MakeUpdater();
  ASSERT_TRUE(Check(*u));
  const State s = u->State();
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Latest, "9.0.0");
  EXPECT_EQ(s.Current, "1.0.0");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(ReadAll(exe_ + ".new"), file_);
  EXPECT_EQ(fs::status(exe_ + ".new").permissions(), fs::status(exe_).permissions());
  EXPECT_FALSE(fs::exists(exe_ + ".new.part"));
  // Compares the complete list, so an additional log line fails as well.
  EXPECT_EQ(Logs(),
            (std::vector<std::string>{"downloading VELM Live 9.0.0", "VELM Live 9.0.0 is ready: restart to update"}));

  ASSERT_TRUE(Install(*u));
  EXPECT_EQ(ReadAll(exe_), file_);
  EXPECT_EQ(ReadAll(exe_ + ".old"), "old program");
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_EQ(Logs().back(), "installing VELM Live 9.0.0: restarting");
  // The updater is closed before the rollback, which then has the files to itself.
  u->Close();

  // The supervisor's rollback of a program that fails at once.
  ASSERT_TRUE(Rollback(exe_));
  EXPECT_EQ(ReadAll(exe_), "old program");
  EXPECT_EQ(ReadAll(exe_ + ".bad"), file_);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_FALSE(Rollback(exe_));  // nothing to roll back to
}

TEST_F(UpdaterTest, ARestartFindsTheDownloadReady) {
  auto first = MakeUpdater();
  ASSERT_TRUE(Check(*first));
  first->Close();
  auto second = MakeUpdater();
  ASSERT_TRUE(Check(*second));
  EXPECT_TRUE(second->State().Ready);
  // One request for two updaters: the second one accepted the ".new" file that the first left
  // behind.
  EXPECT_EQ(Gets("/u/velmlive-new"), 1);
  // A second check of the same manifest neither hashes nor downloads again.
  ASSERT_TRUE(Check(*second));
  EXPECT_EQ(Gets("/u/velmlive-new"), 1);

  // A manifest that is not newer clears the ready download.
  Publish("1.0.0", "same");
  ASSERT_TRUE(Check(*second));
  // 1.0.0 equals the running version once the "v" is dropped, so nothing is offered and the
  // earlier download has to go.
  EXPECT_FALSE(second->State().Ready);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_EQ(Install(*second).error().Message(), "no update is ready");
}

TEST_F(UpdaterTest, DamagedDownloadsLeaveNoFile) {
  auto u = MakeUpdater();
  {
    std::lock_guard lock(mu_);
    file_[1000] ^= 0x01;  // served, but the manifest holds the hash of the original
  }
  const std::string damaged = "the download is damaged (wrong SHA-256)";
  // The changed bit leaves the size as announced, so only the hash can tell. The same failure
  // three times in a row must reach the log once.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Check(*u).error().Message(), damaged);
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  EXPECT_FALSE(fs::exists(exe_ + ".new.part"));
  EXPECT_EQ(u->State().Error, damaged);
  auto logs = Logs();
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), "update check failed (retrying later, the app works normally): " + damaged),
      1);

  Publish("9.0.1", "short");
  {
    std::lock_guard lock(mu_);
    file_ += "and longer";  // more bytes than announced
  }
  // The manifest announces the 5 bytes of "short", and 15 are served.
  EXPECT_EQ(Check(*u).error().Message(), "the download has a wrong size");
  Publish("9.0.2", "fine");
  ASSERT_TRUE(Check(*u));
  logs = Logs();
  // Guards the index below: size() - 2 would wrap around on a shorter list.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "VELM Live 9.0.2 is ready: restart to update");
  EXPECT_EQ(logs.back(), "update check works again");

  // The file changed after the check.
  WriteAll(exe_ + ".new", "tampered");
  // Install hashes the file again instead of relying on the earlier check, and does so before
  // anything moves, so the program stays as it was.
  EXPECT_EQ(Install(*u).error().Message(), "the downloaded update is missing or damaged: check again");
  EXPECT_EQ(ReadAll(exe_), "old program");
}

TEST_F(UpdaterTest, CloseAbortsARunningDownload) {
  {
    std::lock_guard lock(mu_);
    hang_file_ = true;
  }
  auto u = MakeUpdater();
  std::promise<common::Status> result;
  // The coroutine uses result and u by reference. Both outlive it because the test waits for the
  // future before it returns.
  common::asio::co_spawn(
      runtime_.MakeStrand(), [&]() -> common::Task<void> { result.set_value(co_await u->Check()); },
      common::asio::detached);
  {
    std::unique_lock lock(mu_);
    // The predicate covers a download that began before this wait. From here on the check is
    // certainly in the middle of its transfer.
    cv_.wait(lock, [this] { return hanging_; });
  }
  EXPECT_EQ(Check(*u).error().Message(), "a check is already running");
  EXPECT_EQ(Install(*u).error().Message(), "no update is ready");
  EXPECT_TRUE(u->State().Downloading);
  u->Close();
  // get() returns only when the check has ended, so the lines after it see the final state and
  // files.
  EXPECT_EQ(result.get_future().get().error().Message(), "context canceled");
  EXPECT_FALSE(fs::exists(exe_ + ".new.part"));
  EXPECT_FALSE(u->State().Checking);
}

TEST_F(UpdaterTest, ScheduleBacksOffAfterFailures) {
  {
    std::lock_guard lock(mu_);
    // Served with status 200 and a valid signature, but empty text is not JSON, so each check
    // fails at the manifest.
    manifest_ = "";  // every check fails
  }
  common::ManualClock clock;
  // Built by hand because MakeUpdater calls Initialize itself, and the interval and the clock have
  // to be set before that.
  auto u = std::make_unique<Updater>(runtime_);
  u->URL = server_.URL() + "/u/";
  u->Current = "v1.0.0";
  u->Exe = exe_;
  u->PublicKey = pub_.Key();
  u->Interval = 40min;
  u->Time = &clock;
  u->Initialize();
  // The first check after 10 s, then back-offs capped by the interval; the
  // replaced program is deleted after 20 s.
  WriteAll(exe_ + ".old", "previous");
  // The last two follow from the interval: after 32 minutes the back-off would be an hour, which
  // is cut to 40 minutes.
  const std::vector<std::chrono::nanoseconds> waits = {10s, 1min, 2min, 4min, 8min, 16min, 32min, 40min, 40min};
  for (size_t i = 0; i < waits.size(); ++i) {
    const size_t armed = i < 2 ? 2 : 1;  // the loop's timer, and the deletion's until 20 s
    // Waits until the timers are set. Moving the clock earlier would let the loop start its wait
    // from a later time.
    ASSERT_EQ(clock.AwaitArmed(armed), armed);
    if (i == 1) {
      EXPECT_EQ(clock.Advance(10s), 1u);  // 20 s: the deletion
      // The steps of this round add up to the full minute: 10 s, then 50 s less 1 ns, then the
      // last 1 ns below.
      EXPECT_EQ(clock.Advance(waits[i] - 10s - 1ns), 0u);
    } else {
      // Nothing may fire 1 ns early, so together with the next step this pins the wait exactly.
      EXPECT_EQ(clock.Advance(waits[i] - 1ns), 0u) << i;
    }
    EXPECT_EQ(clock.Advance(1ns), 1u) << i;
    std::unique_lock lock(mu_);
    // Each check asks for the signature once, so round i ends when i + 1 requests have been
    // counted.
    cv_.wait(lock, [&] { return gets_["/u/latest.json.sig"] == static_cast<int>(i) + 1; });
  }
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  // A new interval starts the wait anew; manual checks never run by themselves.
  u->SetInterval(0s);
  u->Close();
}

}  // namespace
}  // namespace velm::selfupdate
