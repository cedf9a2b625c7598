/*
 * Runs the update cycle: a loop waits, checks the update folder and leaves a verified newer
 * program beside the running one until Install swaps it in. Automatic and requested checks both go
 * through Check, which lets one run at a time, spawns CheckProper on the actor and waits on
 * events_ for the outcome. mutex_ guards the published state, the ready manifest, the busy flag
 * and the interval, while closing_ and the flags of a CheckJob change under the lock of events_.
 * Initialize must come before a check, as it creates the HTTP client.
 */
#include "internal/selfupdate/selfupdate.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "internal/httpclient/client.hpp"
#include "internal/selfupdate/swap.hpp"

namespace velm::selfupdate {

namespace asio = common::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The largest "latest.json" read (a longer one is cut there, and then fails
// its signature) and its signature file.
constexpr size_t kMaxManifest = 65536;
constexpr size_t kMaxSignature = 1024;
constexpr std::chrono::nanoseconds kFetchTimeout = 30s;
constexpr std::chrono::nanoseconds kDownloadTimeout = 30min;
// The first automatic check comes this long after the start.
constexpr std::chrono::nanoseconds kFirstCheck = 10s;
// The replaced program is deleted this long after the start, well after the
// supervisor's window for a rollback of a new program that fails at once.
constexpr std::chrono::nanoseconds kRemoveOldAfter = 20s;

// One text for both ways a check can end with the updater, so its caller gets the same error
// whichever side sets the outcome.
constexpr const char* kCanceled = "context canceled";

std::string TimeText(const std::optional<common::LocalTime>& t) {
  return t ? t->RFC3339Nano() : std::string("0001-01-01T00:00:00Z");
}

// Runs fn on a thread of its own and completes with its result; `running`
// counts the thread until it has ended.
template <typename T, typename F>
common::Task<T> OnThread(common::WaitGroup& running, F fn) {
  struct Job {
    common::Signal done;
    std::optional<T> value;
  };
  // Shared by the thread and the awaiting task because either may be the last to use it: a
  // cancelled task can leave while fn still runs.
  auto job = std::make_shared<Job>();
  running.Add();
  // The thread is detached but holds the wait group by reference. Close waits for the group, so
  // the updater outlives the thread's use of it, and Done comes after the result is stored and
  // signalled.
  std::thread([job, fn = std::move(fn), &running]() mutable {
    job->value.emplace(fn());
    job->done.Set();
    running.Done();
  }).detach();
  co_await job->done.Wait();
  co_return std::move(*job->value);
}

// A download's part file: written as the body arrives, hashed on the way,
// deleted unless it was moved into place.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)), sha_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
  }
  // Closes the file before removing it, since Windows normally refuses to delete an open one. It
  // runs on each way out of Download, cancellation included, which is how an unfinished part file
  // gets removed.
  ~PartFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    EVP_MD_CTX_free(sha_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Opens (created or emptied) on the first bytes.
  common::Status Write(common::ByteView data) {
    if (file_ == nullptr) {
      // This mode empties a part file left by an earlier run, so that size_ and sha_ describe the
      // whole file.
      file_ = std::fopen(path_.c_str(), "w+b");
      if (file_ == nullptr) {
        return common::Fail(
            common::Sprintf("unable to write next to the program: open %s: %s", path_, std::strerror(errno)));
      }
    }
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
      return common::Fail(common::Sprintf("write %s: %s", path_, std::strerror(errno)));
    }
    EVP_DigestUpdate(sha_, data.data(), data.size());
    size_ += static_cast<int64_t>(data.size());
    return common::Ok();
  }

  // Closes the file; an empty body still leaves one.
  common::Status CloseFile() {
    if (file_ == nullptr) COMMON_RETURN_IF_ERROR(Write({}));
    // fclose writes out buffered bytes, so a full disk may show up only here. The stream is gone
    // even when this fails, hence file_ is cleared before the result is looked at and the
    // destructor does not close it again.
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return common::Fail(common::Sprintf("close %s: %s", path_, std::strerror(errno)));
    return common::Ok();
  }

  [[nodiscard]] int64_t Size() const { return size_; }
  // Finalises the digest, so it is called once, after the last Write.
  [[nodiscard]] std::string SHA256() {
    uint8_t digest[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(sha_, digest, &len);
    return common::HexEncode(common::ByteView(digest, len));
  }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  EVP_MD_CTX* sha_;
  std::FILE* file_ = nullptr;
  int64_t size_ = 0;
  bool kept_ = false;
};

}  // namespace

std::string State::JSON() const {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["enabled"] = Enabled;
  j["current"] = Current;
  j["latest"] = Latest;
  j["notes"] = Notes;
  j["date"] = TimeText(Date);
  j["checking"] = Checking;
  j["downloading"] = Downloading;
  j["ready"] = Ready;
  j["size"] = Size;
  j["received"] = Received;
  j["error"] = Error;
  j["lastCheck"] = TimeText(LastCheck);
  // Notes and versions come from the update folder: bytes that are not
  // UTF-8 are replaced rather than refused.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::chrono::nanoseconds Backoff(int failures) {
  // The cap keeps the shift small however long the failures go on: 0 gives 1 minute, 5 gives 32
  // minutes, and 6 or more gives 64, cut to 1 hour.
  const int doublings = std::min(failures, 6);
  return std::min<std::chrono::nanoseconds>(60s * (int64_t(1) << doublings), 1h);
}

Updater::Updater(common::Runtime& runtime) : runtime_(runtime), actor_(runtime) {}

Updater::~Updater() { Close(); }

void Updater::Initialize() {
  {
    std::lock_guard lock(mutex_);
    state_.Enabled = true;
    state_.Current = Current;
    if (!state_.Current.empty() && state_.Current[0] == 'v') state_.Current.erase(0, 1);
    interval_ = Interval;
  }
  // Created before the tasks are spawned, since the loop's checks use it. The timeout fits the
  // long download; Fetch sets a shorter one on its own requests.
  client_ = std::make_unique<httpclient::Client>();
  client_->Timeout = kDownloadTimeout;
  actor_.Spawn([this]() -> common::Task<void> { co_await Loop(); });
  actor_.Spawn([this]() -> common::Task<void> { co_await RemoveOldLater(); });
}

void Updater::Close() {
  // closing_ is set first, so that callers waiting in Check wake up and an operation that
  // actor_.Close cancels finds Closing() true. The threads are waited for last, because cancelling
  // a task does not stop the hashing thread it started.
  events_.Update([this] { closing_ = true; });
  actor_.Close();
  threads_.WaitBlocking();
}

void Updater::SetInterval(std::chrono::nanoseconds interval) {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    changed = interval != interval_;
    interval_ = interval;
  }
  // An unchanged interval wakes nobody. ReloadConf comes through here with each configuration, and
  // restarting the wait every time could keep putting the next check off.
  if (changed) wakes_.Update([this] { wake_pending_ = true; });
}

selfupdate::State Updater::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void Updater::Say(std::string_view line) const {
  if (Log) Log(line);
}

common::Task<void> Updater::WaitWake() {
  // The flag keeps a wake that arrives while the loop is busy with a check, and several such wakes
  // become one.
  co_await wakes_.WaitUntil([this] { return wake_pending_; });
  wakes_.Update([this] { wake_pending_ = false; });
}

common::Task<void> Updater::Loop() {
  using namespace asio::experimental::awaitable_operators;
  std::chrono::nanoseconds backoff = kFirstCheck;
  int failures = 0;
  common::Timer timer(co_await asio::this_coro::executor, clock());
  while (true) {
    std::chrono::nanoseconds interval{0};
    {
      std::lock_guard lock(mutex_);
      interval = interval_;
    }
    // With no interval the loop sleeps here until SetInterval wakes it, then reads the new value.
    if (interval <= 0s) {
      co_await WaitWake();
      continue;
    }
    // With an interval of 10 minutes the waits are 10 seconds at first, 10 minutes after a
    // success, and 1, 2, 4, 8 and then 10 minutes over failures in a row.
    timer.Reset(std::min(interval, backoff));
    // Index 0 means the wake came first: the interval is read again and no check is made.
    if ((co_await (WaitWake() || timer.Wait())).index() == 0) continue;
    if (co_await Check()) {
      failures = 0;
      backoff = interval;
    } else {
      // Uses the count before this failure, so the first one waits Backoff(0), which is 1 minute.
      backoff = Backoff(failures);
      ++failures;
    }
  }
}

common::Task<void> Updater::RemoveOldLater() {
  common::Timer timer(co_await asio::this_coro::executor, clock());
  timer.Reset(kRemoveOldAfter);
  co_await timer.Wait();
  RemoveOld(Exe);
}

common::Task<common::Status> Updater::Check() {
  {
    std::lock_guard lock(mutex_);
    // Tested and set under one lock, so two callers cannot both pass. Finish clears the flag.
    if (busy_) co_return common::Fail("a check is already running");
    busy_ = true;
    state_.Checking = true;
  }
  // The check runs as a task of the updater, which its end cancels; the
  // caller waits for its outcome, or for the end.
  auto job = std::make_shared<CheckJob>();
  actor_.Spawn([this, job]() -> common::Task<void> {
    // This value stands when cancellation throws out of CheckProper.
    common::Status result = common::Fail(kCanceled);
    try {
      result = co_await CheckProper();
    } catch (const boost::system::system_error&) {
      // Cancelled by the updater's end.
    }
    // An operation that the end cancelled fails with its own words.
    if (!result && Closing()) result = common::Fail(kCanceled);
    Complete(*job, std::move(result));
  });
  // Wakes for a finished check, or for the updater's end while the outcome is unclaimed, so the
  // caller does not depend on a cancelled task getting as far as Complete.
  auto ended = [this, job] { return job->done || (closing_ && !job->claimed); };
  co_await events_.WaitUntil(std::move(ended));
  Complete(*job, common::Fail(kCanceled));  // the updater ended first; else nothing
  auto done = [job] { return job->done; };
  // The task may have claimed the outcome and still be inside Finish, so done is awaited before
  // result is read.
  co_await events_.WaitUntil(std::move(done));
  co_return job->result;
}

bool Updater::Closing() {
  bool closing = false;
  // Update serves here to read closing_ under the list's lock.
  events_.Update([&] { closing = closing_; });
  return closing;
}

void Updater::Complete(CheckJob& job, common::Status result) {
  bool mine = false;
  // The first claim wins and the other call returns without effect. Claiming and publishing are
  // separate steps so that Finish, which takes mutex_ and may log, runs outside the lock of
  // events_. Since done is set last, a caller that sees it finds busy_ already cleared.
  events_.Update([&] {
    mine = !job.claimed;
    job.claimed = true;
  });
  if (!mine) return;
  // The state is final before the caller sees the outcome.
  Finish(result);
  events_.Update([&] {
    job.result = std::move(result);
    job.done = true;
  });
}

void Updater::Finish(const common::Status& result) {
  const std::string error = result ? std::string() : std::string(result.error().Message());
  std::string previous;
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    state_.Checking = false;
    state_.Downloading = false;
    state_.Size = 0;
    state_.Received = 0;
    state_.LastCheck = common::LocalTime::In(wall().WallNow());
    // The last error is kept for comparison: a different text is logged again, and the first
    // success after a failure gets a line of its own.
    previous = state_.Error;
    state_.Error = error;
  }
  if (!result && error != previous) {
    Say(common::Sprintf("update check failed (retrying later, the app works normally): %s", error));
  } else if (result && !previous.empty()) {
    Say("update check works again");
  }
}

common::Task<common::Result<std::string>> Updater::Fetch(const std::string& name, size_t limit) {
  auto req = httpclient::NewRequest("GET", URL + name, "");
  if (!req) co_return common::Fail(req.error());
  req->Header.emplace_back("Cache-Control", "no-cache");
  req->Timeout = kFetchTimeout;
  auto resp = co_await client_->Do(std::move(*req), limit);
  if (!resp) co_return common::Fail(resp.error());
  if (resp->StatusCode != 200) co_return common::Fail(common::Sprintf("%s: %s", name, resp->Status));
  co_return std::string(resp->Body.begin(), resp->Body.end());
}

common::Task<common::Status> Updater::CheckProper() {
  auto manifest = co_await Fetch("latest.json", kMaxManifest);
  if (!manifest) co_return common::Fail(manifest.error());
  auto signature = co_await Fetch("latest.json.sig", kMaxSignature);
  if (!signature) co_return common::Fail(signature.error());
  auto m = Verify(common::AsBytes(*manifest), common::AsBytes(*signature), PublicKey);
  if (!m) co_return common::Fail(m.error());

  const std::string next = Exe + std::string(kNewSuffix);
  bool same_ready = false;
  {
    std::lock_guard lock(mutex_);
    state_.Latest = m->Version;
    state_.Notes = m->Notes;
    state_.Date = m->Date;
    // Holds when this process has already accepted a file with that hash, so a repeated check
    // neither hashes nor downloads it again.
    same_ready = ready_ && state_.Ready && ready_->SHA256 == m->SHA256;
  }
  // Also taken when the folder goes back to the running version: an earlier download is then
  // withdrawn and its file removed. The result of the removal is ignored, since often there is no
  // such file.
  if (!Newer(m->Version, Current)) {
    {
      std::lock_guard lock(mutex_);
      ready_.reset();
      state_.Ready = false;
    }
    std::error_code ec;
    fs::remove(next, ec);
    co_return common::Ok();
  }
  if (same_ready) co_return common::Ok();

  // The file may come from an earlier run of the program, when ready_ is still empty. A matching
  // hash saves the download.
  auto hash_next = [next] { return FileSHA256(next); };
  const auto have = co_await OnThread<std::optional<std::string>>(threads_, std::move(hash_next));
  if (have && *have == m->SHA256) {
    std::lock_guard lock(mutex_);
    ready_ = *m;
    state_.Ready = true;
    co_return common::Ok();
  }

  {
    std::lock_guard lock(mutex_);
    state_.Downloading = true;
    state_.Size = m->Size;
    state_.Received = 0;
  }
  Say(common::Sprintf("downloading VELM Live %s", m->Version));
  if (auto downloaded = co_await Download(*m); !downloaded) co_return downloaded;
  {
    std::lock_guard lock(mutex_);
    ready_ = *m;
    state_.Ready = true;
  }
  Say(common::Sprintf("VELM Live %s is ready: restart to update", m->Version));
  co_return common::Ok();
}

common::Task<common::Status> Updater::Download(const Manifest& m) {
  auto req = httpclient::NewRequest("GET", URL + m.File, "");
  if (!req) co_return common::Fail(req.error());
  PartFile part(Exe + std::string(kPartSuffix));
  // The sink holds part by reference; part lives in this coroutine's frame, which stays in place
  // while the request is awaited.
  req->BodySink = [this, &part](common::ByteView data) -> common::Status {
    COMMON_RETURN_IF_ERROR(part.Write(data));
    std::lock_guard lock(mutex_);
    state_.Received += static_cast<int64_t>(data.size());
    return common::Ok();
  };
  // One byte more than announced tells a file that is too long.
  auto resp = co_await client_->Do(std::move(*req), static_cast<size_t>(m.Size) + 1);
  if (!resp) co_return common::Fail(resp.error());
  if (resp->StatusCode != 200) co_return common::Fail(common::Sprintf("%s: %s", m.File, resp->Status));
  // Closing comes before the checks and the rename, so that buffered bytes have reached the file.
  // An empty body passes here and then fails the size check, as Verify requires at least 1 byte.
  if (auto closed = part.CloseFile(); !closed) co_return closed;
  if (part.Size() != m.Size) co_return common::Fail("the download has a wrong size");
  if (part.SHA256() != m.SHA256) co_return common::Fail("the download is damaged (wrong SHA-256)");

  const std::string next = Exe + std::string(kNewSuffix);
  std::error_code ec;
  fs::remove(next, ec);
  // rename sets ec anew, so the result of the removal above does not count. If the rename fails,
  // Keep is not reached and part deletes its file.
  fs::rename(Exe + std::string(kPartSuffix), next, ec);
  if (ec) co_return common::Fail(common::Sprintf("rename %s: %s", next, ec.message()));
  part.Keep();
  // The program's own permissions, so that the new file can run.
  const auto perms = fs::status(Exe, ec).permissions();
  // Failing to read or copy the permissions does not fail the download.
  if (!ec) fs::permissions(next, perms, ec);
  co_return common::Ok();
}

common::Task<common::Status> Updater::Install() {
  Manifest m;
  {
    std::lock_guard lock(mutex_);
    // A running check may replace or remove the waiting file, so Install refuses while busy_ is
    // set.
    if (!ready_ || !state_.Ready || busy_) co_return common::Fail(ErrNotReady);
    m = *ready_;
  }
  // Works on copies of the path and the hash, as it runs on another thread without the lock.
  auto swap = [exe = Exe, sha = m.SHA256] { return Swap(exe, sha); };
  auto swapped = co_await OnThread<common::Status>(threads_, std::move(swap));
  if (!swapped) co_return swapped;
  Say(common::Sprintf("installing VELM Live %s: restarting", m.Version));
  if (Restart) Restart();
  co_return common::Ok();
}

}  // namespace velm::selfupdate
