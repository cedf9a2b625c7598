// One request through the server's HTTP client.
//
//   http_get URL [--dump PREFIX] [--pin FINGERPRINT]
//
// Prints the status and the body (at most 1 MiB), or "ERR: <message>" on
// standard error with exit status 1. "--dump" records the connection into a
// capture file in the working folder; "--pin" trusts the server by the
// SHA-256 of its certificate.
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "common/runtime.hpp"
#include "internal/httpclient/httpclient.hpp"

namespace e2e_tools::http_get {

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: http_get URL [--dump PREFIX] [--pin FINGERPRINT]\n", stderr);
    return 2;
  }
  auto req = velm::httpclient::NewRequest("GET", argv[1], "");
  if (!req) {
    std::fprintf(stderr, "ERR: %s\n", req.error().String().c_str());
    return 1;
  }
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dump") req->DumpPacketsPrefix = argv[i + 1];
    if (flag == "--pin") req->TLSConfig = velm::tls::MakeConfig(argv[i + 1]);
  }
  req->Timeout = std::chrono::seconds(20);
  common::Runtime rt(1);
  auto resp = common::asio::co_spawn(rt.MakeStrand(), velm::httpclient::Do(std::move(*req), 1 << 20),
                                     common::asio::use_future)
                  .get();
  rt.Stop();
  if (!resp) {
    std::fprintf(stderr, "ERR: %s\n", resp.error().String().c_str());
    return 1;
  }
  std::printf("%d\n%s", resp->StatusCode, resp->Body.c_str());
  return 0;
}

}  // namespace e2e_tools::http_get
