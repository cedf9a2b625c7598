// The RTMP opening handshake over a byte stream: the engines of
// handshake.hpp fed from the stream, their output written to it. Neither
// sets time limits: the caller bounds the handshake with its deadlines.
//
//   auto keys = co_await handshake::DoServer(stream, /*strict=*/false);
//   if (!keys) ...                        // the stream's or the engine's error
#pragma once

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtmplib/handshake/handshake.hpp"
#include "rtmplib/netconn/stream.hpp"

namespace marvoth::handshake {

// Runs the server side over a stream. Errors: the stream's, unchanged (end
// of stream included), and the engine's.
common::Task<common::Result<Keys>> DoServer(netconn::Stream& rw, bool strict, RandomSource random = cryptoRandRead);
// Runs the client side over a stream.
common::Task<common::Result<Keys>> DoClient(netconn::Stream& rw, bool encrypted, bool strict,
                                            RandomSource random = cryptoRandRead);

}  // namespace marvoth::handshake
