// The byte stream that a peer sends as the body of the POST half of an
// RTSP-over-HTTP tunnel: standard base64 with padding, each write of the
// peer encoded on its own, so that padded blocks follow each other without
// separator and a block may arrive split over any number of reads.
//
// `Decoder` is the socket-free engine: the received text goes in with
// Push, the decoded bytes come out with Take. `Reader` puts it over a
// byte source.
//
//   base64streamreader::Decoder d;
//   if (auto st = d.Push(received); !st) ... // the stream is broken
//   size_t n = d.Take(buf);
//
// Only the bytes of an incomplete 4-character group stay undecoded, so the
// undecoded text never exceeds 3 bytes between calls; the decoded bytes
// wait until taken (the caller takes them before pushing more). Bytes
// outside the base64 alphabet, line breaks included, and padding in the
// middle of a group fail the stream with the decoding error; after an
// error every call fails with it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace rivelka::base64streamreader {

class Decoder {
 public:
  // Decodes every complete block of the undecoded text and `in`.
  [[nodiscard]] common::Status Push(common::ByteView in);
  // Moves up to buf.size() decoded bytes into buf; returns the count.
  size_t Take(std::span<uint8_t> buf);
  // Decoded bytes not yet taken.
  [[nodiscard]] size_t Buffered() const noexcept { return postdec_.size() - postdec_pos_; }

 private:
  common::Bytes predec_;   // received, not yet decoded
  common::Bytes postdec_;  // decoded, not yet taken from postdec_pos_ on
  size_t postdec_pos_ = 0;
  std::optional<common::Error> err_;
};

class Reader : public common::Reader {
 public:
  common::Reader* R = nullptr;  // the source; not owned

  // Reads from R in pieces of up to 1024 bytes until some decoded bytes
  // are waiting, then delivers as many as fit. Errors of R are returned
  // once no decoded byte is left; decoding errors end the stream.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  Decoder dec_;
};

}  // namespace rivelka::base64streamreader
