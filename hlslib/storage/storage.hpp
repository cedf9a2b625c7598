// Where the muxer keeps the bytes of its segments: in memory, or in files of
// a folder on disk.
//
// A segment is a `File` made of consecutive `Part`s (one for an MPEG-TS
// segment, one per fragment of an fMP4 segment). The muxer's writing task
// calls, for one segment:
//
//   auto file = factory->NewFile("abc_video1_seg7.mp4");
//   auto part = (*file)->NewPart();
//   fragment.Marshal(part->Writer());        // may seek back and patch
//   ... NewPart() for the next part ...      // the previous one is now complete
//   (*file)->Finalize();
//   (*file)->Remove();                       // when the segment is dropped
//
// while HTTP requests, on other threads, take readers of completed parts and
// of finalized files. A completed part and a finalized file never change:
// readers of memory storage share the stored bytes (`ReadCloser::Next` hands
// out views, nothing is copied per reader); readers of disk storage read the
// file. A part's reader may be asked for while its file is being finalized:
// it then sees either the part's whole buffer or the file, never anything in
// between.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace sundrel::storage {

// A reader of stored bytes. Reading ends with common::ErrEOF. Not safe for
// concurrent use; many readers of the same bytes may run at once.
class ReadCloser : public common::Reader {
 public:
  // Copies as much as fits into buf, across parts; returns the bytes first and
  // the end (or an error) on the next call.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) final;
  // The next piece of the content, never empty: for memory storage a view
  // sharing the stored bytes, for disk storage a piece read from the file.
  [[nodiscard]] common::Result<common::SharedBytes> Next();
  // Releases what the reader holds (closes its file). Idempotent; the
  // destructor does it too.
  virtual void Close() {}

 protected:
  // The next piece (may be empty), or ErrEOF.
  [[nodiscard]] virtual common::Result<common::SharedBytes> NextPiece() = 0;

 private:
  common::SharedBytes pending_;
};

// One part of a file.
class Part {
 public:
  virtual ~Part() = default;

  // A reader of the part's bytes: before the part is complete, of what it
  // holds at the moment of the call. Disk parts of a finalized file are read
  // from the file; failing to open it is the error.
  [[nodiscard]] virtual common::Result<std::unique_ptr<ReadCloser>> Reader() = 0;

  // The writer of the part, positioned at its start; it can seek back to
  // patch, and past the end (the gap is filled with zero bytes). Valid until
  // the next part is created or the file finalized. Writing task only.
  [[nodiscard]] virtual pelkora::mp4::WriteSeeker& Writer() = 0;
};

// One stored segment.
class File {
 public:
  virtual ~File() = default;

  // Completes the file: no part may be added or written afterwards. Once.
  virtual void Finalize() = 0;

  // Adds a part after the last one, which is complete from now on.
  [[nodiscard]] virtual std::shared_ptr<Part> NewPart() = 0;

  // A reader of the whole file; "file has not been finalized yet" before
  // Finalize, else the error of opening it (disk).
  [[nodiscard]] virtual common::Result<std::unique_ptr<ReadCloser>> Reader() = 0;

  // Deletes the stored bytes (disk: the file, also when never finalized).
  // Errors are ignored. Readers already open keep reading what they had.
  virtual void Remove() = 0;

  // The size of the file; 0 before Finalize.
  [[nodiscard]] virtual uint64_t Size() = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;

  // A new empty file. Disk: created (or truncated) in the factory's folder
  // with mode 0666 before the umask; the operating system's error, as in
  // "open /x/y: no such file or directory", is returned.
  [[nodiscard]] virtual common::Result<std::shared_ptr<File>> NewFile(std::string_view name) = 0;
};

// Files held in memory; never fails.
[[nodiscard]] std::unique_ptr<Factory> NewFactoryRAM();

// Files in the folder dir, which must exist (nothing here creates it). A
// segment's bytes are kept both in the file and in memory while it is being
// written, and only in the file once finalized.
[[nodiscard]] std::unique_ptr<Factory> NewFactoryDisk(std::string dir);

// Reads everything a reader gives (tests and small files).
[[nodiscard]] common::Result<common::Bytes> ReadAll(ReadCloser& r);

}  // namespace sundrel::storage
