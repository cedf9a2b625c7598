/*
 * Adapts the program's HTTP client to the interface of the HLS client, moving each request into a
 * GET and the reply's fields back out.
 */
#include "hlslib/client_http.hpp"

#include "internal/httpclient/client.hpp"

namespace sundrel {

namespace {

class DefaultClientHTTP final : public ClientHTTP {
 public:
  explicit DefaultClientHTTP(std::shared_ptr<velm::httpclient::Client> http) : http_(std::move(http)) {}

  common::Task<common::Result<ClientHTTPResponse>> Do(ClientHTTPRequest req, size_t max_body) override {
    velm::httpclient::Request r;
    r.Method = "GET";
    r.URL = std::move(req.URL);
    r.Header = std::move(req.Header);
    auto res = co_await http_->Do(std::move(r), max_body);
    // Only a failed exchange stops here; an error status such as 404 goes on as a normal response
    // for the caller to judge.
    if (!res) co_return common::Fail(res.error());
    ClientHTTPResponse out;
    out.StatusCode = res->StatusCode;
    out.Body = std::move(res->Body);
    out.BodyTruncated = res->BodyTruncated;
    out.URL = std::move(res->URL);
    co_return out;
  }

 private:
  std::shared_ptr<velm::httpclient::Client> http_;
};

}  // namespace

std::shared_ptr<ClientHTTP> NewClientHTTP(std::shared_ptr<velm::httpclient::Client> http) {
  // A null client is replaced by a new one with its own cookie jar; a client passed in keeps
  // whatever jar setting it has.
  if (!http) {
    http = std::make_shared<velm::httpclient::Client>();
    http->Jar = std::make_shared<velm::httpclient::CookieJar>();
  }
  return std::make_shared<DefaultClientHTTP>(std::move(http));
}

}  // namespace sundrel
