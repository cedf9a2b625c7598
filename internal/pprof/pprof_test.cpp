#include "internal/pprof/pprof.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include "common/runtime.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/shell.hpp"

namespace velm::pprof {
namespace {

using namespace std::chrono_literals;
using testsupport::Curl;

TEST(PPROFSymbol, Answer) {
  const auto lookup = [](uintptr_t pc) -> std::string { return pc == 0x1234 ? "main" : pc == 77 ? "f" : ""; };
  struct Case {
    std::string_view words;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", "num_symbols: 1\n"},
      {"0x1234", "num_symbols: 1\n0x1234 main\n"},
      {"0x1234+0x99+77+zz+0x+0", "num_symbols: 1\n0x1234 main\n0x4d f\n"},
      {"0X1234+", "num_symbols: 1\n0x1234 main\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SymbolAnswer(c.words, lookup), c.want) << c.words;
}

class PPROFListener : public ::testing::Test {
 protected:
  common::Runtime rt_{4};
  testsupport::LogLines log_;
  PPROF p_;

  void SetUp() override {
    p_.Runtime = &rt_;
    p_.Address = "127.0.0.1:0";
    p_.ReadTimeout = 10s;
    p_.WriteTimeout = 10s;
    p_.AuthErrorDelay = 0ns;
    p_.AuthManager = [](auth::Request req) -> common::Task<auth::Result> {
      EXPECT_EQ(req.Action.String(), "pprof");
      const auto& c = *req.Credentials;
      if (c.User.empty()) co_return tl::unexpected(auth::Error{common::Error("credentials are missing"), true});
      if (c.User != "u" || c.Pass != "p") {
        co_return tl::unexpected(auth::Error{common::Error("wrong credentials"), false});
      }
      co_return std::string("u");
    };
    p_.Parent = &log_;
    ASSERT_TRUE(p_.Initialize());
  }
  void TearDown() override { p_.Close(); }
  std::string URL(const std::string& target, bool creds = true) {
    return "'http://" + std::string(creds ? "u:p@" : "") + p_.ListenAddress() + target + "'";
  }
};

TEST_F(PPROFListener, StepsAndPages) {
  log_.WaitFor("[pprof] started with listener on 127.0.0.1:0 (TCP/HTTP)");
  auto none = Curl(URL("/debug/pprof/", false));
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.headers.find("Www-Authenticate: Basic realm=\"relaynox\""), std::string::npos) << none.headers;
  EXPECT_EQ(none.body, R"({"status":"error","error":"authentication error"})");
  auto pre = Curl("-X OPTIONS -H 'Access-Control-Request-Method: GET' " + URL("/debug/pprof/heap", false));
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.headers.find("Access-Control-Allow-Methods: OPTIONS, GET"), std::string::npos);
  auto outside = Curl(URL("/metrics"));
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "404 page not found");

  struct Case {
    std::string target;
    int status;
    std::string_view contains;
  };
  const std::vector<Case> cases = {
      {"/debug/pprof/", 200, "<a href=\"profile\">profile</a>"},
      {"/debug/pprof/cmdline", 200, "pprof_tests"},
      {"/debug/pprof/heap", 200, "allocator statistics:\narena: "},
      {"/debug/pprof/allocs", 200, "allocator statistics:\n"},
      {"/debug/pprof/threadcreate", 200, "threadcreate profile: total "},
      {"/debug/pprof/goroutine", 200, "threads: total "},
      {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
      {"/debug/pprof/trace?seconds=1", 501, "profile not supported: trace"},
      {"/debug/pprof/block", 501, "profile not supported: block"},
      {"/debug/pprof/mutex", 501, "profile not supported: mutex"},
      {"/debug/pprof/profile?seconds=301", 400, "exceeds the limit of 300 seconds"},
      {"/debug/pprof/nothing", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Curl(URL(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target << ": " << r.body.substr(0, 300);
  }

  // One stack per thread, each under its header.
  auto stacks = Curl(URL("/debug/pprof/goroutine"));
  const auto total = std::atoi(stacks.body.substr(std::strlen("threads: total ")).c_str());
  size_t headers = 0;
  for (size_t pos = 0; (pos = stacks.body.find("\nthread ", pos)) != std::string::npos; pos++) headers++;
  EXPECT_EQ(headers, static_cast<size_t>(total));
  EXPECT_GE(total, 5);  // the test's thread and the runtime's four

  // A function of the program by address, GET and POST.
  const auto addr = common::Sprintf("0x%x", reinterpret_cast<uintptr_t>(&SymbolAnswer));
  for (const auto& how : {std::string("'") + "http://u:p@" + p_.ListenAddress() + "/debug/pprof/symbol?" + addr + "'",
                          "--data '" + addr + "+0x1' " + URL("/debug/pprof/symbol")}) {
    auto r = Curl(how);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(addr + " velm::pprof::SymbolAnswer("), std::string::npos) << r.body;
  }
}

TEST_F(PPROFListener, OneCPUProfileAtATimeAndCloseEndsIt) {
  auto first = std::async(std::launch::async, [&] { return Curl(URL("/debug/pprof/profile?seconds=120")); });
  log_.WaitFor("CPU profile started");
  auto second = Curl(URL("/debug/pprof/profile?seconds=1"));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "could not enable CPU profiling: a CPU profile is already being taken\n");
  // Closing ends the running profile, which is still delivered.
  p_.Close();
  auto r = first.get();
  EXPECT_EQ(r.status, 200);
  ASSERT_GE(r.body.size(), 40u);
  uint64_t header[5];
  std::memcpy(header, r.body.data(), sizeof(header));
  EXPECT_EQ(header[1], 3u);
}

}  // namespace
}  // namespace velm::pprof
