// The HLS client's HTTP over the program's HTTP client (internal/httpclient):
// connections kept alive, at most 10 redirects followed, cookies kept; the
// time-out, dialer and TLS settings come from the client handed in, when one
// is:
//
//   auto http = std::make_shared<velm::httpclient::Client>();
//   http->Timeout = read_timeout;
//   http->TLSConfig = velm::tls::MakeConfig(fingerprint);
//   client.HTTPClient = velm::protocols::hls::NewClientHTTP(http);
#pragma once

#include <memory>

#include "hlslib/client/http.hpp"

namespace velm::httpclient {
class Client;
}

namespace velm::protocols::hls {

// None: a new client with a cookie store of its own and no time-out.
[[nodiscard]] std::shared_ptr<sundrel::ClientHTTP> NewClientHTTP(std::shared_ptr<httpclient::Client> http = nullptr);

}  // namespace velm::protocols::hls
