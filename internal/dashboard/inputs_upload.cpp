// The upload of a media file: a multipart form streamed into the media
// folder under "<name>.upload", renamed to the name once complete.
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/inputs.hpp"
#include "internal/dashboard/multipart.hpp"
#include "platform/errno_text.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

namespace fs = std::filesystem;

// The bytes gathered before one write to the disk (two such batches).
constexpr size_t kUploadBatch = 4 << 20;
// What a form may carry besides its file: a body declared longer than the
// largest file by more than this holds a file that is too big.
constexpr uint64_t kFormOverhead = 1 << 20;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One batch at a time written to the file on a thread of its own, so that
// the next batch is read meanwhile. The thread is joined before the writer
// goes, also when the upload ends early, so the batch outlives its write.
class batchWrite {
 public:
  explicit batchWrite(std::FILE* f) : file_(f) {}
  batchWrite(const batchWrite&) = delete;
  batchWrite& operator=(const batchWrite&) = delete;
  ~batchWrite() {
    if (thread_.joinable()) thread_.join();
  }

  // Starts writing (after Wait, if a write was started before).
  void Start(const uint8_t* data, size_t n) {
    thread_ = std::thread([f = file_, data, n, done = done_] {
      // errno is the writing thread's: taken there.
      (void)done->TrySend(std::fwrite(data, 1, n, f) == n ? 0 : errno);
    });
  }
  // The end of the write started last (none: 0): 0 or its errno.
  common::Task<int> Wait() {
    if (!thread_.joinable()) co_return 0;
    const auto err = co_await done_->Receive();
    thread_.join();
    co_return err.value_or(EIO);
  }

 private:
  std::FILE* file_;
  std::shared_ptr<common::Channel<int>> done_ = std::make_shared<common::Channel<int>>(1);
  std::thread thread_;
};

}  // namespace

common::Task<void> Dashboard::mediaLock(std::string name) {
  // Called under the list's lock: the name is taken once it is free.
  std::function<bool()> take = [this, name] { return mediaBusy_.insert(name).second; };
  co_await mediaUploads_.WaitUntil(std::move(take));
}

void Dashboard::mediaUnlock(const std::string& name) {
  mediaUploads_.Update([this, &name] { mediaBusy_.erase(name); });
}

common::Task<void> Dashboard::onInputMediaUpload(Context& ctx) {
  // A long upload must not be cut by the request's read deadline; a client
  // that stops sending still is, once a read brings nothing for the read
  // time-out.
  ctx.Req.Body->SetReadTimeout(ReadTimeout);

  auto boundary = multipartBoundary(ctx.Req.Header.Get("Content-Type"));
  if (!boundary) {
    co_await writeError(ctx, 400, boundary.error());
    co_return;
  }
  multipartReader form(*ctx.Req.Body, *boundary);
  std::optional<multipartPart> part;
  while (true) {
    auto next = co_await form.NextPart();
    if (!next) {
      co_await writeError(ctx, 400, next.error());
      co_return;
    }
    if (!*next) break;
    if ((*next)->name == "file" && (*next)->filename) {
      part = std::move(*next);
      break;
    }
  }
  if (!part) {
    co_await writeError(ctx, 400, common::Error("the form has no file"));
    co_return;
  }
  if (ctx.Req.ContentLength > 0 && static_cast<uint64_t>(ctx.Req.ContentLength) > kMaxMediaFile + kFormOverhead) {
    co_await writeError(ctx, 400, common::Error("the file is too big"));
    co_return;
  }
  auto name = cleanMediaName(*part->filename);
  if (!name) {
    co_await writeError(ctx, 400, name.error());
    co_return;
  }
  const std::string dir = mediaDir();
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      co_await writeError(ctx, 500, common::Error(common::Sprintf("mkdir %s: %s", dir, ec.message())));
      co_return;
    }
  }

  // One upload of a name at a time: the last one to finish is the file.
  co_await mediaLock(*name);
  struct unlock {
    Dashboard* d;
    std::string name;
    ~unlock() { d->mediaUnlock(name); }
  } unlocked{this, *name};

  const std::string target = (fs::path(dir) / *name).string();
  const std::string temp = target + ".upload";
  std::unique_ptr<std::FILE, fileCloser> out(std::fopen(temp.c_str(), "wb"));
  if (!out) {
    co_await writeError(ctx, 500, common::Error(common::Sprintf("open %s: %s", temp, platform::ErrnoText(errno))));
    co_return;
  }
  // Whatever ends the copy early, the partial file goes.
  struct removeTemp {
    const std::string* path;
    bool keep = false;
    ~removeTemp() {
      if (keep) return;
      std::error_code ec;
      fs::remove(*path, ec);
    }
  } cleanup{&temp};

  // Two batches: one is written on a thread of its own while the next is
  // read from the connection, so that the disk and the network overlap.
  std::array<std::vector<uint8_t>, 2> batches{std::vector<uint8_t>(kUploadBatch), std::vector<uint8_t>(kUploadBatch)};
  batchWrite writing(out.get());
  size_t filling = 0;  // the batch being read into
  size_t held = 0;
  uint64_t total = 0;
  auto finish = [&]() -> common::Task<common::Status> {
    if (const int err = co_await writing.Wait(); err != 0) {
      co_return common::Fail(common::Sprintf("write %s: %s", temp, platform::ErrnoText(err)));
    }
    co_return common::Ok();
  };
  auto flush = [&]() -> common::Task<common::Status> {
    if (held == 0) co_return common::Ok();
    if (auto st = co_await finish(); !st) co_return st;
    writing.Start(batches[filling].data(), held);
    filling ^= 1;
    held = 0;
    co_return common::Ok();
  };
  while (true) {
    auto& batch = batches[filling];
    auto n = co_await form.Read(std::span<uint8_t>(batch.data() + held, batch.size() - held));
    if (!n) {
      co_await writeError(ctx, 500, n.error());
      co_return;
    }
    if (*n == 0) break;
    held += *n;
    total += *n;
    if (total > kMaxMediaFile) {
      co_await writeError(ctx, 400, common::Error("the file is too big"));
      co_return;
    }
    if (held == batch.size()) {
      if (auto st = co_await flush(); !st) {
        co_await writeError(ctx, 500, st.error());
        co_return;
      }
    }
  }
  common::Status st = co_await flush();
  if (st) st = co_await finish();
  if (st) {
    const int err = co_await common::OffPool([&] { return std::fclose(out.release()) == 0 ? 0 : errno; });
    if (err != 0) st = common::Fail(common::Sprintf("close %s: %s", temp, platform::ErrnoText(err)));
  }
  if (st) {
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) st = common::Fail(common::Sprintf("rename %s %s: %s", temp, target, ec.message()));
  }
  if (!st) {
    co_await writeError(ctx, 500, st.error());
    co_return;
  }
  cleanup.keep = true;
  Log(logger::Level::Info, "media file '%s' added (%d bytes, by %s)", *name, total, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("media file \"%s\" added", *name));
  defs::JSON answer = defs::JSON::object();
  answer["name"] = *name;
  co_await writeJSON(ctx, 200, answer);
}

}  // namespace velm::dashboard
