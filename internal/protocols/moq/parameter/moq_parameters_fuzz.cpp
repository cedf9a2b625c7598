// Fuzz target: parameter lists. The first input byte is the count the
// message would carry. A list read uses no more than the buffer, and
// writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocols/moq/parameter/parameter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velm::protocols::moq::parameter;
  if (size < 1) return 0;
  common::ByteView in(data + 1, size - 1);
  Parameters ps;
  auto used = ps.Unmarshal(data[0], in);
  if (!used) return 0;
  if (*used > in.size() || ps.size() != data[0]) std::abort();
  common::Bytes out(ps.MarshalSize());
  if (ps.MarshalTo(out) != out.size()) std::abort();
  Parameters back;
  auto again = back.Unmarshal(ps.size(), out);
  if (!again || *again != out.size() || back != ps) std::abort();
  return 0;
}
