// A streaming ZIP archive writer over any byte sink.
//
// Entries are written one after the other, never held whole in memory:
//
//   ZipWriter zw(sink);                                   // a common::Writer
//   COMMON_RETURN_IF_ERROR(zw.Begin("a.mp4", mtime, ZipMethod::Store));
//   COMMON_RETURN_IF_ERROR(zw.Write(bytes));              // any number of times
//   COMMON_RETURN_IF_ERROR(zw.End());
//   ...
//   COMMON_RETURN_IF_ERROR(zw.Close());                   // the central directory
//
// An entry whose size is not known up front is followed by a data descriptor
// (general-purpose bit 3) with its CRC-32 and sizes, in the ZIP64 form when a
// size reaches 4 GiB; `BeginKnown` writes an entry whose CRC-32 and size the
// caller already knows into its local header instead. Names are UTF-8 (bit 11),
// times are written both as MS-DOS local date and time and as a UTC extended
// timestamp. ZIP64 records are added where sizes, offsets or the entry count
// pass what the classic fields hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

typedef struct z_stream_s z_stream;  // NOLINT: zlib's own name

namespace velm::dashboard {

enum class ZipMethod : uint16_t { Store = 0, Deflate = 8 };

class ZipWriter {
 public:
  // The sink must outlive the writer.
  explicit ZipWriter(common::Writer& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry of unknown size; End writes its data descriptor.
  [[nodiscard]] common::Status Begin(std::string_view name, std::chrono::system_clock::time_point mtime,
                                     ZipMethod method);
  // Starts a stored entry of known CRC-32 and size; exactly `size` bytes must follow.
  [[nodiscard]] common::Status BeginKnown(std::string_view name, std::chrono::system_clock::time_point mtime,
                                          uint32_t crc, uint64_t size);
  [[nodiscard]] common::Status Write(common::ByteView data);
  [[nodiscard]] common::Status End();

  // Ends an open entry and writes the central directory. The writer takes no
  // entry afterwards.
  [[nodiscard]] common::Status Close();

  // The number of bytes given to the sink so far.
  [[nodiscard]] uint64_t Offset() const { return offset_; }

 private:
  struct Entry {
    std::string Name;
    int64_t UnixTime = 0;
    uint16_t DosTime = 0;
    uint16_t DosDate = 0;
    uint16_t Flags = 0;
    ZipMethod Method = ZipMethod::Store;
    uint32_t CRC = 0;
    uint64_t Compressed = 0;
    uint64_t Uncompressed = 0;
    uint64_t HeaderOffset = 0;
    bool Known = false;
  };

  common::Status begin(std::string_view name, std::chrono::system_clock::time_point mtime, ZipMethod method, bool known,
                       uint32_t crc, uint64_t size);
  common::Status emit(common::ByteView data);
  common::Status deflate(common::ByteView data, bool finish);

  common::Writer& sink_;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool closed_ = false;
  uint32_t crc_ = 0;
  uint64_t in_ = 0;
  uint64_t out_ = 0;
  z_stream* z_ = nullptr;
  common::Bytes zbuf_;
};

// A name not yet in `used`, which it adds: the name itself, or the name with
// " (2)", " (3)", ... before its extension (the part from the last dot after
// the last slash or backslash).
std::string uniqueName(std::set<std::string>& used, std::string_view name);

// Adds the file at `path` as a stored entry with its CRC-32 and size in the
// local header: the file is read once for them, then copied, up to the length
// measured (bytes appended meanwhile are not taken).
common::Status zipFile(ZipWriter& w, std::string_view name, std::chrono::system_clock::time_point mtime,
                       const std::string& path);

// Adds a stream as a stored entry with a data descriptor, copying the reader
// to its end.
common::Status zipStream(ZipWriter& w, std::string_view name, std::chrono::system_clock::time_point mtime,
                         common::Reader& r);

}  // namespace velm::dashboard
