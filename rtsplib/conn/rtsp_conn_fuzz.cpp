// Fuzz target: the connection reader (requests, responses and interleaved
// frames with their dispatch), with the input arriving in pieces whose size
// the first byte chooses. Every message read is written again, and its
// written size must match MarshalSize.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtsplib/base/reader_test_util.hpp"
#include "rtsplib/conn/conn.hpp"

namespace {

class NullWriter : public common::Writer {
 public:
  [[nodiscard]] common::Status Write(common::ByteView) override { return common::Ok(); }
};

template <typename M>
void Rewrite(M& m) {
  const size_t size = m.MarshalSize();
  if (m.Marshal().size() != size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> cuts;
  for (size_t at = piece; at < text.size(); at += piece) cuts.push_back(at);
  rivelka::base::testing::PieceReader src(text, std::move(cuts));
  NullWriter w;
  rivelka::conn::Conn c(src, w);
  std::vector<uint8_t> scratch(65536 + 4);
  for (int i = 0; i < 10000; ++i) {
    auto m = c.Read();
    if (!m) break;
    if (auto* req = std::get_if<rivelka::base::Request>(&*m)) {
      Rewrite(*req);
    } else if (auto* res = std::get_if<rivelka::base::Response>(&*m)) {
      Rewrite(*res);
    } else {
      auto* fr = std::get<rivelka::base::InterleavedFrame*>(*m);
      if (fr->Payload.size() > 65535 || fr->Channel > 255) std::abort();
      if (!c.WriteInterleavedFrame(*fr, scratch)) std::abort();
    }
  }
  return 0;
}
