// Single recorded files: resolving references, serving and deleting them.
#include "internal/dashboard/rec_files.hpp"

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/login.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/protocols/httpp/serve_content.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"
#include "platform/positioned_file.hpp"
#include "platform/reveal.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

bool nothingThere(const common::Error& err) {
  return err.Is(recordstore::ErrNoSegmentsFound) || err.Is(recordstore::ErrFolderMissing) ||
         err.Is(platform::ErrNotExist);
}

namespace {

std::string query(const httpp::Context& ctx, std::string_view key) {
  auto q = common::ParseQuery(ctx.Req.URL.RawQuery);
  if (!q) return "";
  return common::QueryValue(*q, key).value_or("");
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += common::Sprintf("\\x%02x", static_cast<int>(c));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string recordingDownloadName(std::string_view path, const recTime& start, std::string_view file) {
  std::string name(path);
  name += '_';
  const auto f = start.Fields();
  name += common::Sprintf("%04d-%02d-%02d_%02d-%02d-%02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
  const size_t slash = file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) name += base.substr(dot);
  const size_t last = name.rfind('/');
  return last == std::string::npos ? name : name.substr(last + 1);
}

recordingFileRef Dashboard::recordingFile(const std::string& path, const recTime& start) {
  recordingFileRef out;
  auto c = Parent->APIConfigSnapshot();
  const conf::Path* pc = nullptr;
  if (c) {
    for (const auto& p : configuredPaths(*c)) {
      if (p.Name != path) continue;
      if (const auto it = c->Paths.find(path); it != c->Paths.end()) pc = &it->second;
    }
  }
  if (pc == nullptr) {
    out.status = 404;
    out.err = common::Error(common::Sprintf("path '%s' not found", path));
    return out;
  }
  auto files = recordstore::FindSegments(*pc, path, std::nullopt, std::nullopt);
  if (!files) {
    out.status = nothingThere(files.error()) ? 404 : 500;
    out.err = out.status == 404 ? common::Error("recording not found") : files.error();
    return out;
  }
  for (size_t i = 0; i < files->size(); ++i) {
    if ((*files)[i].Start.Time != start.Time) continue;
    out.file = (*files)[i].Fpath;
    out.live = i + 1 == files->size() && pc->Record;
    return out;
  }
  out.status = 404;
  out.err = common::Error("recording not found");
  return out;
}

common::Task<std::optional<std::pair<std::string, recTime>>> Dashboard::bindRecordingRef(Context& ctx) {
  using Ref = std::optional<std::pair<std::string, recTime>>;
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return Ref();
  }
  auto value = conf::jsonwrapper::Parse(*body);
  if (!value) {
    co_await writeError(ctx, 400, value.error());
    co_return Ref();
  }
  std::string path;
  std::string start;
  if (value->is_object()) {
    for (auto [key, dst] : {std::pair{"path", &path}, std::pair{"start", &start}}) {
      const auto it = value->find(key);
      if (it == value->end() || it->is_null()) continue;
      if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, *dst, key); !st) {
        co_await writeError(ctx, 400, st.error());
        co_return Ref();
      }
    }
  } else if (!value->is_null()) {
    co_await writeError(ctx, 400, conf::jsonwrapper::detail::TypeError(*value, "", "recordingRef"));
    co_return Ref();
  }
  auto t = common::ParseRFC3339(start);
  if (!t) {
    co_await writeError(ctx, 400, common::Error("invalid start"));
    co_return Ref();
  }
  co_return Ref(std::pair{std::move(path), *t});
}

common::Task<void> Dashboard::onRecordingFile(Context& ctx) {
  auto start = common::ParseRFC3339(query(ctx, "start"));
  if (!start) {
    co_await writeError(ctx, 400, common::Error("invalid start"));
    co_return;
  }
  const std::string path = query(ctx, "path");
  auto ref = co_await common::OffPool([&] { return recordingFile(path, *start); });
  if (ref.status != 0) {
    co_await writeError(ctx, ref.status, *ref.err);
    co_return;
  }
  auto& h = ctx.Writer.Header();
  if (!query(ctx, "download").empty()) {
    h.Set("Content-Disposition", "attachment; filename=" + quoteText(recordingDownloadName(path, *start, ref.file)));
  }
  if (ref.file.ends_with(".mp4")) h.Set("Content-Type", "video/mp4");
  auto st = co_await httpp::ServeFile(ctx.Writer, ctx.Req, ref.file);
  if (!st) {
    h.Del("Content-Disposition");
    h.Del("Content-Type");
    co_await writeError(ctx, nothingThere(st.error()) ? 404 : 500,
                        nothingThere(st.error()) ? common::Error("recording not found") : st.error());
  }
}

common::Task<void> Dashboard::onRecordingDelete(Context& ctx) {
  auto req = co_await bindRecordingRef(ctx);
  if (!req) co_return;
  const std::string& path = req->first;
  const recTime& start = req->second;
  auto ref = co_await common::OffPool([&] { return recordingFile(path, start); });
  if (ref.status != 0) {
    co_await writeError(ctx, ref.status, *ref.err);
    co_return;
  }
  if (ref.live) {
    co_await writeError(ctx, 400, common::Error("this file is being recorded: stop the recording first"));
    co_return;
  }
  auto st = co_await common::OffPool([&] { return platform::RemoveFile(ref.file); });
  if (!st) {
    co_await writeError(ctx, 500, st.error());
    co_return;
  }
  std::string when;
  common::LocalTime::In(start.Time).AppendDateTime(when, '-', ' ');
  const std::string message = common::Sprintf("recording of \"%s\" from %s deleted", path, when);
  Log(logger::Level::Info, "%s by %s", message, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, message);
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onRecordingReveal(Context& ctx) {
  // Refused before the body is read: the file manager opens on this
  // computer's screen.
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error("folders can be opened only from this computer"));
    co_return;
  }
  auto req = co_await bindRecordingRef(ctx);
  if (!req) co_return;
  const std::string& path = req->first;
  const recTime& start = req->second;
  auto ref = co_await common::OffPool([&] { return recordingFile(path, start); });
  if (ref.status != 0) {
    co_await writeError(ctx, ref.status, *ref.err);
    co_return;
  }
  auto file = platform::AbsolutePath(ref.file);
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  auto st = co_await common::OffPool([&] { return platform::RevealFile(*file); });
  if (!st) {
    co_await writeError(ctx, 500, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
