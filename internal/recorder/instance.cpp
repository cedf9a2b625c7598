/*
 * Builds one run from its copied settings and supplies the steps both container formats lean on
 * while recording. The format is initialised before the reader is attached, since RegisterTracks
 * has to hand the reader its callbacks first. After that, segment files are named by SegmentPath
 * and opened by CreateSegmentFile, while a DriftCheck compares the clocks of a track. A run that
 * cannot record ends up with `skip` set and no attached reader.
 */
#include "internal/recorder/instance.hpp"

#include <filesystem>
#include <system_error>

#include "common/random.hpp"
#include "internal/defs/path.hpp"
#include "internal/formatlabel/formatlabel.hpp"
#include "internal/recorder/format_fmp4.hpp"
#include "internal/recorder/format_mpegts.hpp"
#include "internal/recordstore/path.hpp"

namespace velm::recorder {

namespace {

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again. `from` must not be empty, or the loop would not end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Creates the missing directories of `dir`, each with 0755 before the
// process's umask.
common::Status MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return common::Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return common::Ok();
  // Parents come first because create_directory makes a single level. The recursion stops at an
  // existing directory or at the empty parent of a relative path.
  if (auto st = MakeDirectories(dir.parent_path()); !st) return st;
  if (std::filesystem::create_directory(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    return common::Ok();
  }
  if (ec) return common::Fail(common::Sprintf("mkdir %s: %s", dir.string(), ec.message()));
  // No error and nothing created means the directory appeared after the check above, which counts
  // as success.
  return common::Ok();
}

}  // namespace

void RecorderInstance::Initialize() {
  streamID = common::UUID::New().Bytes();
  // With "/rec/%path", path name "cam1" and "mpegts" this gives "/rec/cam1.ts". Time tokens stay
  // in the pattern until SegmentPath fills them in for each segment.
  pathFormat2 = ReplaceAll(pathFormat, "%path", pathName);
  pathFormat2 += format == "mpegts" ? ".ts" : ".mp4";
  reader.SkipOutboundBytes = true;
  reader.Parent = this;
  if (format == "mpegts") {
    format2 = std::make_unique<FormatMPEGTS>(*this);
  } else {
    format2 = std::make_unique<FormatFMP4>(*this);
  }
  skip = !format2->Initialize();
  if (!skip) {
    // Fails only on a queue size that is not a power of two, which the
    // stream's own initialisation already refused.
    if (auto st = stream->AddReader(reader); !st) {
      Log(logger::Level::Error, "%s", st.error().Message());
      skip = true;
    }
  }
}

bool RegisterTracks(RecorderInstance& ri, std::vector<TrackCallback> tracks) {
  if (tracks.empty()) {
    ri.Log(logger::Level::Warn, "no supported tracks found, skipping recording");
    return false;
  }
  std::vector<std::shared_ptr<rivelka::format::Format>> recorded;
  for (auto& t : tracks) {
    recorded.push_back(t.format);
    ri.reader.OnData(t.media, t.format, std::move(t.callback));
  }
  // Positions start at 1 and count recorded formats too: with formats A, B, C and only A and C
  // recorded, the warning names track 2. The callbacks were moved out above, but media and format
  // are still intact for this comparison, which goes by pointer identity.
  int pos = 0;
  for (const auto& media : ri.stream->OrigDesc->Medias) {
    for (const auto& format : media->Formats) {
      ++pos;
      bool found = false;
      for (const auto& t : tracks) found = found || (t.media == media && t.format == format);
      if (!found) {
        ri.Log(logger::Level::Warn, "skipping track %d (%s)", pos, formatlabel::FormatToLabel(*format));
      }
    }
  }
  ri.Log(logger::Level::Info, "recording %s", defs::FormatsInfo(recorded));
  return true;
}

common::Status DriftCheck::Check(std::chrono::nanoseconds dts, TimePoint ntp) {
  if (!startInitialized_) {
    startInitialized_ = true;
    startDTS_ = dts;
    startNTP_ = ntp;
    return common::Ok();
  }
  // If decode time advanced 60 s and absolute time 66 s, the drift is 6 s and the check fails;
  // exactly 65 s still passes. The reference never moves, so slow drift adds up over the run.
  const auto drift = std::chrono::duration_cast<std::chrono::nanoseconds>(ntp - startNTP_) - (dts - startDTS_);
  if (drift < -std::chrono::seconds(5) || drift > std::chrono::seconds(5)) {
    return common::Fail("detected drift between recording duration and absolute time, resetting");
  }
  return common::Ok();
}

std::string SegmentPath(const RecorderInstance& ri, TimePoint ntp) {
  recordstore::Path p;
  p.Start = common::LocalTime::In(ntp);
  return p.Encode(ri.pathFormat2);
}

common::Result<platform::PositionedFile> CreateSegmentFile(RecorderInstance& ri, const std::string& path) {
  ri.Log(logger::Level::Debug, "creating segment %s", path);
  if (auto st = MakeDirectories(std::filesystem::path(path).parent_path()); !st) return common::Fail(st.error());
  auto f = platform::PositionedFile::Create(path, 0666);
  if (!f) return common::Fail(f.error());
  // Reached only once the file exists, so a failed creation is never announced to the hook.
  ri.onSegmentCreate(path);
  return f;
}

}  // namespace velm::recorder
