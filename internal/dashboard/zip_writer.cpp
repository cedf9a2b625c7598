#include "internal/dashboard/zip_writer.hpp"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/local_time.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kLocator64Sig = 0x07064b50;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kTimeTag = 0x5455;  // extended timestamp
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
constexpr uint16_t kFlagDescriptor = 1U << 3;
constexpr uint16_t kFlagUTF8 = 1U << 11;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeByUnix = (3U << 8) | 63U;
constexpr uint32_t kFileMode = 0100644U;
constexpr size_t kChunk = 256 * 1024;

// Little-endian field builder.
struct Le {
  common::Bytes b;
  void u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v));
    u16(uint16_t(v >> 16));
  }
  void u64(uint64_t v) {
    u32(uint32_t(v));
    u32(uint32_t(v >> 32));
  }
  void str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
  void bytes(const common::Bytes& o) { b.insert(b.end(), o.begin(), o.end()); }
};

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

common::Error sysError(std::string_view what, const std::string& path, int err) {
  return common::Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

ZipWriter::ZipWriter(common::Writer& sink) : sink_(sink) {}

ZipWriter::~ZipWriter() {
  if (z_ != nullptr) {
    deflateEnd(z_);
    delete z_;
  }
}

common::Status ZipWriter::emit(common::ByteView data) {
  COMMON_RETURN_IF_ERROR(sink_.Write(data));
  offset_ += data.size();
  return common::Ok();
}

common::Status ZipWriter::Begin(std::string_view name, std::chrono::system_clock::time_point mtime, ZipMethod method) {
  return begin(name, mtime, method, false, 0, 0);
}

common::Status ZipWriter::BeginKnown(std::string_view name, std::chrono::system_clock::time_point mtime, uint32_t crc,
                                     uint64_t size) {
  return begin(name, mtime, ZipMethod::Store, true, crc, size);
}

common::Status ZipWriter::begin(std::string_view name, std::chrono::system_clock::time_point mtime, ZipMethod method,
                                bool known, uint32_t crc, uint64_t size) {
  if (closed_) {
    return common::Fail("zip: archive is closed");
  }
  if (open_) {
    COMMON_RETURN_IF_ERROR(End());
  }
  if (name.empty() || name.size() > kMax16) {
    return common::Fail("zip: invalid entry name");
  }
  Entry e;
  e.Name = std::string(name);
  e.Method = method;
  e.Known = known;
  e.Flags = kFlagUTF8 | (known ? 0 : kFlagDescriptor);
  e.HeaderOffset = offset_;
  e.UnixTime = std::chrono::duration_cast<std::chrono::seconds>(mtime.time_since_epoch()).count();
  const auto f = common::LocalTime::In(mtime).Fields();
  if (f.Year < 1980) {
    e.DosDate = (1U << 5) | 1U;  // 1980-01-01 00:00:00
  } else {
    const unsigned year = f.Year > 2107 ? 127U : unsigned(f.Year - 1980);
    e.DosDate = uint16_t((year << 9) | (f.Month << 5) | f.Day);
    e.DosTime = uint16_t((f.Hour << 11) | (f.Minute << 5) | (f.Second / 2));
  }
  if (known) {
    e.CRC = crc;
    e.Compressed = size;
    e.Uncompressed = size;
  }
  const bool zip64 = known && size >= kMax32;

  Le extra;
  if (zip64) {
    extra.u16(kZip64Tag);
    extra.u16(16);
    extra.u64(size);
    extra.u64(size);
  }
  if (fitsInt32(e.UnixTime)) {
    extra.u16(kTimeTag);
    extra.u16(5);
    extra.b.push_back(1);
    extra.u32(uint32_t(int32_t(e.UnixTime)));
  }
  Le h;
  h.u32(kLocalSig);
  h.u16(zip64 ? kVersion45 : kVersion20);
  h.u16(e.Flags);
  h.u16(uint16_t(method));
  h.u16(e.DosTime);
  h.u16(e.DosDate);
  h.u32(e.CRC);
  h.u32(zip64 ? kMax32 : uint32_t(e.Compressed));
  h.u32(zip64 ? kMax32 : uint32_t(e.Uncompressed));
  h.u16(uint16_t(e.Name.size()));
  h.u16(uint16_t(extra.b.size()));
  h.str(e.Name);
  h.bytes(extra.b);
  COMMON_RETURN_IF_ERROR(emit(h.b));

  if (method == ZipMethod::Deflate) {
    if (z_ == nullptr) {
      z_ = new z_stream{};
      if (deflateInit2(z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        delete z_;
        z_ = nullptr;
        return common::Fail("zip: deflate cannot start");
      }
    } else {
      deflateReset(z_);
    }
  }
  entries_.push_back(std::move(e));
  open_ = true;
  crc_ = uint32_t(crc32(0L, Z_NULL, 0));
  in_ = 0;
  out_ = 0;
  return common::Ok();
}

common::Status ZipWriter::deflate(common::ByteView data, bool finish) {
  zbuf_.resize(kChunk);
  z_->next_in = const_cast<Bytef*>(data.data());  // zlib does not write through next_in
  z_->avail_in = uInt(data.size());
  for (;;) {
    z_->next_out = zbuf_.data();
    z_->avail_out = uInt(zbuf_.size());
    const int rc = ::deflate(z_, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) {
      return common::Fail("zip: deflate failed");
    }
    const size_t n = zbuf_.size() - z_->avail_out;
    if (n > 0) {
      COMMON_RETURN_IF_ERROR(emit(common::ByteView(zbuf_.data(), n)));
      out_ += n;
    }
    if (finish ? rc == Z_STREAM_END : (z_->avail_in == 0 && z_->avail_out != 0)) {
      return common::Ok();
    }
  }
}

common::Status ZipWriter::Write(common::ByteView data) {
  if (!open_) {
    return common::Fail("zip: no entry is open");
  }
  Entry& e = entries_.back();
  if (e.Known && in_ + data.size() > e.Uncompressed) {
    return common::Fail("zip: more bytes than the entry's size");
  }
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kChunk));
    crc_ = uint32_t(crc32(crc_, piece.data(), uInt(piece.size())));
    in_ += piece.size();
    if (e.Method == ZipMethod::Deflate) {
      COMMON_RETURN_IF_ERROR(deflate(piece, false));
    } else {
      COMMON_RETURN_IF_ERROR(emit(piece));
      out_ += piece.size();
    }
    data = data.subspan(piece.size());
  }
  return common::Ok();
}

common::Status ZipWriter::End() {
  if (!open_) {
    return common::Ok();
  }
  open_ = false;
  Entry& e = entries_.back();
  if (e.Method == ZipMethod::Deflate) {
    COMMON_RETURN_IF_ERROR(deflate({}, true));
  }
  if (e.Known) {
    if (in_ != e.Uncompressed || crc_ != e.CRC) {
      return common::Fail("zip: entry does not match its size or checksum");
    }
    return common::Ok();
  }
  e.CRC = crc_;
  e.Compressed = out_;
  e.Uncompressed = in_;
  Le d;
  d.u32(kDescriptorSig);
  d.u32(e.CRC);
  if (e.Compressed >= kMax32 || e.Uncompressed >= kMax32) {
    d.u64(e.Compressed);
    d.u64(e.Uncompressed);
  } else {
    d.u32(uint32_t(e.Compressed));
    d.u32(uint32_t(e.Uncompressed));
  }
  return emit(d.b);
}

common::Status ZipWriter::Close() {
  if (closed_) {
    return common::Ok();
  }
  const auto ended = End();
  closed_ = true;
  COMMON_RETURN_IF_ERROR(ended);
  const uint64_t cdStart = offset_;
  for (const Entry& e : entries_) {
    Le z64;
    const bool bigU = e.Uncompressed >= kMax32;
    const bool bigC = e.Compressed >= kMax32;
    const bool bigO = e.HeaderOffset >= kMax32;
    if (bigU) {
      z64.u64(e.Uncompressed);
    }
    if (bigC) {
      z64.u64(e.Compressed);
    }
    if (bigO) {
      z64.u64(e.HeaderOffset);
    }
    Le extra;
    if (!z64.b.empty()) {
      extra.u16(kZip64Tag);
      extra.u16(uint16_t(z64.b.size()));
      extra.bytes(z64.b);
    }
    if (fitsInt32(e.UnixTime)) {
      extra.u16(kTimeTag);
      extra.u16(5);
      extra.b.push_back(1);
      extra.u32(uint32_t(int32_t(e.UnixTime)));
    }
    Le h;
    h.u32(kCentralSig);
    h.u16(kMadeByUnix);
    h.u16(z64.b.empty() ? kVersion20 : kVersion45);
    h.u16(e.Flags);
    h.u16(uint16_t(e.Method));
    h.u16(e.DosTime);
    h.u16(e.DosDate);
    h.u32(e.CRC);
    h.u32(bigC ? kMax32 : uint32_t(e.Compressed));
    h.u32(bigU ? kMax32 : uint32_t(e.Uncompressed));
    h.u16(uint16_t(e.Name.size()));
    h.u16(uint16_t(extra.b.size()));
    h.u16(0);  // comment
    h.u16(0);  // disk
    h.u16(0);  // internal attributes
    h.u32(kFileMode << 16);
    h.u32(bigO ? kMax32 : uint32_t(e.HeaderOffset));
    h.str(e.Name);
    h.bytes(extra.b);
    COMMON_RETURN_IF_ERROR(emit(h.b));
  }
  const uint64_t cdEnd = offset_;
  const uint64_t cdSize = cdEnd - cdStart;
  const uint64_t count = entries_.size();
  const bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
  Le t;
  if (zip64) {
    t.u32(kEnd64Sig);
    t.u64(44);
    t.u16(kMadeByUnix);
    t.u16(kVersion45);
    t.u32(0);
    t.u32(0);
    t.u64(count);
    t.u64(count);
    t.u64(cdSize);
    t.u64(cdStart);
    t.u32(kLocator64Sig);
    t.u32(0);
    t.u64(cdEnd);
    t.u32(1);
  }
  t.u32(kEndSig);
  t.u16(0);
  t.u16(0);
  t.u16(zip64 ? kMax16 : uint16_t(count));
  t.u16(zip64 ? kMax16 : uint16_t(count));
  t.u32(zip64 ? kMax32 : uint32_t(cdSize));
  t.u32(zip64 ? kMax32 : uint32_t(cdStart));
  t.u16(0);
  return emit(t.b);
}

std::string uniqueName(std::set<std::string>& used, std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  const size_t dot = name.rfind('.');
  const bool hasExt = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash);
  const std::string_view stem = hasExt ? name.substr(0, dot) : name;
  const std::string_view ext = hasExt ? name.substr(dot) : std::string_view{};
  std::string pick(name);
  for (int n = 2; used.contains(pick); ++n) {
    pick = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
  }
  used.insert(pick);
  return pick;
}

namespace {

// Closes a file on every way out.
struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f != nullptr) {
      std::fclose(f);
    }
  }
};

common::Result<size_t> readSome(std::FILE* f, std::span<uint8_t> buf, const std::string& path) {
  const size_t n = std::fread(buf.data(), 1, buf.size(), f);
  if (n == 0 && std::ferror(f) != 0) {
    return common::Fail(sysError("read", path, errno));
  }
  return n;
}

}  // namespace

common::Status zipFile(ZipWriter& w, std::string_view name, std::chrono::system_clock::time_point mtime,
                       const std::string& path) {
  File f{std::fopen(path.c_str(), "rbe")};
  if (f.f == nullptr) {
    const int err = errno;
    if (err == ENOENT) {
      return common::Fail(common::Error(platform::ErrNotExist, std::string(sysError("open", path, err).Message())));
    }
    return common::Fail(sysError("open", path, err));
  }
  std::vector<uint8_t> buf(kChunk);
  uint32_t crc = uint32_t(crc32(0L, Z_NULL, 0));
  uint64_t length = 0;
  for (;;) {
    auto n = readSome(f.f, buf, path);
    if (!n) {
      return common::Fail(std::move(n).error());
    }
    if (*n == 0) {
      break;
    }
    crc = uint32_t(crc32(crc, buf.data(), uInt(*n)));
    length += *n;
  }
  if (std::fseek(f.f, 0, SEEK_SET) != 0) {
    return common::Fail(sysError("seek", path, errno));
  }
  std::clearerr(f.f);
  COMMON_RETURN_IF_ERROR(w.BeginKnown(name, mtime, crc, length));
  uint64_t left = length;
  while (left > 0) {
    auto n = readSome(f.f, std::span(buf).first(size_t(std::min<uint64_t>(left, buf.size()))), path);
    if (!n) {
      return common::Fail(std::move(n).error());
    }
    if (*n == 0) {
      return common::Fail("read " + path + ": file shrank while it was copied");
    }
    COMMON_RETURN_IF_ERROR(w.Write(common::ByteView(buf.data(), *n)));
    left -= *n;
  }
  return w.End();
}

common::Status zipStream(ZipWriter& w, std::string_view name, std::chrono::system_clock::time_point mtime,
                         common::Reader& r) {
  COMMON_RETURN_IF_ERROR(w.Begin(name, mtime, ZipMethod::Store));
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (n.error().Is(common::ErrEOF)) {
        break;
      }
      return common::Fail(std::move(n).error());
    }
    COMMON_RETURN_IF_ERROR(w.Write(common::ByteView(buf.data(), *n)));
  }
  return w.End();
}

}  // namespace velm::dashboard
