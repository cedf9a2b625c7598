/*
 * Checks a downloaded program by its hash and exchanges program files by renaming them. The
 * functions share no state but the file names beside one path: Swap leaves the ".old" file that
 * Rollback needs, and RemoveOld gives up that way back. Nothing here locks, so the order of calls
 * is up to the callers.
 */
#include "internal/selfupdate/swap.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/format.hpp"

namespace velm::selfupdate {

namespace fs = std::filesystem;

namespace {

std::string Named(const std::string& exe, std::string_view suffix) { return exe + std::string(suffix); }

common::Error SystemError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return common::Error(common::Sprintf("%s %s: %s", op, path, ec.message()));
}

}  // namespace

std::optional<std::string> FileSHA256(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<uint8_t> buf(256 * 1024);
  while (true) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read means the end or an error, and ferror tells which, so a partly read file yields
    // no hash. A file of exactly 512 KiB takes a third read that returns 0 bytes.
    if (n < buf.size()) {
      if (std::ferror(f.get())) return std::nullopt;
      break;
    }
  }
  uint8_t digest[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return common::HexEncode(common::ByteView(digest, len));
}

common::Status Swap(const std::string& exe, std::string_view sha256) {
  const std::string next = Named(exe, kNewSuffix);
  const std::string old = Named(exe, kOldSuffix);
  // Hashed before the first rename, so a bad download leaves the files as they are.
  const auto hash = FileSHA256(next);
  if (!hash || *hash != sha256) return common::Fail("the downloaded update is missing or damaged: check again");

  std::error_code ec;
  fs::remove(old, ec);
  if (fs::exists(old, ec)) {
    // A file in use cannot be deleted everywhere: move it out of the way.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(common::SystemClock().WallNow().time_since_epoch());
    fs::rename(old, common::Sprintf("%s%s-%d", exe, kOldSuffix, ns.count()), ec);
  }
  // Sets ec anew, so trouble in clearing the old file above does not by itself fail the swap.
  fs::rename(exe, old, ec);
  if (ec)
    return common::Fail(common::Sprintf("unable to replace the program: %s", SystemError("rename", exe, ec).Message()));
  fs::rename(next, exe, ec);
  if (ec) {
    const std::string err(SystemError("rename", next, ec).Message());
    std::error_code back;
    fs::rename(old, exe, back);
    return common::Fail(common::Sprintf("unable to replace the program: %s", err));
  }
  return common::Ok();
}

common::Status Rollback(const std::string& exe) {
  const std::string old = Named(exe, kOldSuffix);
  const std::string bad = Named(exe, kBadSuffix);
  std::error_code ec;
  if (!fs::exists(old, ec)) {
    // A file that is merely absent sets no error code, and the message would then name no reason.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return common::Fail(SystemError("stat", old, ec));
  }
  fs::remove(bad, ec);
  fs::rename(exe, bad, ec);
  if (ec) return common::Fail(SystemError("rename", exe, ec));
  fs::rename(old, exe, ec);
  if (ec) return common::Fail(SystemError("rename", old, ec));
  return common::Ok();
}

void RemoveOld(const std::string& exe) {
  std::error_code ec;
  const std::string old = Named(exe, kOldSuffix);
  fs::remove(old, ec);
  const fs::path exe_path(exe);
  // The dash keeps other names out: for "velmlive" this matches "velmlive.old-17" but not
  // "velmlive.old.txt".
  const std::string prefix = exe_path.filename().string() + std::string(kOldSuffix) + "-";
  fs::path dir = exe_path.parent_path();
  // A bare file name has an empty parent path, which cannot be opened as a folder.
  if (dir.empty()) dir = ".";
  // The increment sets ec anew before the condition reads it, so one file that cannot be deleted
  // does not end the loop.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) == 0) fs::remove(it->path(), ec);
  }
}

}  // namespace velm::selfupdate
