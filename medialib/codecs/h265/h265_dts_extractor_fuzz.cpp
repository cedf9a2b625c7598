// Fuzz target: the H.265 decode-timestamp extractor on arbitrary access
// units. The input is a series of NAL units, each after a one-byte length; a
// length of 0 ends an access unit. When the first byte is odd, a valid
// parameter-set and IDR access unit goes first, so that the fuzzer reaches
// slice headers at once. Each access unit's PTS is the previous one plus the
// next input byte times 100, minus 5000.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/codecs/h265/syntax_test_util.hpp"
#include "medialib/codecs/h265/dts_extractor.hpp"

namespace {

using namespace pelkora::h265;

const std::vector<common::Bytes>& Start() {
  static const std::vector<common::Bytes> au = {
      testing::MakeSPS([](testing::SPSParams& p) {
        p.max_num_reorder_pics = 2;
        p.timing = {{1, 25}};
        p.sets = {{{-1}, {}}, {{-2}, {2}}, {{-1, -3}, {1}}};
      }),
      testing::MakePPS(testing::PPSParams{}),
      testing::MakeSlice([](testing::SliceParams& s) { s.type = NALUType::IDR_W_RADL, s.slice_type = 2; }),
  };
  return au;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DTSExtractor ex;
  ex.Initialize();
  int64_t pts = 90000;
  if (size > 0 && (data[0] & 1) != 0) {
    const std::vector<common::ByteView> au(Start().begin(), Start().end());
    (void)ex.Extract(au, pts);
  }
  size_t i = size > 0 ? 1 : 0;
  std::vector<common::ByteView> au;
  while (i < size) {
    const size_t len = data[i++];
    if (len == 0 || i + len > size) {
      pts += (i < size ? data[i] : 0) * 100 - 5000;
      (void)ex.Extract(au, pts);
      au.clear();
      if (len != 0) break;
      continue;
    }
    au.emplace_back(data + i, len);
    i += len;
  }
  if (!au.empty()) (void)ex.Extract(au, pts + 3000);
  return 0;
}
