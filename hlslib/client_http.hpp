// HTTP as the HLS client needs it: one GET with its headers, answered by a
// status, a body read up to a limit and the URL that finally answered
// (after redirects).
//
// `NewClientHTTP` gives the default implementation, over the program's HTTP
// client (internal/httpclient): connections kept alive, at most 10
// redirects followed, cookies kept; its time-out, dialer and TLS settings
// come from the client handed in, when one is:
//
//   auto http = std::make_shared<velm::httpclient::Client>();
//   http->Timeout = read_timeout;
//   http->TLSConfig = velm::protocols::tls::MakeConfig(fingerprint);
//   client.HTTPClient = sundrel::NewClientHTTP(http);
//
// Tests and other users may give their own implementation.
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

namespace velm::httpclient {
class Client;
}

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

// The default implementation over http; none: a new client with a cookie
// store of its own and no time-out.
[[nodiscard]] std::shared_ptr<ClientHTTP> NewClientHTTP(std::shared_ptr<velm::httpclient::Client> http = nullptr);

}  // namespace sundrel
