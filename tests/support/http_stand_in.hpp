// A local HTTP/1.1 server for tests of code that talks to one (a webhook
// receiver, the Bot API, an authentication server): it records every request
// and answers each with a fixed answer or with what a handler returns.
//
//   testsupport::HTTPStandIn api({200, R"({"ok":true})"});
//   ... the code under test posts to api.URL() + "/bot1:A/sendMessage" ...
//   ASSERT_EQ(api.Requests().size(), 1u);
//
// It listens on a free loopback port from construction to destruction and
// serves on a thread of its own; connections are kept alive as HTTP/1.1
// allows. Beast stays inside its own source file, so a test that includes
// this header compiles no HTTP code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HTTPHeader = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::string Method;
  std::string Target;
  HTTPHeader Header;
  std::string Body;
  int Connection = 0;  // which connection to the server carried it, counted from 1

  // The first value of a header field (any case of its name), or "".
  std::string Get(std::string_view name) const;
};

struct HTTPAnswer {
  int Status = 200;
  std::string Body;
  bool Chunked = false;  // the body in chunked transfer coding instead of Content-Length
  bool Hang = false;     // read the request, then never answer
  HTTPHeader Header = {};
  bool Drop = false;   // close the connection without answering
  bool Close = false;  // answer, then close the connection
};

class HTTPStandIn {
 public:
  // Called on the server's thread, one request at a time.
  using Handler = std::function<HTTPAnswer(const HTTPRequest&)>;

  explicit HTTPStandIn(HTTPAnswer answer);
  explicit HTTPStandIn(Handler handler);
  ~HTTPStandIn();
  HTTPStandIn(const HTTPStandIn&) = delete;
  HTTPStandIn& operator=(const HTTPStandIn&) = delete;

  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  // The requests received so far, in order of arrival.
  std::vector<HTTPRequest> Requests() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

// An address on loopback where nothing listens (a port that was free a moment
// ago): "http://127.0.0.1:<port>".
std::string ClosedURL();

}  // namespace testsupport
