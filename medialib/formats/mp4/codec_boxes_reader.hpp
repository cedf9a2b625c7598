// The sample entry of a track: from the boxes of the track's sample
// description to a codec record.
//
// A container reader walks its source with ReadBoxStructure; when its handler
// meets a track's stsd, it makes a new CodecBoxesReader, descends into the
// stsd and from then on hands every visited box to `Read` until `Read`
// returns an error. The reader descends into the one sample entry it knows,
// decodes its configuration box, and returns `ErrReadEnded` at the first box
// after the sample description (a box at depth below 7: moov, trak, mdia,
// minf, stbl, stsd, entry), with the record in `Codec`.
//
//   mp4::CodecBoxesReader r;
//   ... in the handler, while the stsd is being read:
//   auto ok = r.Read(h);
//   if (!ok && ok.error().Is(mp4::ErrReadEnded)) { track.Codec = r.Codec; ... }
//
// `Codec` stays empty after a closed-caption entry ("c608"). A sample
// description without a known entry or configuration box fails with "codec
// information not found"; a second known entry or configuration box fails
// with "unexpected box '%v'".
#pragma once

#include <optional>

#include "common/error.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"

namespace pelkora::mp4 {

// The reader has finished; never shown to users.
inline constexpr common::ErrorKind ErrReadEnded{"OK"};

class CodecBoxesReader {
 public:
  std::optional<codecs::Codec> Codec;

  // Takes one visited box: see the banner. Any error other than ErrReadEnded
  // fails the container read.
  [[nodiscard]] common::Status Read(ReadHandle& h);

  // Tells the reader that the source ended inside the sample description, so
  // that no box after it will come: `ErrReadEnded` when the reader has
  // finished, else "codec information not found", as `Read` would answer the
  // first box after the sample description.
  [[nodiscard]] common::Status End() const;

 private:
  enum readState : int {
    kInitial = 0,
    kAV1 = 1,
    kVP9 = 2,
    kH265 = 3,
    kH264 = 4,
    kMP4V = 5,
    kMP4A = 6,
    kOpus = 7,
    kAC3 = 8,
    kEAC3 = 9,
    kIPCM = 10,
    kFLAC = 11,
    kDone = 12,
  };

  [[nodiscard]] common::Status ReadEsds(ReadHandle& h);

  readState state = kInitial;
  int width = 0;
  int height = 0;
  int sampleRate = 0;
  int channelCount = 0;
};

}  // namespace pelkora::mp4
