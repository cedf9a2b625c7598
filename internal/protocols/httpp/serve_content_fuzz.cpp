// Fuzz target: the request header fields that serving stored content reads.
// The input's lines are a "Range" value, an "If-None-Match", an "If-Match",
// an "If-Modified-Since", an "If-Range" and a method; each goes through its
// parser and then, all together, through ServeContent over a small content.
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocols/httpp/httpp_fuzz_util.hpp"
#include "internal/protocols/httpp/serve_content.hpp"

namespace {

using namespace velm::protocols::httpp;

// Takes the response and drops it.
class Discard final : public ResponseWriter {
 public:
  velm::protocols::httpp::Header& Header() override { return header_; }
  void WriteHeader(int) override {}
  common::Task<common::Status> Write(std::string_view) override { co_return common::Ok(); }
  common::Task<common::Status> Flush() override { co_return common::Ok(); }
  common::Result<Hijacked> Hijack() override { return common::Fail("hijack not supported"); }
  void SetWriteTimeout(std::chrono::nanoseconds) override {}

 private:
  velm::protocols::httpp::Header header_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = fuzzing::Lines(data, size, 6);

  (void)ParseRange(lines[0], 1000);
  (void)ParseRange(lines[0], 0);
  (void)ParseHTTPDate(lines[3]);
  (void)ContentTypeByName(lines[5]);

  Request r;
  r.Method = lines[5].empty() ? "GET" : lines[5];
  r.Header.Add("Range", lines[0]);
  r.Header.Add("If-None-Match", lines[1]);
  r.Header.Add("If-Match", lines[2]);
  r.Header.Add("If-Modified-Since", lines[3]);
  r.Header.Add("If-Unmodified-Since", lines[3]);
  r.Header.Add("If-Range", lines[4]);
  boost::asio::io_context ioc;
  boost::asio::co_spawn(
      ioc,
      [&r]() -> common::Task<void> {
        Discard w;
        w.Header().Set("ETag", "\"abc\"");
        StringContent content("0123456789");
        co_await ServeContent(w, r, "a.js", std::chrono::system_clock::from_time_t(784111777), content);
      },
      boost::asio::detached);
  ioc.run();
  return 0;
}
