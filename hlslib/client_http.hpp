// HTTP as the HLS client needs it: one GET with its headers, answered by a
// status, a body read up to a limit and the URL that finally answered
// (after redirects).
//
// The client's user gives the implementation: the program's is
// velm::protocols::hls::NewClientHTTP (internal/protocols/hls/client_http.hpp),
// over its HTTP client; tests give their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/url.hpp"

namespace sundrel {

struct ClientHTTPRequest {
  common::URL URL;
  // Added to the request as they are; the user information of URL is sent
  // as Basic credentials by the default implementation.
  std::vector<std::pair<std::string, std::string>> Header;
};

struct ClientHTTPResponse {
  int StatusCode = 0;
  // At most the limit given to Do.
  common::Bytes Body;
  // The body was longer than the limit (and Body holds its beginning).
  bool BodyTruncated = false;
  // The URL of the request that produced this response, after redirects.
  common::URL URL;
};

class ClientHTTP {
 public:
  virtual ~ClientHTTP() = default;
  // A GET of req, bounded by the calling task: cancelling it ends the
  // request. Fails with the transport's error; any status is a response.
  [[nodiscard]] virtual common::Task<common::Result<ClientHTTPResponse>> Do(ClientHTTPRequest req,
                                                                            size_t max_body) = 0;
};

}  // namespace sundrel
