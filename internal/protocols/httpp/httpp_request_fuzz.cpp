// Fuzz target: what the HTTP helper reads of a request's header. The
// input's lines are an Origin, an allowed-origin entry, Authorization
// values, a Content-Type and a request target; they go through the origin
// check, the credentials reader, the reading of the target (an absolute
// path never names a host) and the request log (with a small body).
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/httpp_fuzz_util.hpp"

namespace {

using namespace velm::protocols::httpp;

class OneChunk final : public Body {
 public:
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (done_ || buf.empty()) co_return size_t(0);
    done_ = true;
    buf[0] = 'v';
    co_return size_t(1);
  }

 private:
  bool done_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = fuzzing::Lines(data, size, 6);

  (void)IsOriginAllowed(lines[0], {lines[1]});
  (void)IsOriginAllowed(lines[0], {"*"});
  Request r;
  r.Method = "POST";
  r.RequestURI = lines[5];
  if (auto u = common::ParseRequestURI(lines[5])) {
    if (lines[5].starts_with('/') && !u->Host.empty()) __builtin_trap();
    r.URL = std::move(*u);
  }
  r.Header.Add("Authorization", lines[2]);
  r.Header.Add(lines[3], lines[4]);
  r.Header.Add("Content-Type", lines[4]);
  r.Body = std::make_shared<OneChunk>();
  (void)Credentials(r);
  (void)ParseContentType(lines[4]);
  (void)CanonicalHeaderKey(lines[3]);

  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc, [&r]() -> common::Task<void> { (void)co_await RequestForLog(r); }, boost::asio::detached);
  ioc.run();
  return 0;
}
