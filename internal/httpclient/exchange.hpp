// The request and response exchange shared by Client and the one-shot Do:
// not for use outside internal/httpclient.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/url.hpp"
#include "internal/httpclient/client.hpp"

namespace velm::httpclient::detail {

// A kept connection that the server closed before answering.
inline constexpr common::ErrorKind ErrConnectionClosedEarly{"connection closed before the response"};

struct RoundTripOptions {
  DialFunc dial;
  std::optional<tls::Config> tls_config;
  bool keep_alive = false;
  // A body that ends early is returned as far as it came, and a body beyond
  // the limit is cut without a word (the one-shot Do).
  bool lenient_body = false;
  bool basic_auth_from_url = false;
};

struct RoundTripResult {
  int StatusCode = 0;
  std::string Status;
  httpclient::Header Header;
  common::Bytes Body;
  bool BodyTruncated = false;
  bool reusable = false;
};

// One request and its response, on a kept connection of impl (none: a new
// connection, closed afterwards) or a new one.
[[nodiscard]] common::Task<common::Result<RoundTripResult>> RoundTrip(Client::Impl* impl, const common::URL& url,
                                                                      const Request& req, const std::string& cookies,
                                                                      size_t max_body, const RoundTripOptions& opts);

}  // namespace velm::httpclient::detail
