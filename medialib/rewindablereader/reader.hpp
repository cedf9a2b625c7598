// A reader that records what it reads from its input until it is rewound,
// then replays the recording before reading on from the input.
//
//   rewindablereader::Reader r;
//   r.R = &input;
//   ... read ahead through r ...
//   r.Rewind();
//   ... read through r again from the first byte ...
//
// It lets a parser peek at the start of a stream (the MPEG-TS reader reads
// up to the PMT, the RTSP server the first bytes of a connection) and then
// start over. At most 1 MiB is recorded: a read that would record more fails
// with ErrMaxRecordedSizeExceeded. After the replay it is a plain
// pass-through. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <deque>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace pelkora::rewindablereader {

inline constexpr size_t MaxRecordedSize = 1024 * 1024;

inline constexpr common::ErrorKind ErrMaxRecordedSizeExceeded{"max recorded size exceeded"};

class Reader : public common::Reader {
 public:
  common::Reader* R = nullptr;  // the input; not owned

  // Before Rewind, one read of R, recorded; after it, the next piece of the
  // recording (never more than one recorded read per call), then reads of R.
  // Errors of R are returned as they are.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override;

  // Starts the replay; later calls change nothing.
  void Rewind() { rewinded_ = true; }

 private:
  std::deque<common::Bytes> entries_;
  size_t offset_ = 0;  // bytes of the first entry already replayed
  size_t size_ = 0;
  bool rewinded_ = false;
};

}  // namespace pelkora::rewindablereader
