// Slate pictures: shown, replaced and put back to the standard slate.
#include "internal/dashboard/slate_images.hpp"

#include <filesystem>
#include <fstream>
#include <span>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/image_header.hpp"
#include "internal/dashboard/ndi_pages.hpp"
#include "internal/protocols/httpp/serve_content.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

namespace fs = std::filesystem;

std::string slateQuery(const httpp::Request& r, std::string_view key) {
  auto q = common::ParseQuery(r.URL.RawQuery);
  if (!q) return {};
  return common::QueryValue(*q, key).value_or("");
}

// Writes the picture at `target` through a temporary file of its own (two
// uploads for one path never share one) and a rename.
common::Status storeSlateImage(const std::string& target, std::string_view bytes) {
  const fs::path dir = fs::path(target).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Fail(common::Sprintf("mkdir %s: %s", dir.string(), ec.message()));
  fs::permissions(dir,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  const std::string temp = target + "." + common::RandomHex(6) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (out) out.close();
    if (!out) {
      fs::remove(temp, ec);
      return common::Fail(common::Sprintf("open %s: unable to write the file", temp));
    }
  }
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(temp, rm);
    return common::Fail(common::Sprintf("rename %s %s: %s", temp, target, ec.message()));
  }
  return common::Ok();
}

}  // namespace

common::Result<slateUpload> checkSlateImage(std::string_view body) {
  if (body.size() > kMaxSlateImage) return common::Fail("the image is too big (10 MB at most)");
  auto h = readImageHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!h || h->Kind == imageKind::WebP) return common::Fail("the image must be a PNG or JPEG file");
  if (h->Width < kMinSlateSide || h->Height < kMinSlateSide || h->Width > kMaxSlateSide || h->Height > kMaxSlateSide) {
    return common::Fail("the image must be between 16x16 and 8192x8192 pixels");
  }
  return slateUpload{h->Kind == imageKind::JPEG ? ".jpg" : ".png", h->Width, h->Height};
}

common::Task<void> Dashboard::onStreamPathsSlateGet(Context& ctx) {
  const std::string name = slateQuery(ctx.Req, "name");
  const auto c = Parent->APIConfigSnapshot();
  std::string file;
  if (isConfiguredPath(c.get(), name)) file = c->Paths.at(name).NDISlate;
  if (file.empty()) {
    co_await writeError(ctx, 404, common::Error("no slate image"));
    co_return;
  }
  ctx.Writer.Header().Set("Cache-Control", "no-cache");
  if (auto st = co_await httpp::ServeFile(ctx.Writer, ctx.Req, file); !st) {
    ctx.Writer.Header().Del("Cache-Control");
    co_await writeError(ctx, 404, common::Error("no slate image"));
  }
}

common::Task<void> Dashboard::onStreamPathsSlate(Context& ctx) {
  const std::string name = slateQuery(ctx.Req, "name");
  const auto c = Parent->APIConfigSnapshot();
  if (!isConfiguredPath(c.get(), name)) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }

  if (!slateQuery(ctx.Req, "remove").empty()) {
    // Back to the standard slate; the image file stays.
    nlohmann::json live = nlohmann::json::object();
    nlohmann::json file = nlohmann::json::object();
    live["ndiSlate"] = "";
    file["ndiSlate"] = nullptr;
    if (auto st = co_await setPathFieldsCtx(name, std::move(live), std::move(file)); !st) {
      co_await writeError(ctx, 400, st.error());
      co_return;
    }
    Log(logger::Level::Info, "path '%s': standard slate (by %s)", name, ctx.Req.RemoteAddr);
    if (auto st = co_await refreshSlateVideo(name); !st) {
      co_await writeError(ctx, 500, st.error());
      co_return;
    }
    co_await writeOK(ctx);
    co_return;
  }

  // At most one byte more than the largest picture is read: enough to
  // tell that a body is too big.
  std::string body;
  std::vector<uint8_t> chunk(64 * 1024);
  while (body.size() <= kMaxSlateImage) {
    const size_t want = std::min(chunk.size(), kMaxSlateImage + 1 - body.size());
    auto n = co_await ctx.Req.Body->Read(std::span<uint8_t>(chunk.data(), want));
    if (!n) {
      co_await writeError(ctx, 400, n.error());
      co_return;
    }
    if (*n == 0) break;
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  auto up = checkSlateImage(body);
  if (!up) {
    co_await writeError(ctx, 400, up.error());
    co_return;
  }
  const std::string target = slateFile(name, up->ext);
  const std::string other = slateFile(name, up->ext == ".png" ? ".jpg" : ".png");
  {
    // One change of a path's slate at a time: two uploads in other formats
    // could otherwise each delete the other's file, leaving none.
    co_await slateLock(name);
    struct Unlock {
      Dashboard* d;
      std::string name;
      ~Unlock() { d->slateUnlock(name); }
    } unlock{this, name};
    auto stored = co_await common::OffPool([&]() -> common::Status {
      if (auto st = storeSlateImage(target, body); !st) return st;
      std::error_code ec;
      fs::remove(other, ec);
      return common::Ok();
    });
    if (!stored) {
      co_await writeError(ctx, 500, stored.error());
      co_return;
    }
    nlohmann::json values = nlohmann::json::object();
    values["ndiSlate"] = target;
    if (auto st = co_await setPathFieldsCtx(name, values, values); !st) {
      co_await writeError(ctx, 400, st.error());
      co_return;
    }
  }
  Log(logger::Level::Info, "path '%s': new slate image %dx%d (by %s)", name, up->width, up->height, ctx.Req.RemoteAddr);
  if (auto st = co_await refreshSlateVideo(name); !st) {
    co_await writeError(ctx, 500, common::Errorf("the image was saved, but %w", st.error()));
    co_return;
  }
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
