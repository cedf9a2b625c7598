// Reads an AV1 low-overhead OBU stream, cuts it into temporal units at the
// temporal delimiters, turns each into the list of OBUs without size fields
// (the RTP form) and back into the low-overhead form, and writes the result.
// Prints the fields of the first sequence header as "name value" lines, then
// the counts of temporal units and of random-access ones.
//
//   av1_reframe in.obu out.obu
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "common/format.hpp"
#include "medialib/codecs/av1/bitstream.hpp"
#include "medialib/codecs/av1/obu.hpp"
#include "medialib/codecs/av1/sequence_header.hpp"

namespace e2e_tools::av1_reframe {

namespace {

using namespace pelkora::av1;

// Returns the exit status 1 so that a caller can report and leave in one statement; status 2 is
// kept for a wrong argument count.
int Fail(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  return 1;
}

void PrintSequenceHeader(const SequenceHeader& sh) {
  const auto& c = sh.ColorConfig;
  std::printf("seq_profile %d\n", sh.SeqProfile);
  // Both lists may be empty, so entry 0 is read only after that test: an empty level list prints
  // -1, an empty tier list prints 0.
  std::printf("seq_level_idx %d\n", sh.SeqLevelIdx.empty() ? -1 : sh.SeqLevelIdx[0]);
  std::printf("seq_tier %d\n", !sh.SeqTier.empty() && sh.SeqTier[0] ? 1 : 0);
  std::printf("width %d\nheight %d\n", sh.Width(), sh.Height());
  std::printf("bit_depth %d\nmono_chrome %d\n", c.BitDepth, c.MonoChrome ? 1 : 0);
  std::printf("subsampling_x %d\nsubsampling_y %d\n", c.SubsamplingX ? 1 : 0, c.SubsamplingY ? 1 : 0);
  std::printf("color_description_present %d\n", c.ColorDescriptionPresentFlag ? 1 : 0);
  std::printf("color_primaries %d\ntransfer_characteristics %d\nmatrix_coefficients %d\n",
              static_cast<int>(c.ColorPrimaries), static_cast<int>(c.TransferCharacteristics),
              static_cast<int>(c.MatrixCoefficients));
  std::printf("color_range %d\nchroma_sample_position %d\n", c.ColorRange ? 1 : 0,
              static_cast<int>(c.ChromaSamplePosition));
  std::printf("film_grain_params_present %d\n", sh.FilmGrainParamsPresent ? 1 : 0);
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: av1_reframe in.obu out.obu\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  // A file that cannot be opened reads as no bytes at all; the walk below then finds no delimiter
  // and the run fails on that.
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const common::ByteView all(data);

  // Offsets at which temporal units begin.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < all.size();) {
    OBUHeader h;
    if (auto ok = h.Unmarshal(all.subspan(pos)); !ok) return Fail(common::Sprintf("offset %d: %v", pos, ok.error()));
    // The walk finds the next OBU only through the size of this one, so an OBU without the field
    // cannot be stepped over.
    if (!h.HasSize) return Fail(common::Sprintf("offset %d: OBU without size field", pos));
    LEB128 size;
    auto n = size.Unmarshal(all.subspan(pos + 1));
    if (!n) return Fail(common::Sprintf("offset %d: %v", pos, n.error()));
    if (h.Type == OBUType::TemporalDelimiter) starts.push_back(pos);
    // Steps over the header byte, the *n bytes of the size field and the payload: at offset 2,
    // with a one-byte size field holding 10, the next OBU is at 14.
    pos += 1 + *n + size.Value;
  }
  // Bytes ahead of the first delimiter would belong to no unit and be missing from the output.
  if (starts.empty() || starts[0] != 0) return Fail("the stream does not begin with a temporal delimiter");
  // The end of the data closes the last unit: delimiters at 0 and 40 in 100 bytes give 0, 40, 100,
  // hence units of 40 and 60 bytes.
  starts.push_back(all.size());

  std::ofstream out(argv[2], std::ios::binary);
  std::optional<SequenceHeader> first;
  size_t random_access = 0;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    Bitstream tu;
    if (auto ok = tu.Unmarshal(all.subspan(starts[i], starts[i + 1] - starts[i])); !ok) {
      return Fail(common::Sprintf("temporal unit %d: %v", i, ok.error()));
    }
    if (IsRandomAccess2(tu.OBUs)) ++random_access;
    for (const auto& obu : tu.OBUs) {
      // Once a sequence header has been kept, later ones are still written out but no longer
      // parsed.
      if (first || TypeOf(obu[0]) != OBUType::SequenceHeader) continue;
      SequenceHeader sh;
      if (auto ok = sh.Unmarshal(obu); !ok) return Fail(common::Sprintf("sequence header: %v", ok.error()));
      first = sh;
    }
    auto joined = tu.Marshal();
    if (!joined) return Fail(common::Sprintf("temporal unit %d: %v", i, joined.error()));
    // Units are written as they are converted, so a failure further on leaves the earlier ones in
    // the output file.
    out.write(reinterpret_cast<const char*>(joined->data()), static_cast<std::streamsize>(joined->size()));
  }
  if (!first) return Fail("no sequence header");
  PrintSequenceHeader(*first);
  // The closing entry of starts is not a unit, hence the minus one.
  std::printf("temporal_units %zu\nrandom_access %zu\n", starts.size() - 1, random_access);
  return out.good() ? 0 : 1;
}

}  // namespace e2e_tools::av1_reframe
