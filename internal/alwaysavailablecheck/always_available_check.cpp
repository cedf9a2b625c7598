/*
 * Decides whether a media file can serve as an always-available file. The file is opened, its
 * first box type is compared, the whole presentation is parsed, and the codec of each track is
 * looked up in a fixed list; the first failure is returned. The magic check and the parser share
 * one file position, so the check has to rewind before the parser runs.
 */
#include "internal/alwaysavailablecheck/always_available_check.hpp"

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <typeinfo>
#include <variant>

#include "common/format.hpp"
#include "common/io.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "medialib/formats/pmp4/presentation.hpp"
#include "platform/file.hpp"

namespace velm::alwaysavailablecheck {
namespace {

// A file opened for reading, as the MP4 reader reads.
class FileSource final : public pelkora::mp4::ReadSeeker {
 public:
  explicit FileSource(platform::File f) : f_(std::move(f)) {}

  common::Result<size_t> Read(std::span<uint8_t> p) override { return f_.Read(p); }

  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    // A whence other than end or current counts as the start.
    const auto w = whence == pelkora::mp4::SeekEnd       ? platform::File::Whence::End
                   : whence == pelkora::mp4::SeekCurrent ? platform::File::Whence::Current
                                                         : platform::File::Whence::Start;
    return f_.Seek(offset, w);
  }

 private:
  platform::File f_;
};

// Reads exactly buf.size() bytes: EOF when the source ends before the
// first byte, unexpected EOF when it ends after some.
common::Status ReadExactly(FileSource& f, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    // A read may deliver less than asked, so the rest is requested again. For 4 bytes, reads of 3
    // and then 0 give unexpected EOF, while 0 at once gives EOF.
    auto n = f.Read(buf.subspan(got));
    if (!n) return common::Fail(n.error());
    if (*n == 0) return common::Fail(got == 0 ? common::ErrEOF : common::ErrUnexpectedEOF);
    got += *n;
  }
  return common::Ok();
}

common::Status CheckMP4MagicBytes(FileSource& f) {
  // An MP4 box starts with a 4-byte size followed by its 4-byte type, so the type of the first box
  // is at offset 4.
  if (auto pos = f.Seek(4, pelkora::mp4::SeekStart); !pos) return common::Fail(pos.error());
  std::array<uint8_t, 4> magic{};
  if (auto st = ReadExactly(f, magic); !st) return st;
  if (std::memcmp(magic.data(), "ftyp", 4) != 0) {
    return common::Fail(common::Sprintf("file is not MP4, magic bytes are %v", common::ByteView(magic)));
  }
  // The parser reads from the current position and needs the first box from its size field on.
  if (auto pos = f.Seek(0, pelkora::mp4::SeekStart); !pos) return common::Fail(pos.error());
  return common::Ok();
}

// A list of what is accepted: a codec type added to the variant is refused until it is named here.
bool IsSupportedOfflineCodec(const pelkora::mp4::codecs::Codec& codec) {
  namespace codecs = pelkora::mp4::codecs;
  return std::holds_alternative<codecs::H264>(codec) || std::holds_alternative<codecs::H265>(codec) ||
         std::holds_alternative<codecs::AV1>(codec) || std::holds_alternative<codecs::VP9>(codec) ||
         std::holds_alternative<codecs::Opus>(codec) || std::holds_alternative<codecs::MPEG4Audio>(codec) ||
         std::holds_alternative<codecs::LPCM>(codec);
}

}  // namespace

common::Status Checks::CheckAlwaysAvailableFile(std::string_view path) const {
  auto opened = platform::File::OpenRead(std::string(path));
  if (!opened) return common::Fail(opened.error());
  FileSource f(std::move(*opened));

  if (auto st = CheckMP4MagicBytes(f); !st) return st;

  pelkora::pmp4::Presentation presentation;
  if (auto st = presentation.Unmarshal(f); !st) return st;
  // Needs its own test, since the loop below would accept an empty list.
  if (presentation.Tracks.empty()) return common::Fail("file does not contain any track");
  // Stops at the first unsupported track, so the error names that codec alone.
  for (const auto& track : presentation.Tracks) {
    if (!IsSupportedOfflineCodec(track.Codec)) {
      // The codec is named by the type of its record.
      return common::Fail(std::visit(
          [](const auto& codec) { return "unsupported codec " + common::fmtdetail::Demangle(typeid(codec)); },
          track.Codec));
    }
  }
  return common::Ok();
}

}  // namespace velm::alwaysavailablecheck
