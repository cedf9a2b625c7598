// Helpers shared by the tests of the progressive MP4 writer and reader:
// codec records, samples with recorded loaders, an in-memory sink and a
// decoder of every box of a file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "common/io.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/boxes.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace pelkora::pmp4::testutil {

inline common::Bytes Hex(std::string_view s) {
  auto b = common::HexDecode(s);
  EXPECT_TRUE(b) << s;
  return b ? common::Bytes(b->begin(), b->end()) : common::Bytes{};
}

// x264 Constrained Baseline 1920x1080.
inline mp4::codecs::Codec H264() {
  return mp4::codecs::H264{Hex("6742c028da01e0089f97011000000300100000030320f1832a"), {0x68, 0xCE, 0x3C, 0x80}};
}

// AAC LC, 48 kHz, stereo: object type 2 (5 bits), frequency index 3 (4
// bits), channel configuration 2 (4 bits), three zero flags.
inline mp4::codecs::Codec AAC() {
  mp4::codecs::MPEG4Audio a;
  EXPECT_TRUE(a.Config.Unmarshal(common::Bytes{0x11, 0x90}));
  return a;
}

// A payload of `size` bytes, each `fill`.
inline common::SharedBytes Payload(uint32_t size, uint8_t fill) {
  return common::SharedBytes(common::Bytes(size, fill));
}

// A sample whose loader yields Payload(size, fill) and appends `fill` to
// `loaded` when called.
inline Sample MakeSample(uint32_t duration, uint32_t size, uint8_t fill, std::vector<uint8_t>* loaded = nullptr,
                         int32_t ptsOffset = 0, bool nonSync = false) {
  Sample s;
  s.Duration = duration;
  s.PTSOffset = ptsOffset;
  s.IsNonSyncSample = nonSync;
  s.PayloadSize = size;
  s.GetPayload = [size, fill, loaded]() -> common::Result<common::SharedBytes> {
    if (loaded != nullptr) loaded->push_back(fill);
    return Payload(size, fill);
  };
  return s;
}

inline std::vector<Sample> Samples(size_t n, uint32_t duration, uint32_t size, uint8_t fill = 0) {
  std::vector<Sample> v;
  for (size_t i = 0; i < n; ++i) v.push_back(MakeSample(duration, size, static_cast<uint8_t>(fill + i)));
  return v;
}

// A sink that keeps every byte and counts the writes.
class MemorySink final : public common::Writer {
 public:
  common::Bytes Data;
  int Writes = 0;

  [[nodiscard]] common::Status Write(common::ByteView b) override {
    Data.insert(Data.end(), b.begin(), b.end());
    ++Writes;
    return common::Ok();
  }
};

// A box of a file: its path ("moov/trak/mdia/mdhd"), where it lies and its
// decoded record (none for mdat, whose payload is not read).
struct FoundBox {
  std::string Path;
  mp4::BoxInfo Info;
  std::shared_ptr<mp4::Box> Record;
};

// Decodes every box of a file, descending into every container.
inline std::vector<FoundBox> Boxes(common::ByteView file) {
  std::vector<FoundBox> out;
  mp4::BytesReader src(file);
  auto ok = mp4::ReadBoxStructure(src, [&](mp4::ReadHandle& h) -> common::Status {
    std::string path;
    for (auto t : h.Path()) path += (path.empty() ? "" : "/") + t.String();
    FoundBox b{path, h.Info(), nullptr};
    if (h.Type() == mp4::BoxType("mdat")) {
      out.push_back(b);
      return common::Ok();
    }
    auto rec = h.ReadPayload();
    if (!rec) return common::Fail(rec.error());
    b.Record = std::move(*rec);
    out.push_back(b);
    if (auto kind = mp4::FindBoxKind(h.Type()); kind && kind->HasChildren) return h.Expand();
    return common::Ok();
  });
  EXPECT_TRUE(ok) << ok.error().Message();
  return out;
}

// The records of the boxes at `path`, in file order.
template <class T>
std::vector<const T*> FindAll(const std::vector<FoundBox>& boxes, std::string_view path) {
  std::vector<const T*> v;
  for (const auto& b : boxes) {
    if (b.Path == path) v.push_back(dynamic_cast<const T*>(b.Record.get()));
  }
  return v;
}

inline const FoundBox* FindBox(const std::vector<FoundBox>& boxes, std::string_view path, size_t nth = 0) {
  for (const auto& b : boxes) {
    if (b.Path == path && nth-- == 0) return &b;
  }
  return nullptr;
}

// Writes the presentation to memory; fails the test on error.
inline common::Bytes MarshalOK(const Presentation& p) {
  MemorySink sink;
  auto ok = p.Marshal(sink);
  EXPECT_TRUE(ok) << ok.error().Message();
  return sink.Data;
}

// A file beyond 4 GiB without the memory: a sink that keeps small writes
// whole and of larger ones, whose bytes must all be equal, only that byte;
// and a source that reads back what was written.
class SparseFile final : public common::Writer, public mp4::ReadSeeker {
 public:
  std::vector<uint64_t> WriteStarts;  // position of every write

  [[nodiscard]] common::Status Write(common::ByteView b) override {
    WriteStarts.push_back(size_);
    if (!b.empty()) {
      segment s{b.size(), b[0], {}};
      if (b.size() <= (1u << 20)) {
        s.bytes.assign(b.begin(), b.end());
      } else if (b[b.size() / 2] != b[0] || b.back() != b[0]) {  // a spot check: reading all would be slow
        return common::Fail("sparse writes must be uniform");
      }
      segs_[size_] = std::move(s);
    }
    size_ += b.size();
    return common::Ok();
  }

  [[nodiscard]] uint64_t Size() const { return size_; }

  // The bytes of [pos, pos + n) that lie in the file.
  [[nodiscard]] common::Bytes Range(uint64_t pos, size_t n) const {
    common::Bytes out(static_cast<size_t>(std::min<uint64_t>(n, size_ > pos ? size_ - pos : 0)));
    copy(pos, out);
    return out;
  }

  common::Result<size_t> Read(std::span<uint8_t> p) override {
    if (pos_ >= size_) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), size_ - pos_));
    copy(pos_, p.first(n));
    pos_ += n;
    return n;
  }

  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t base = 0;
    if (whence == mp4::SeekEnd) base = static_cast<int64_t>(size_);
    if (whence == mp4::SeekCurrent) base = static_cast<int64_t>(pos_);
    if (base + offset < 0) return common::Fail("negative position");
    pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }

 private:
  struct segment {
    uint64_t size;
    uint8_t fill;
    common::Bytes bytes;  // all of them, for small writes
  };

  void copy(uint64_t pos, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
      auto it = segs_.upper_bound(pos + done);
      if (it == segs_.begin()) return;
      --it;
      const uint64_t in = pos + done - it->first;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size() - done, it->second.size - in));
      if (it->second.bytes.empty()) {
        std::memset(out.data() + done, it->second.fill, n);
      } else {
        std::memcpy(out.data() + done, it->second.bytes.data() + in, n);
      }
      done += n;
    }
  }

  std::map<uint64_t, segment> segs_;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

constexpr uint32_t MiB16 = 16u << 20;

// Video samples that are views of one buffer of zeros, each followed by an
// audio sample of 3 bytes whose value is its number (mod 256).
inline Presentation Large(const std::vector<uint32_t>& videoSizes, const common::SharedBytes& zeros) {
  Presentation p;
  p.Tracks.push_back(Track{1, 1, 0, H264(), {}});
  p.Tracks.push_back(Track{2, 1, 0, AAC(), {}});
  for (size_t i = 0; i < videoSizes.size(); ++i) {
    Sample s;
    s.Duration = 1;
    s.PayloadSize = videoSizes[i];
    s.GetPayload = [zeros, size = videoSizes[i]]() -> common::Result<common::SharedBytes> {
      return zeros.Slice(0, size);
    };
    p.Tracks[0].Samples.push_back(std::move(s));
    p.Tracks[1].Samples.push_back(MakeSample(1, 3, static_cast<uint8_t>(i)));
  }
  return p;
}

}  // namespace pelkora::pmp4::testutil
