// The upload of a media file: a multipart form streamed into the media
// folder under "<name>.upload", renamed to the name once complete.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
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

// The bytes gathered before one write to the disk.
constexpr size_t kUploadBatch = 4 << 20;
// What a form may carry besides its file: a body declared longer than the
// largest file by more than this holds a file that is too big.
constexpr uint64_t kFormOverhead = 1 << 20;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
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

  std::vector<uint8_t> batch(kUploadBatch);
  size_t held = 0;
  uint64_t total = 0;
  auto flush = [&]() -> common::Task<common::Status> {
    if (held == 0) co_return common::Ok();
    // errno is the writing thread's: taken there.
    const int err =
        co_await common::OffPool([&] { return std::fwrite(batch.data(), 1, held, out.get()) == held ? 0 : errno; });
    held = 0;
    if (err != 0) co_return common::Fail(common::Sprintf("write %s: %s", temp, platform::ErrnoText(err)));
    co_return common::Ok();
  };
  while (true) {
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
