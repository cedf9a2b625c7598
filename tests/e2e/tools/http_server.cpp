// A small server on the HTTP server helper, for curl and openssl to talk to.
//
//   http_server [--address A] [--tls CERT KEY] [--origin O]... [--trusted NET]...
//               [--debug] [--dump PREFIX]
//
// Routes (every method):
//   /echo/*rest   answers JSON: method, proto ("HTTP/1.1", "HTTP/2.0"),
//                 path, rest, query, remote (RemoteAddr behind trusted
//                 proxies), user, pass, token (what the client offered),
//                 bodySize and bodySha256 (of the whole body it read)
//   /big          answers 100,000 bytes of text
// Prints "listening <address>" once it serves, logs to standard error
// ("--debug" for the request log), and closes on SIGTERM or SIGINT (or
// when standard input ends), printing "closed".
#include <openssl/evp.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "internal/protocols/httpp/router.hpp"

namespace e2e_tools::http_server {

namespace {

using namespace velm;
namespace httpp = velm::protocols::httpp;

class StderrLog final : public logger::Writer {
 public:
  explicit StderrLog(bool debug) : level_(debug ? logger::Level::Debug : logger::Level::Info) {}
  bool Enabled(logger::Level l) const override { return l >= level_; }
  void LogText(logger::Level l, std::string_view text) override {
    std::string line = std::string(logger::String(l)) + " " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }

 private:
  logger::Level level_;
};

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return common::HexEncode(common::ByteView(digest, len));
}

common::Task<void> Echo(httpp::Context& c) {
  auto body = co_await httpp::ReadAll(*c.Req.Body, 64 << 20);
  const auto creds = httpp::Credentials(c.Req);
  nlohmann::json j;
  j["method"] = c.Req.Method;
  j["proto"] = "HTTP/" + std::to_string(c.Req.ProtoMajor) + "." + std::to_string(c.Req.ProtoMinor);
  j["path"] = c.Req.URL.Path;
  j["rest"] = c.Param("rest");
  j["query"] = c.Req.URL.RawQuery;
  j["remote"] = httpp::RemoteAddr(c);
  j["user"] = creds.User;
  j["pass"] = creds.Pass;
  j["token"] = creds.Token;
  j["bodySize"] = body ? body->size() : 0;
  j["bodySha256"] = body ? Sha256(*body) : "";
  co_await c.Writer.Respond(200, "application/json", j.dump());
}

common::Task<void> Big(httpp::Context& c) {
  c.Writer.Header().Set("Content-Type", "text/plain");
  const std::string line(999, 'x');
  for (int i = 0; i < 100; ++i) {
    if (!co_await c.Writer.Write(line + "\n")) co_return;
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::string address = "127.0.0.1:0";
  std::string cert, key, dump;
  std::vector<std::string> origins;
  conf::IPNetworks trusted;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (a == "--tls" && i + 2 < argc) {
      cert = argv[++i];
      key = argv[++i];
    } else if (a == "--origin" && i + 1 < argc) {
      origins.emplace_back(argv[++i]);
    } else if (a == "--trusted" && i + 1 < argc) {
      trusted.push_back(*conf::IPNetwork::Parse(argv[++i]));
    } else if (a == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if (a == "--debug") {
      debug = true;
    } else {
      std::fprintf(stderr, "usage: http_server [--address A] [--tls CERT KEY] [--origin O]... [--trusted NET]... "
                           "[--debug] [--dump PREFIX]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  common::Runtime rt(2);
  StderrLog log(debug);
  httpp::Router router;
  router.SetTrustedProxies(trusted);
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "HEAD"}) {
    router.Handle(method, "/echo/*rest", Echo);
  }
  router.GET("/big", Big);

  httpp::Server s;
  s.Runtime = &rt;
  s.Address = address;
  s.AllowOrigins = origins;
  s.ReadTimeout = std::chrono::seconds(10);
  s.WriteTimeout = std::chrono::seconds(10);
  s.Encryption = !cert.empty();
  s.ServerCert = cert;
  s.ServerKey = key;
  s.AllowAutoCert = cert == "auto.crt" && key == "auto.key";
  s.DumpPackets = !dump.empty();
  s.DumpPacketsPrefix = dump;
  s.Handler = router.AsHandler();
  s.Parent = &log;
  if (auto st = s.Initialize(); !st) {
    std::fprintf(stderr, "ERR: %s\n", st.error().String().c_str());
    return 1;
  }
  std::printf("listening %s\n", address.starts_with("unix://") ? address.c_str() : s.ListenAddress().c_str());
  std::fflush(stdout);

  // Ends on a signal, or when standard input closes.
  std::thread stdin_watch([] {
    char c;
    while (std::cin.get(c)) {
    }
    kill(getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&signals, &sig);
  s.Close();
  rt.Stop();
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace e2e_tools::http_server
