// An RTSP connection: requests, responses and interleaved frames read from
// one byte stream and written to another.
//
// `Read` looks at the next two bytes to tell what comes: 0x24 begins an
// interleaved frame, "RT" a response, the first two letters of a method the
// library uses ("AN", "DE", "GE", "OP", "PA", "PL", "RE", "SE", "TE") a
// request; any other byte is skipped (stray line ends between messages).
//
//   conn::Conn c(socket_reader, socket_writer);
//   auto m = c.Read();
//   if (auto* req = std::get_if<base::Request>(&*m)) { ... c.WriteResponse(res); }
//
// The frame `Read` returns is the connection's own record, valid until the
// next read; its payload is a new buffer each time and may be moved out.
//
// One task reads. Writes hand each message to the writer in one call, so
// messages never interleave as long as the writer serialises concurrent
// calls. Conn has no close: the owner closes the stream.
#pragma once

#include <cstddef>
#include <span>
#include <variant>

#include "common/buffered_reader.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "rtsplib/base/interleaved_frame.hpp"
#include "rtsplib/base/parser.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"

namespace rivelka::conn {

using Message = std::variant<base::Request, base::Response, base::InterleavedFrame*>;

namespace detail {
// Whether two bytes begin a request: the first two letters of a method the
// library uses.
[[nodiscard]] bool IsRequestStart(uint8_t a, uint8_t b);
}  // namespace detail

class Conn {
 public:
  // Reads through a 4096-byte buffer over `r`. Both streams must outlive
  // the connection.
  Conn(common::Reader& r, common::Writer& w) : br_(r, 4096), w_(w) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next message of any kind; errors as in base/parser.hpp, or the
  // reader's own error unchanged.
  [[nodiscard]] common::Result<Message> Read();
  // The next message, read as the given kind without looking at it first.
  [[nodiscard]] common::Result<base::Request> ReadRequest();
  [[nodiscard]] common::Result<base::Response> ReadResponse();
  [[nodiscard]] common::Result<base::InterleavedFrame*> ReadInterleavedFrame();

  // The writer's error, if any. Writing a message with a body sets its
  // "Content-Length".
  [[nodiscard]] common::Status WriteRequest(base::Request& req);
  [[nodiscard]] common::Status WriteResponse(base::Response& res);
  // Marshals the frame into `scratch` (at least its payload plus 4 bytes)
  // and writes exactly those bytes; allocates nothing.
  [[nodiscard]] common::Status WriteInterleavedFrame(const base::InterleavedFrame& fr, std::span<uint8_t> scratch);

 private:
  common::BufferedReader br_;
  common::Writer& w_;
  base::InterleavedFrameParser fr_;
};

}  // namespace rivelka::conn
