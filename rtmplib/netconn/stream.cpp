#include "rtmplib/netconn/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marvoth::netconn {

namespace {

common::Task<common::Status> WaitPosted(Stream* s) {
  // Not within StartWaitReadable, even when the wait ends at once.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return co_await s->WaitReadable();
}

}  // namespace

void Stream::StartWaitReadable(std::function<void(common::Status)> done) {
  boost::asio::co_spawn(GetExecutor(), WaitPosted(this),
                        [done = std::move(done)](const std::exception_ptr& e, common::Status st) {
                          done(e ? common::Status(common::Fail("terminated")) : std::move(st));
                        });
}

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
