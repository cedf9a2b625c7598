#include "internal/protocols/hls/client_http.hpp"

#include "internal/httpclient/client.hpp"

namespace velm::protocols::hls {

namespace {

class DefaultClientHTTP final : public sundrel::ClientHTTP {
 public:
  explicit DefaultClientHTTP(std::shared_ptr<velm::httpclient::Client> http) : http_(std::move(http)) {}

  common::Task<common::Result<sundrel::ClientHTTPResponse>> Do(sundrel::ClientHTTPRequest req,
                                                               size_t max_body) override {
    velm::httpclient::Request r;
    r.Method = "GET";
    r.URL = std::move(req.URL);
    r.Header = std::move(req.Header);
    auto res = co_await http_->Do(std::move(r), max_body);
    if (!res) co_return common::Fail(res.error());
    sundrel::ClientHTTPResponse out;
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

std::shared_ptr<sundrel::ClientHTTP> NewClientHTTP(std::shared_ptr<velm::httpclient::Client> http) {
  if (!http) {
    http = std::make_shared<velm::httpclient::Client>();
    http->Jar = std::make_shared<velm::httpclient::CookieJar>();
  }
  return std::make_shared<DefaultClientHTTP>(std::move(http));
}

}  // namespace velm::protocols::hls
