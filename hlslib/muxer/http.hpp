// What the muxer needs of an HTTP exchange, so that the library depends on
// no HTTP implementation: the server adapts its own request and response to
// these.
//
//   co_await muxer.Handle(request, response);   // on the server's executor
//
// A handler sets headers, then the status, then writes the body; it may
// write nothing at all (the server then answers as it does for an unknown
// route). Bodies are handed over as shared bytes: the server keeps them alive
// until they are sent, so stored segments are never copied per viewer.
#pragma once

#include <functional>
#include <string_view>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace sundrel {

class Request {
 public:
  virtual ~Request() = default;
  // The URL path and the query as received (without "?").
  [[nodiscard]] virtual std::string_view Path() const = 0;
  [[nodiscard]] virtual std::string_view RawQuery() const = 0;
  // Completes when the client has gone (closed its connection); a request
  // waiting for content stops waiting then.
  [[nodiscard]] virtual common::Task<void> ClientGone() = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  // Before WriteHeader.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Once; a Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body. An error means the client is gone.
  [[nodiscard]] virtual common::Task<common::Status> Write(common::SharedBytes bytes) = 0;
};

using Handler = std::function<common::Task<void>(Request&, Response&)>;

}  // namespace sundrel
