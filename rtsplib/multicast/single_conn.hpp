// A multicast socket on one chosen interface (see conn.hpp).
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "rtsplib/multicast/conn.hpp"

namespace rivelka::multicast {

// Opens a socket on the group and port of `address` ("group:port", resolved
// as IPv4), joins the group on `intf`, sends multicast out of `intf` with a
// time-to-live of 16. Fails with the resolver's, the listen function's or
// the socket option's error; nothing stays open then. The answer's `Close`
// answers the socket's error.
[[nodiscard]] common::Result<std::unique_ptr<Conn>> NewSingleConn(const Interface& intf, std::string_view address,
                                                                  const ListenPacketFunc& listen_packet);

}  // namespace rivelka::multicast
