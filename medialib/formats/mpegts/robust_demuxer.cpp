#include "medialib/formats/mpegts/robust_demuxer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/format.hpp"

namespace pelkora::mpegts::detail {
namespace {

constexpr common::ErrorKind ErrInputFailure{"input failure"};

// The 33-bit timestamp of a PES header (ISO/IEC 13818-1 2.4.3.7), marker
// bits dropped.
int64_t ReadTimestamp(const uint8_t* p) {
  const uint64_t v = (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) | (uint64_t{p[2] & 0xFEu} << 14) |
                     (uint64_t{p[3]} << 7) | (uint64_t{p[4]} >> 1);
  return static_cast<int64_t>(v);
}

}  // namespace

common::Result<size_t> PreDemuxer::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (buf2Pos_ < PacketSize) {
      const size_t n = std::min(buf.size(), PacketSize - buf2Pos_);
      std::memcpy(buf.data(), buf2_.data() + buf2Pos_, n);
      buf2Pos_ += n;
      return n;
    }

    if (buf2Len_ == 0) {
      if (buf1Pos_ == buf1Len_) {
        auto n = R->Read(buf1_);
        if (!n) return n;
        buf1Pos_ = 0;
        buf1Len_ = *n;
        continue;
      }
      // A whole packet at the sync byte in the read buffer goes to the
      // caller directly, without the copy into the packet being assembled.
      if (buf.size() >= PacketSize && buf1Len_ - buf1Pos_ >= PacketSize && buf1_[buf1Pos_] == SyncByte) {
        std::memcpy(buf.data(), buf1_.data() + buf1Pos_, PacketSize);
        buf1Pos_ += PacketSize;
        return PacketSize;
      }
    }

    while (buf2Len_ < PacketSize) {
      if (buf1Pos_ == buf1Len_) {
        auto n = R->Read(buf1_);
        if (!n) {
          buf2Len_ = 0;
          return n;
        }
        buf1Pos_ = 0;
        buf1Len_ = *n;
        continue;
      }
      const size_t n = std::min(PacketSize - buf2Len_, buf1Len_ - buf1Pos_);
      std::memcpy(buf2_.data() + buf2Len_, buf1_.data() + buf1Pos_, n);
      buf2Len_ += n;
      buf1Pos_ += n;
    }

    const auto* sync = std::find(buf2_.begin(), buf2_.end(), SyncByte);
    const auto skipped = static_cast<size_t>(sync - buf2_.begin());
    if (skipped == 0) {
      buf2Pos_ = 0;
      buf2Len_ = 0;
      continue;
    }
    if (OnDecodeError) OnDecodeError(common::Errorf("skipped %d bytes", skipped));
    std::memmove(buf2_.data(), buf2_.data() + skipped, PacketSize - skipped);
    buf2Len_ = PacketSize - skipped;
  }
}

common::Result<size_t> ErrorWrapper::Read(std::span<uint8_t> buf) {
  auto n = r_->Read(buf);
  if (!n && !n.error().Is(common::ErrEOF) && !n.error().Is(common::ErrUnexpectedEOF)) {
    last_ = n.error();
    return common::Fail(common::Error(ErrInputFailure, std::string(n.error().Message())));
  }
  return n;
}

bool ErrorWrapper::IsInputFailure(const common::Error& err) { return err.Is(ErrInputFailure); }

common::Result<size_t> PTSInterceptor::Read(std::span<uint8_t> buf) {
  if (buf.size() != PacketSize) return common::Fail("unsupported");
  size_t have = 0;
  while (have < PacketSize) {
    auto n = r_->Read(buf.subspan(have));
    if (!n) return n;
    have += *n;
  }

  const uint8_t* b = buf.data();
  if (b[0] == SyncByte && (b[1] & 0x40) != 0 && (b[3] & 0x10) != 0) {
    const size_t start = (b[3] & 0x20) != 0 ? 5 + size_t{b[4]} : 4;
    if (start <= PacketSize - 14) {
      const uint8_t* p = b + start;
      const uint8_t flags = p[7] >> 6;
      if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] != StreamIDPaddingStream && p[3] != StreamIDPrivateStream2 &&
          (flags == PTSDTSIndicatorOnlyPTS || flags == PTSDTSIndicatorBoth)) {
        lastPTS_ = ReadTimestamp(p + 9);
      }
    }
  }
  return PacketSize;
}

common::Result<RobustDemuxerData> RobustDemuxer::NextData() {
  for (;;) {
    auto d = dem_.NextData();
    if (d) {
      RobustDemuxerData out;
      out.LastPTS = interceptor_.LastPTS();
      out.PID = d->PID;
      out.PMT = std::move(d->PMT);
      out.PES = std::move(d->PES);
      return out;
    }
    if (d.error().Is(ErrNoMorePackets)) return common::Fail(common::ErrEOF);
    if (ErrorWrapper::IsInputFailure(d.error()) && wrapper_.LastError()) return common::Fail(*wrapper_.LastError());
    if (OnDecodeError) OnDecodeError(d.error());
  }
}

}  // namespace pelkora::mpegts::detail
