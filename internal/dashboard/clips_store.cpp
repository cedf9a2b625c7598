// The clip store: clips/<id>/ beside the configuration file, one lock over
// every read-modify-write of a "clip.json".
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/dashboard/clips.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace fs = std::filesystem;

std::string Dashboard::clipFile(std::string_view id, std::string_view name) const {
  return (fs::path(clipsDir()) / std::string(id) / std::string(name)).string();
}

// Takes no lock itself: updateClip and listClips hold clips_ around it. The ID is checked before a
// path is built from it, and a malformed ID and an unreadable record give the same error.
common::Result<clipMeta> Dashboard::loadClip(std::string_view id) const {
  if (!isClipID(id)) return common::Fail(std::string(kClipNotFound));
  auto text = platform::ReadFile(clipFile(id, "clip.json"), kMaxClipFile);
  if (!text) return common::Fail(std::string(kClipNotFound));
  auto m = decodeClipMeta(*text);
  // The folder names the clip: a record never points its writes elsewhere.
  if (m) m->ID = std::string(id);
  return m;
}

// Writes a temporary file and renames it over the record, so a reader finds the old text or the
// new, not half of one. The temporary name is fixed per clip, so two writers of one clip must not
// overlap.
common::Status Dashboard::saveClip(const clipMeta& m) const {
  const std::string file = clipFile(m.ID, "clip.json");
  const std::string tmp = file + ".tmp";
  const std::string text = encodeClipMeta(m);
  if (auto st = platform::WriteFileModeSynced(tmp, text, 0644); !st) {
    (void)platform::Remove(tmp);
    return st;
  }
  return platform::Rename(tmp, file);
}

common::Result<clipMeta> Dashboard::updateClip(std::string_view id,
                                               const std::function<common::Status(clipMeta&)>& change) {
  // Held from load to save: otherwise two edits could start from the same record and the later
  // save would drop the earlier one.
  std::lock_guard lock(clips_);
  auto m = loadClip(id);
  if (!m) return m;
  if (auto st = change(*m); !st) return common::Fail(st.error());
  if (auto st = saveClip(*m); !st) return common::Fail(st.error());
  return m;
}

std::vector<clipMeta> Dashboard::listClips() {
  std::lock_guard lock(clips_);
  std::vector<clipMeta> out;
  std::error_code ec;
  // The error_code overloads keep a missing clips folder from throwing; the list is then empty.
  for (fs::directory_iterator it(clipsDir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    // Folders named otherwise are not clips (loadClip refuses them).
    if (auto m = loadClip(it->path().filename().string())) out.push_back(std::move(*m));
  }
  // Newest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const clipMeta& a, const clipMeta& b) { return a.Created.Time > b.Created.Time; });
  return out;
}

defs::JSON Dashboard::clipView(const clipMeta& m) const {
  defs::JSON j = m.MarshalJSON();
  auto st = platform::Stamp(clipFile(m.ID, "clip.mp4"));
  j["size"] = st ? st->Size : 0;
  return j;
}

// Works on a copy of the list, as updateClip takes the lock again for each entry. The state is
// therefore checked a second time on the fresh record, and an entry removed or finished meanwhile
// stays as it is.
void Dashboard::interruptedExports() {
  for (const auto& c : listClips()) {
    for (const auto& entry : c.Exports) {
      if (entry.second.State != "working") continue;
      const std::string& key = entry.first;
      auto st = updateClip(c.ID, [&key](clipMeta& m) {
        const auto it = m.Exports.find(key);
        if (it != m.Exports.end() && it->second.State == "working") {
          it->second = clipExport{"error", 0, std::string(kExportInterrupted)};
        }
        return common::Ok();
      });
      if (!st) Log(logger::Level::Warn, "clip \"%s\": %s", c.Name, st.error().Message());
    }
  }
}

}  // namespace velm::dashboard
