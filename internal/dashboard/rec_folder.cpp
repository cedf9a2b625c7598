// The recordings folder: the folder in use with its free space and the
// local drives, and the move of future recordings to another folder.
#include "internal/dashboard/rec_folder.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/pathsfile.hpp"
#include "platform/disk.hpp"
#include "platform/errno_text.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;
namespace fs = std::filesystem;

namespace {

// The biggest configuration file read for its record path.
constexpr size_t kMaxConfText = 64 << 20;
constexpr std::string_view kDefaultPattern = "./recordings/%path";
constexpr std::string_view kWriteTestName = ".norix-write-test";
constexpr std::string_view kWriteTestData = "VELM Live";

// The lexical clean of a path: no repeated separators, "." or ".."
// elements, and no trailing separator but the root's.
std::string cleanFolderPath(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

std::string folderErrorText(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category()
             ? platform::ErrnoText(ec.value())
             : ec.message();
}

// The folder with its missing parents; "mkdir %s: %s" at the first that
// cannot be made.
common::Status makeRecFolders(const std::string& folder) {
  fs::path at;
  for (const auto& element : fs::path(folder)) {
    at /= element;
    std::error_code ec;
    if (fs::is_directory(at, ec)) continue;
    if (fs::exists(at, ec)) {
      return common::Fail(common::Sprintf("mkdir %s: %s", at.string(), platform::ErrnoText(ENOTDIR)));
    }
    if (!fs::create_directory(at, ec) && ec) {
      return common::Fail(common::Sprintf("mkdir %s: %s", at.string(), folderErrorText(ec)));
    }
    fs::permissions(at, fs::perms(0755), ec);  // as asked, whatever the umask
  }
  return common::Ok();
}

std::string unquoteRecordPath(std::string_view v) {
  if (v.size() < 2 || v.front() != v.back() || (v.front() != '"' && v.front() != '\'')) return std::string(v);
  const std::string_view inner = v.substr(1, v.size() - 2);
  if (v.front() == '"') {
    auto decoded = nlohmann::json::parse(v, nullptr, false);
    if (decoded.is_string()) return decoded.get<std::string>();
  }
  return std::string(inner);
}

}  // namespace

std::string folderOf(std::string_view pattern) {
  std::string prefix(pattern.substr(0, pattern.find('%')));
  if (prefix.empty()) prefix = ".";
  fs::path dir = fs::path(prefix + "x").parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return prefix;
  return cleanFolderPath(abs);
}

std::string recordPathInText(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  std::string_view rest(t);
  bool inSection = false;
  while (!rest.empty() || inSection) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const bool last = nl == std::string_view::npos;
    rest = last ? std::string_view() : rest.substr(nl + 1);
    if (!inSection) {
      inSection = line.starts_with("pathDefaults:");
    } else {
      if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#') return {};
      const std::string_view trimmed = conf::unicode::TrimSpace(line);
      if (trimmed.starts_with("recordPath:")) {
        std::string_view value = conf::unicode::TrimSpace(trimmed.substr(std::string_view("recordPath:").size()));
        value = conf::unicode::TrimSpace(value.substr(0, value.find(" #")));
        return unquoteRecordPath(value);
      }
    }
    if (last) break;
  }
  return {};
}

std::string fileRecordPath(const std::string& file) {
  auto text = platform::ReadFile(file, kMaxConfText);
  return text ? recordPathInText(*text) : std::string();
}

common::Result<std::string> checkRecFolder(std::string_view folder) {
  const std::string_view f = conf::unicode::TrimSpace(folder);
  if (!fs::path(f).is_absolute()) {
    return common::Fail("give the full path of a folder, for instance D:\\VELM Live recordings or \\\\NAS\\recordings");
  }
  if (f.find('%') != std::string_view::npos) return common::Fail("the name of the folder can't contain %");
  return cleanFolderPath(fs::path(f));
}

bool foldersNest(const std::string& a, const std::string& b) {
  const auto inside = [](const fs::path& outer, const fs::path& inner) {
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
  };
  return inside(a, b) || inside(b, a);
}

common::Status prepareRecFolder(const std::string& folder) {
  if (auto st = makeRecFolders(folder); !st) {
    return common::Fail(common::Errorf("the folder %s can't be made or reached: %w", folder, st.error()));
  }
  const std::string test = (fs::path(folder) / kWriteTestName).string();
  if (auto st = platform::WriteFileMode(test, kWriteTestData, 0644); !st) {
    return common::Fail(common::Errorf("VELM Live can't write in %s: %w", folder, st.error()));
  }
  (void)platform::Remove(test);
  return common::Ok();
}

defs::JSON recDrive::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["path"] = Path;
  j["suggest"] = Suggest;
  j["free"] = Free;
  j["total"] = Total;
  return j;
}

common::Result<std::string> decodeRecFolderRequest(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  std::string folder;
  if (value->is_null()) return folder;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "recFolderRequest"));
  if (const auto it = value->find("folder"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, folder, "folder"); !st) return common::Fail(st.error());
  }
  return folder;
}

// ---- the dashboard's side ----

std::string Dashboard::defaultRecFolder() const {
  std::string pattern = ConfPath.empty() ? std::string() : fileRecordPath(ConfPath);
  if (pattern.empty()) pattern = kDefaultPattern;
  return folderOf(pattern);
}

std::vector<std::string> Dashboard::recBusyNames(const conf::Conf& c) {
  std::vector<std::string> names;
  for (const auto& p : configuredPaths(c)) {
    if (recBusy(c, p.Name)) names.push_back(p.Label.empty() ? p.Name : p.Label);
  }
  return names;
}

common::Task<void> Dashboard::onRecFolderGet(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  if (!c) {
    co_await writeError(ctx, 500, common::Error("the configuration is not loaded yet"));
    co_return;
  }
  // The disks' queries and the recorder mutex: off the pool.
  defs::JSON out = co_await common::OffPool([&] {
    const std::string folder = folderOf(c->PathDefaults.RecordPath);
    const auto space = platform::DiskSpace(folder).value_or(platform::DiskUsage{});
    defs::JSON drives = defs::JSON::array();
    for (const auto& root : platform::LocalDrives()) {
      const auto usage = platform::DiskSpace(root);
      if (!usage || usage->Total == 0) continue;
      const std::string suggest = (fs::path(root) / kRecFolderName).string();
      drives.push_back(recDrive{root, suggest, usage->Free, usage->Total}.MarshalJSON());
    }
    defs::JSON busy = defs::JSON::array();
    for (auto& name : recBusyNames(*c)) busy.push_back(std::move(name));
    defs::JSON j = defs::JSON::object();
    j["folder"] = folder;
    j["custom"] = !c->RecordFolder.empty();
    j["default"] = defaultRecFolder();
    j["free"] = space.Free;
    j["total"] = space.Total;
    j["drives"] = std::move(drives);
    j["busy"] = std::move(busy);
    return j;
  });
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onRecFolderSet(Context& ctx) {
  // 1.
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto asked = decodeRecFolderRequest(*body);
  if (!asked) {
    co_await writeError(ctx, 400, asked.error());
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  if (!c) {
    co_await writeError(ctx, 500, common::Error("the configuration is not loaded yet"));
    co_return;
  }
  const bool toDefault = conf::unicode::TrimSpace(*asked).empty();

  // 2.-10. The checks, the folder and its write test (blocking: off the
  // pool). A refusal is a status and its error.
  struct checked {
    int status = 200;
    common::Status refusal = common::Ok();
    std::string folder;
    std::string old;
    std::string fallback;
  };
  const checked ck = co_await common::OffPool([&]() -> checked {
    checked r;
    r.fallback = defaultRecFolder();
    if (const auto busy = recBusyNames(*c); !busy.empty()) {
      std::string names;
      for (const auto& n : busy) names += (names.empty() ? "" : ", ") + n;
      r.status = 409;
      r.refusal = common::Fail(common::Sprintf(
          "stop the recordings first (%s): the folder can't change while a file is being written", names));
      return r;
    }
    auto g = checkRecFolder(toDefault ? std::string_view(r.fallback) : std::string_view(*asked));
    if (!g) {
      r.status = 400;
      r.refusal = common::Fail(g.error());
      return r;
    }
    r.folder = std::move(*g);
    if (auto [meta, ok] = recMetaViewOK(); ok && meta.Copy.Enabled && !meta.Copy.Folder.empty()) {
      if (foldersNest(r.folder, cleanFolderPath(fs::path(meta.Copy.Folder)))) {
        r.status = 400;
        r.refusal = common::Fail(common::Sprintf(
            "the second copy goes to %s: the recordings must be in another folder (Record settings > Second copy)",
            meta.Copy.Folder));
        return r;
      }
    }
    if (auto st = prepareRecFolder(r.folder); !st) {
      r.status = 400;
      r.refusal = std::move(st);
      return r;
    }
    r.old = folderOf(c->PathDefaults.RecordPath);
    return r;
  });
  if (ck.status != 200) {
    co_await writeError(ctx, ck.status, ck.refusal.error());
    co_return;
  }

  // 11.-12. Live, and then the file: the default folder is written as "",
  // so that the file keeps following its own record path.
  std::map<std::string, std::string> live{{"recordFolder", conf::jsonwrapper::Dump(nlohmann::json(ck.folder))}};
  const std::string saved = toDefault || ck.folder == ck.fallback ? std::string() : ck.folder;
  auto unsaved = std::make_shared<std::atomic<bool>>(false);
  auto save = fileStep("the folder was changed, but could not be saved to", [saved, unsaved](const std::string& file) {
    auto st = saveToFile(file, {{"recordFolder", conf::jsonwrapper::Dump(nlohmann::json(saved))}});
    if (!st) *unsaved = true;
    return st;
  });
  if (auto st = co_await applyAndSave(std::move(live), std::move(save)); !st) {
    co_await writeError(ctx, *unsaved ? 500 : 400, st.error());
    co_return;
  }
  // 13.-14.
  Log(logger::Level::Info, "folder of the recordings changed from %s to %s by %s", ck.old, ck.folder,
      ctx.Req.RemoteAddr);
  if (ck.old != ck.folder) {
    events_.Add(logger::Level::Info,
                common::Sprintf("recordings now go to %s (the files made before stay in %s)", ck.folder, ck.old));
  }
  defs::JSON out = defs::JSON::object();
  out["status"] = "ok";
  out["folder"] = ck.folder;
  out["old"] = ck.old;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
