// Writing boxes to a seekable sink.
//
// `Writer` writes box records at the sink's position. `WriteBoxStart` writes
// the 8-byte header with a size placeholder and the record's payload, and
// leaves the box open, so that the boxes written next become its children;
// `EndBox` closes the innermost open box by seeking back and patching its
// size. `WriteBox` writes a whole box, and `RewriteBox` writes a box again
// over an earlier encoding of the same length (a track run once its data
// offset is known, chunk offsets once the header size is known).
//
//   seekablebuffer::Buffer buf;
//   mp4::Writer w(buf);
//   w.WriteBoxStart(mp4::ContainerBox("moov"));   // offset of moov
//   w.WriteBox(mvhd);
//   w.EndBox();                                    // moov's size is patched
//
// A box whose final size does not fit the 32-bit size field fails at EndBox
// with "header size changed". After any error the sink holds what was
// written up to it, and the caller abandons the whole output. A Writer
// belongs to one marshalling run.
#pragma once

#include <cstdint>
#include <vector>

#include "medialib/formats/mp4/box.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::mp4 {

class Writer {
 public:
  explicit Writer(WriteSeeker& w) : w_(w) {}

  // Starts a box of the record's type at the current position and writes its
  // payload; returns the offset of the header's first byte.
  [[nodiscard]] common::Result<int64_t> WriteBoxStart(const Box& box);

  // WriteBoxStart, then EndBox.
  [[nodiscard]] common::Result<int64_t> WriteBox(const Box& box);

  // Writes the record at an earlier offset, where a box of exactly the same
  // encoded length lies, and returns to the current position. The length is
  // not checked.
  [[nodiscard]] common::Status RewriteBox(int64_t offset, const Box& box);

  // Ends the innermost open box: patches its size and returns to its end.
  [[nodiscard]] common::Status EndBox();

  // Raw bytes at the current position (inside the innermost open box).
  [[nodiscard]] common::Status Write(common::ByteView data);

  // The number of boxes still open.
  [[nodiscard]] size_t OpenBoxes() const { return open_.size(); }

 private:
  WriteSeeker& w_;
  std::vector<int64_t> open_;  // header offsets of the open boxes
};

}  // namespace pelkora::mp4
