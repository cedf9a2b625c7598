// Reads and writes progressive MP4 files with the library's Presentation, so
// that a test can compare them with what ffprobe and ffmpeg make of them.
//
//   pmp4_tool read IN.mp4
//       prints one JSON object per track: {"id", "timescale", "time_offset",
//       "codec", "samples": [[dts, pts, duration, size, key, "payload hex"],
//       ...]}, times in the track's time scale, every payload loaded from the
//       file.
//   pmp4_tool copy IN.mp4 OUT.mp4 [ID:SHIFT ...]
//       reads IN and writes its tracks again to OUT, the payloads loaded from
//       IN while OUT is written; each ID:SHIFT adds SHIFT units to the
//       TimeOffset of track ID.
#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/io.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace e2e_tools::pmp4_tool {

namespace {

using namespace pelkora;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

class FileSource final : public mp4::ReadSeeker {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}

  common::Result<size_t> Read(std::span<uint8_t> p) override {
    const size_t n = std::fread(p.data(), 1, p.size(), f_);
    if (n == 0 && std::ferror(f_)) return common::Fail("read error");
    return n;
  }

  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    const int w = whence == mp4::SeekEnd ? SEEK_END : whence == mp4::SeekCurrent ? SEEK_CUR : SEEK_SET;
    if (fseeko(f_, offset, w) != 0) return common::Fail("seek error");
    return static_cast<int64_t>(ftello(f_));
  }

 private:
  std::FILE* f_;
};

class FileSink final : public common::Writer {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}

  [[nodiscard]] common::Status Write(common::ByteView b) override {
    if (std::fwrite(b.data(), 1, b.size(), f_) != b.size()) return common::Fail("write error");
    return common::Ok();
  }

 private:
  std::FILE* f_;
};

std::string CodecName(const mp4::codecs::Codec& c) {
  if (std::holds_alternative<mp4::codecs::H264>(c)) return "h264";
  if (std::holds_alternative<mp4::codecs::MPEG4Audio>(c)) return "aac";
  return "other";
}

int Report(const common::Error& err) {
  std::fprintf(stderr, "%s\n", std::string(err.Message()).c_str());
  return 1;
}

int Read(const char* path) {
  File f(std::fopen(path, "rb"));
  if (!f) return Report(common::Error(common::Sprintf("cannot open %s", path)));
  FileSource src(f.get());
  pmp4::Presentation p;
  if (auto ok = p.Unmarshal(src); !ok) return Report(ok.error());
  for (const auto& t : p.Tracks) {
    std::string line = common::Sprintf("{\"id\":%d,\"timescale\":%d,\"time_offset\":%d,\"codec\":%q,\"samples\":[",
                                       t.ID, t.TimeScale, t.TimeOffset, CodecName(t.Codec));
    int64_t dts = t.TimeOffset;
    for (size_t i = 0; i < t.Samples.size(); ++i) {
      const auto& s = t.Samples[i];
      auto payload = s.GetPayload();
      if (!payload) return Report(payload.error());
      line += common::Sprintf("%s[%d,%d,%d,%d,%t,%q]", i == 0 ? "" : ",", dts, dts + s.PTSOffset, s.Duration,
                              s.PayloadSize, !s.IsNonSyncSample, common::HexEncode(*payload));
      dts += s.Duration;
    }
    line += "]}";
    std::puts(line.c_str());
  }
  return 0;
}

int Copy(const char* in, const char* out, int argc, char** argv) {
  File f(std::fopen(in, "rb"));
  if (!f) return Report(common::Error(common::Sprintf("cannot open %s", in)));
  FileSource src(f.get());
  pmp4::Presentation p;
  if (auto ok = p.Unmarshal(src); !ok) return Report(ok.error());
  for (int i = 0; i < argc; ++i) {
    int id = 0;
    int shift = 0;
    if (std::sscanf(argv[i], "%d:%d", &id, &shift) != 2) return Report(common::Error("invalid shift"));
    for (auto& t : p.Tracks) {
      if (t.ID == id) t.TimeOffset += shift;
    }
  }
  File o(std::fopen(out, "wb"));
  if (!o) return Report(common::Error(common::Sprintf("cannot create %s", out)));
  FileSink sink(o.get());
  if (auto ok = p.Marshal(sink); !ok) return Report(ok.error());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "read" && argc == 3) return Read(argv[2]);
  if (mode == "copy" && argc >= 4) return Copy(argv[2], argv[3], argc - 4, argv + 4);
  std::fputs("usage: pmp4_tool read IN.mp4 | copy IN.mp4 OUT.mp4 [ID:SHIFT...]\n", stderr);
  return 2;
}

}  // namespace e2e_tools::pmp4_tool
