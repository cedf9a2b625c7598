// A program on the library's RTSP server with a scripted handler, for tests
// against real RTSP clients (curl, ffprobe, openssl s_client).
//
//   rtsp_library_server [--auth USER:PASS:METHODS] [--tls CERT KEY]
//
// Listens on a free loopback TCP port, prints "port=N" on a line, and runs
// until it gets SIGTERM or SIGINT. DESCRIBE is answered with a fixed SDP
// (one G.711 u-law audio track) given as the response body. With --auth
// (METHODS a comma-separated list of "basic" and "digest"), DESCRIBE needs
// credentials, checked by the connection with those methods: a request
// without credentials is challenged, refused credentials end the
// connection. With --tls the listener speaks TLS with that certificate and
// key.
//
// Every request read and every connection that ends print one JSON line:
//   {"event":"request","method":"DESCRIBE","url":"rtsp://..."}
//   {"event":"conn_closed","error":"authentication error"}
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server.hpp"
#include "rtsplib/server_conn.hpp"

namespace {

using namespace rivelka;

const std::string kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Scripted\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=0\r\n";

std::mutex out_mutex;

void PrintLine(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Options {
  std::string user;
  std::string pass;
  std::vector<auth::VerifyMethod> methods;
  std::string cert;
  std::string key;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--auth" && i + 1 < argc) {
      const std::string v = argv[++i];
      const size_t c1 = v.find(':');
      const size_t c2 = v.find(':', c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) return false;
      o.user = v.substr(0, c1);
      o.pass = v.substr(c1 + 1, c2 - c1 - 1);
      std::string rest = v.substr(c2 + 1) + ",";
      for (size_t p = 0, q; (q = rest.find(',', p)) != std::string::npos; p = q + 1) {
        const std::string m = rest.substr(p, q - p);
        if (m == "basic") o.methods.push_back(auth::VerifyMethodBasic);
        if (m == "digest") o.methods.push_back(auth::VerifyMethodDigestMD5);
      }
    } else if (a == "--tls" && i + 2 < argc) {
      o.cert = argv[++i];
      o.key = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseArgs(argc, argv, opts)) {
    std::fprintf(stderr, "usage: %s [--auth USER:PASS:METHODS] [--tls CERT KEY]\n", argv[0]);
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  common::Runtime runtime(2);
  Server s;
  s.Runtime = &runtime;
  s.RTSPAddress = "127.0.0.1:0";
  if (!opts.methods.empty()) s.AuthMethods = opts.methods;
  if (!opts.cert.empty()) {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(opts.cert);
    ctx->use_private_key_file(opts.key, boost::asio::ssl::context::pem);
    s.TLSConfig = ctx;
  }

  s.Handler.OnRequest = [](ServerConn*, const base::Request& req) {
    PrintLine(common::Sprintf(R"({"event":"request","method":%q,"url":%q})", req.Method,
                              req.URL ? req.URL->String() : std::string("*")));
  };
  s.Handler.OnConnClose = [](ServerHandlerOnConnCloseCtx ctx) -> common::Task<void> {
    PrintLine(common::Sprintf(R"({"event":"conn_closed","error":%q})", ctx.Error.Message()));
    co_return;
  };
  s.Handler.OnDescribe = [&opts](ServerHandlerOnDescribeCtx ctx) -> common::Task<ServerStreamAnswer> {
    ServerStreamAnswer a;
    if (!opts.user.empty() && !ctx.Conn->VerifyCredentials(*ctx.Request, opts.user, opts.pass)) {
      a.Response.StatusCode = base::StatusUnauthorized;
      a.Error = liberrors::ErrServerAuth{};
      co_return a;
    }
    a.Response.StatusCode = base::StatusOK;
    a.Response.Body = common::Bytes(kSDP.begin(), kSDP.end());
    co_return a;
  };

  if (auto ok = s.Start(); !ok) {
    std::fprintf(stderr, "start: %s\n", std::string(ok.error().Message()).c_str());
    return 1;
  }
  PrintLine(common::Sprintf("port=%d", s.NetListener()->Addr().port()));

  int sig = 0;
  sigwait(&signals, &sig);
  s.Close();
  return 0;
}
