// A multicast socket on every multicast-capable interface (see conn.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "rtsplib/multicast/conn.hpp"

namespace rivelka::multicast {

// Opens a receiving socket on the group and port of `address` ("group:port",
// resolved as IPv4) and joins the group on each interface that has the
// multicast flag, in index order; an interface that refuses the join is
// skipped. Unless `read_only`, opens one sending socket per joined interface
// (on the same address and port), sending out of that interface with a
// time-to-live of 16.
//
// The answer reads from the receiving socket; `WriteTo` sends the datagram
// once through every sending socket, in order, trying all even after a
// failure, and answers the count of the last send and the first error (0
// and none when read-only); `Close` closes every socket and answers no
// error; `SetReadBuffer` and `NativeHandle` are those of the receiving
// socket.
//
// Fails with the resolver's or listen function's error, the error of
// listing the interfaces, "no multicast-capable interfaces found", or the
// error of a sending socket; nothing stays open then.
[[nodiscard]] common::Result<std::unique_ptr<Conn>> NewMultiConn(std::string_view address, bool read_only,
                                                                 const ListenPacketFunc& listen_packet);

}  // namespace rivelka::multicast
