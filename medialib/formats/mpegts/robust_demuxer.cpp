/*
 * Turns raw input into PMT and PES data while getting past junk and decode errors. Packets are
 * pulled through a common NextPacket call: PreDemuxer finds packet boundaries, ErrorWrapper marks
 * input failures and PTSInterceptor notes the latest PTS. RobustDemuxer::NextData reports decode
 * errors and carries on, and returns an error only when packets run out or the input fails.
 */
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
  // For 1000 the bytes are 21 00 01 07 D1: 7 << 7 = 896, plus 0xD1 >> 1 = 104.
  const uint64_t v = (uint64_t{p[0] & 0x0Eu} << 29) | (uint64_t{p[1]} << 22) | (uint64_t{p[2] & 0xFEu} << 14) |
                     (uint64_t{p[3]} << 7) | (uint64_t{p[4]} >> 1);
  return static_cast<int64_t>(v);
}

}  // namespace

// The returned pointer is valid until the next call, which may refill either buffer.
common::Result<const uint8_t*> PreDemuxer::NextPacket() {
  for (;;) {
    if (buf2Len_ == 0) {
      if (buf1Pos_ == buf1Len_) {
        auto n = R->Read(buf1_);
        if (!n) return common::Fail(n.error());
        buf1Pos_ = 0;
        buf1Len_ = *n;
        continue;
      }
      // A whole packet at the sync byte in the read buffer is lent as it
      // lies there.
      if (buf1Len_ - buf1Pos_ >= PacketSize && buf1_[buf1Pos_] == SyncByte) {
        const uint8_t* p = buf1_.data() + buf1Pos_;
        buf1Pos_ += PacketSize;
        return p;
      }
    }

    while (buf2Len_ < PacketSize) {
      if (buf1Pos_ == buf1Len_) {
        auto n = R->Read(buf1_);
        if (!n) {
          // A partial packet is dropped with the error, so a later call starts clean.
          buf2Len_ = 0;
          return common::Fail(n.error());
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
      // Lent until the next call, which starts assembling anew.
      buf2Len_ = 0;
      return buf2_.data();
    }
    if (OnDecodeError) OnDecodeError(common::Errorf("skipped %d bytes", skipped));
    // With 100 junk bytes, 88 move to the front and the loop fetches 100 more. With no sync byte,
    // all 188 go.
    std::memmove(buf2_.data(), buf2_.data() + skipped, PacketSize - skipped);
    buf2Len_ = PacketSize - skipped;
  }
}

common::Result<const uint8_t*> ErrorWrapper::NextPacket() {
  auto p = r_->NextPacket();
  if (!p && !p.error().Is(common::ErrEOF) && !p.error().Is(common::ErrUnexpectedEOF)) {
    // The original is kept for RobustDemuxer to return; the marker kind lets it be recognised
    // after passing through the demuxer.
    last_ = p.error();
    return common::Fail(common::Error(ErrInputFailure, std::string(p.error().Message())));
  }
  return p;
}

bool ErrorWrapper::IsInputFailure(const common::Error& err) { return err.Is(ErrInputFailure); }

common::Result<const uint8_t*> PTSInterceptor::NextPacket() {
  auto packet = r_->NextPacket();
  if (!packet) return packet;

  const uint8_t* b = *packet;
  if (b[0] == SyncByte && (b[1] & 0x40) != 0 && (b[3] & 0x10) != 0) {
    const size_t start = (b[3] & 0x20) != 0 ? 5 + size_t{b[4]} : 4;
    // The PTS ends 14 bytes into the PES header, so it must lie wholly within this packet.
    if (start <= PacketSize - 14) {
      const uint8_t* p = b + start;
      const uint8_t flags = p[7] >> 6;
      if (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] != StreamIDPaddingStream && p[3] != StreamIDPrivateStream2 &&
          (flags == PTSDTSIndicatorOnlyPTS || flags == PTSDTSIndicatorBoth)) {
        lastPTS_ = ReadTimestamp(p + 9);
      }
    }
  }
  return packet;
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
    // Checked before reporting, since retrying a failed input could loop forever.
    if (ErrorWrapper::IsInputFailure(d.error()) && wrapper_.LastError()) return common::Fail(*wrapper_.LastError());
    if (OnDecodeError) OnDecodeError(d.error());
  }
}

}  // namespace pelkora::mpegts::detail
