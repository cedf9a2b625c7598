// Pieces shared by the connections that own an Asio byte stream (a TCP
// socket, or a socket behind a capture or a PROXY reader): the gathered write
// without a task, the mapping of the stream's errors, and dialing a TCP
// socket by "host:port".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace rivelka::conn {

// A stream's error as a connection reports it: ErrClosed once its owner
// closed it (whatever the stream said), ErrEOF when the peer ended it.
[[nodiscard]] common::Error MapStreamError(const boost::system::error_code& ec, bool closed);

// Frees a list whose capacity a burst grew beyond a few items (it is
// empty, or about to be refilled).
template <class T>
void ReleaseIfLarge(std::vector<T>& v) {
  constexpr size_t kKeep = 8;
  if (v.capacity() > kKeep) {
    std::vector<T>().swap(v);
  } else {
    v.clear();
  }
}

// NetConn::StartWrite over an Asio stream: one gathered write of the
// non-empty buffers of `bufs`, `done` on `ex` (never from within the call,
// ErrClosed at once when `closed` is set). `out` holds the buffer list while
// the write runs; `closed` is read again when the write ends, so the owner of
// both must outlive the write, as StartWrite's contract says.
template <class Stream>
void StartGatheredWrite(Stream& stream, const bool& closed, std::vector<boost::asio::const_buffer>& out,
                        const common::Strand& ex, std::span<const common::ByteView> bufs,
                        std::function<void(common::Status)> done) {
  if (closed) {
    boost::asio::post(ex, [done = std::move(done)] { done(common::Fail(ErrClosed)); });
    return;
  }
  out.clear();
  for (const auto& b : bufs) {
    if (!b.empty()) out.emplace_back(b.data(), b.size());
  }
  auto handler = [&closed, &out, done = std::move(done)](const boost::system::error_code& ec, size_t) {
    ReleaseIfLarge(out);
    if (ec) {
      done(common::Fail(MapStreamError(ec, closed)));
    } else {
      done(common::Ok());
    }
  };
  boost::asio::async_write(stream, std::span<const boost::asio::const_buffer>(out),
                           boost::asio::bind_executor(ex, std::move(handler)));
}

// A TCP socket connected to `address` ("host:port"; the host a literal IP
// address or a name to resolve), with Nagle's algorithm off. Fails with
// "dial tcp <address>: <reason>" (a port that is not a number 0-65535 is
// "invalid port").
[[nodiscard]] common::Task<common::Result<boost::asio::ip::tcp::socket>> DialTCPSocket(boost::asio::any_io_executor ex,
                                                                                       std::string address);

}  // namespace rivelka::conn
