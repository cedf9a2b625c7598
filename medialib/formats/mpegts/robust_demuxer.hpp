// The input stack of the MPEG-TS reader, below its track logic. Each layer
// reads from the one before it:
//
//   caller's input -> (rewindable reader) -> PreDemuxer -> ErrorWrapper
//     -> PTSInterceptor -> Demuxer -> RobustDemuxer
//
// - PreDemuxer cuts the input into 188-byte packets aligned on the sync byte
//   0x47, reporting the bytes it skips to find it;
// - ErrorWrapper marks failures of the input so that they can be told from
//   errors about the data;
// - PTSInterceptor notes the PTS of every PES header that passes, on any PID
//   (asynchronous KLV, which has no timestamps of its own, is timed by it);
// - RobustDemuxer hands out the demuxer's items, reports errors about the
//   data through OnDecodeError and goes on, and returns the input's own
//   error, or ErrEOF at the end.
//
// Past the caller's input every layer lends whole packets in place (a
// PacketSource): a packet is copied only when it straddles two reads of the
// input or the sync byte had to be looked for.
//
// Internal to the reader and its track detection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mpegts/demuxer.hpp"

namespace pelkora::mpegts::detail {

using DecodeErrorFunc = std::function<void(const common::Error&)>;

// Bytes the pre-demuxer asks of its input at once: seven packets.
inline constexpr size_t PreDemuxerReadSize = 7 * PacketSize;

class PreDemuxer : public PacketSource {
 public:
  common::Reader* R = nullptr;     // not owned
  DecodeErrorFunc OnDecodeError;  // "skipped %d bytes"; may be empty

  // The next packet, in place in the read buffer when it lies there whole
  // at the sync byte, else assembled. Errors of R are returned as they are,
  // dropping a partial packet.
  [[nodiscard]] common::Result<const uint8_t*> NextPacket() override;

 private:
  std::array<uint8_t, PreDemuxerReadSize> buf1_{};
  size_t buf1Pos_ = 0;
  size_t buf1Len_ = 0;
  std::array<uint8_t, PacketSize> buf2_{};
  size_t buf2Len_ = 0;  // bytes of the packet being assembled
};

class ErrorWrapper : public PacketSource {
 public:
  explicit ErrorWrapper(PacketSource& r) : r_(&r) {}

  // Errors other than ErrEOF and ErrUnexpectedEOF come back as an error of
  // the kind IsInputFailure tests, with the same text.
  [[nodiscard]] common::Result<const uint8_t*> NextPacket() override;

  // The last error of the input.
  [[nodiscard]] const std::optional<common::Error>& LastError() const { return last_; }

  [[nodiscard]] static bool IsInputFailure(const common::Error& err);

 private:
  PacketSource* r_;  // not owned
  std::optional<common::Error> last_;
};

class PTSInterceptor : public PacketSource {
 public:
  explicit PTSInterceptor(PacketSource& r) : r_(&r) {}

  [[nodiscard]] common::Result<const uint8_t*> NextPacket() override;

  // The PTS of the last PES header seen.
  [[nodiscard]] std::optional<int64_t> LastPTS() const { return lastPTS_; }

 private:
  PacketSource* r_;  // not owned
  std::optional<int64_t> lastPTS_;
};

struct RobustDemuxerData {
  std::optional<int64_t> LastPTS;  // the interceptor's, when the item came out
  uint16_t PID = 0;
  std::optional<PMTData> PMT;
  std::optional<DemuxerPES> PES;
};

class RobustDemuxer {
 public:
  explicit RobustDemuxer(PreDemuxer& r) : wrapper_(r), interceptor_(wrapper_), dem_(interceptor_) {}

  RobustDemuxer(const RobustDemuxer&) = delete;
  RobustDemuxer& operator=(const RobustDemuxer&) = delete;

  DecodeErrorFunc OnDecodeError;  // may be empty

  // The next item; ErrEOF at the end of the input; the input's own error
  // when it fails.
  [[nodiscard]] common::Result<RobustDemuxerData> NextData();

 private:
  ErrorWrapper wrapper_;
  PTSInterceptor interceptor_;
  Demuxer dem_;
};

}  // namespace pelkora::mpegts::detail
