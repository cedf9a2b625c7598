// Fuzz target: the base64 stream of a tunnel's POST body, with the input
// arriving in pieces whose size the first byte chooses.
//
// The rest of the input is used twice. As raw text, through the reader: it
// must end (with the data, an error or the end of the source), and never
// deliver more bytes than 3 for each 4 received. As a sequence of writes
// (a length byte, then up to that many bytes), each encoded on its own the
// way a peer encodes it: the decoded stream must be the writes joined,
// whatever the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "rtsplib/base/reader_test_util.hpp"
#include "rtsplib/base64streamreader/reader.hpp"

namespace {

using rivelka::base::testing::PieceReader;
namespace b64 = rivelka::base64streamreader;

std::vector<size_t> Cuts(size_t size, size_t piece) {
  std::vector<size_t> cuts;
  for (size_t at = piece; at < size; at += piece) cuts.push_back(at);
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Raw text through the reader, read with buffers of the piece size.
  {
    PieceReader src(text, Cuts(text.size(), piece));
    b64::Reader r;
    r.R = &src;
    std::vector<uint8_t> buf(piece);
    size_t got = 0;
    for (;;) {
      auto n = r.Read(buf);
      if (!n) break;
      if (*n == 0 || *n > buf.size()) std::abort();
      got += *n;
      if (got > text.size() / 4 * 3) std::abort();
    }
  }

  // The same bytes as a peer's writes.
  std::string wire;
  std::string want;
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(text[at]), text.size() - at - 1);
    const std::string_view w = text.substr(at + 1, n);
    at += 1 + n;
    if (w.empty()) continue;  // a write sends at least one byte
    wire += common::Base64Encode(common::ByteView(reinterpret_cast<const uint8_t*>(w.data()), w.size()));
    want += w;
  }
  b64::Decoder d;
  std::string out;
  for (size_t at = 0; at < wire.size(); at += piece) {
    const std::string_view p = std::string_view(wire).substr(at, piece);
    if (!d.Push(common::ByteView(reinterpret_cast<const uint8_t*>(p.data()), p.size()))) std::abort();
    uint8_t buf[7];
    while (size_t n = d.Take(buf)) out.append(reinterpret_cast<const char*>(buf), n);
    if (d.Buffered() != 0) std::abort();
  }
  if (out != want) std::abort();
  return 0;
}
