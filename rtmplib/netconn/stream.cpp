#include "rtmplib/netconn/stream.hpp"

namespace marvoth::netconn {

common::Task<common::Status> ReadFull(Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await s.ReadSome(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(common::ErrEOF)) co_return common::Fail(common::ErrUnexpectedEOF);
      co_return common::Fail(n.error());
    }
    got += *n;
  }
  co_return common::Ok();
}

common::Task<common::Status> WriteOne(Stream& s, common::ByteView b) {
  const common::ByteView bufs[] = {b};
  co_return co_await s.WriteAll(bufs);
}

}  // namespace marvoth::netconn
