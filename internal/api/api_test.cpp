/*
 * Checks the control API from two sides. The `APIParams` tests call the parsing, paging and
 * body-reading helpers directly, mostly with tables of inputs and exact error texts. The other
 * tests start a `Harness`, send real HTTP requests to its listener with `Curl`, and compare the
 * status and body with what the test owner (`parent`) and the captured log recorded. The two
 * closing tests hold a write inside the owner while `Close` runs, so there the order is: set the
 * hold flags, send from a second thread, wait for the hold, close.
 */
#include "internal/api/api.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <tuple>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/api/test_util.hpp"
#include "internal/conf/conf_codec.hpp"

namespace velm::api {
namespace {

using namespace velm::api::testing;

TEST(APIParams, Paging) {
  struct Case {
    // An empty `err` marks a query that must parse. Both numbers are read as unsigned, so "-1" is
    // a syntax error while 2147483648 (2^31) is a range error; 0 is refused for itemsPerPage with
    // a message of its own but is a valid page.
    std::string query;
    std::string err;
    int per = 0, page = 0;
  } cases[] = {
      {"", "", 100, 0},
      {"itemsPerPage=&page=", "", 100, 0},
      {"itemsPerPage=2&page=1", "", 2, 1},
      {"itemsPerPage=0", "invalid items per page", 0, 0},
      {"itemsPerPage=-1", "parsing \"-1\": invalid syntax", 0, 0},
      {"itemsPerPage=2147483648", "parsing \"2147483648\": value out of range", 0, 0},
      {"itemsPerPage=2147483647", "", 2147483647, 0},
      {"page=2147483648", "parsing \"2147483648\": value out of range", 0, 0},
      {"page=x", "parsing \"x\": invalid syntax", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = parsePage(c.query);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.query;
      EXPECT_EQ(p.error().Message(), c.err) << c.query;
      // A failed result holds no `Page`, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(p) << c.query;
    EXPECT_EQ(p->ItemsPerPage, c.per);
    EXPECT_EQ(p->Number, c.page);
  }
}

// With 3 items, 2 per page and page 1, the count is (3 + 1) / 2 = 2 and the slice runs from 2 to
// min(3, 4), leaving {2}. A page past the end keeps the count but empties the list, and an empty
// list has 0 pages whatever is asked. The last row multiplies the two largest accepted values,
// about 4.6e18, which fits only because the arithmetic is 64-bit.
TEST(APIParams, Paginate) {
  struct Case {
    int n, per, page;
    int pages;
    std::vector<int> items;
  } cases[] = {
      {0, 100, 0, 0, {}},       {0, 2, 7, 0, {}},         {3, 2, 1, 2, {2}},
      {3, 100, 5, 1, {}},       {3, 2, 0, 2, {0, 1}},     {4, 2, 1, 2, {2, 3}},
      {3, 2147483647, 2147483647, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> items;
    // Each item equals its index, so the expected list shows directly which positions the cut
    // kept.
    for (int i = 0; i < c.n; i++) items.push_back(i);
    EXPECT_EQ(paginate(items, Page{c.per, c.page}), c.pages) << c.n << " " << c.per << " " << c.page;
    EXPECT_EQ(items, c.items);
  }
}

// The length picks the form before the content is checked: 35 characters fail on length, whereas
// "urn:uuix:" plus an id has the accepted 45 and fails on its prefix. A "+" where a dash belongs
// and a final non-hexadecimal character both give the format error.
TEST(APIParams, UUIDForms) {
  const std::string id = "0f1e2d3c-4b5a-4968-8776-655443322110";
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {id, ""},
      {"0F1E2D3C-4B5A-4968-8776-655443322110", ""},
      {"urn:uuid:" + id, ""},
      {"URN:UUID:" + id, ""},
      {"{" + id + "}", ""},
      {"0f1e2d3c4b5a49688776655443322110", ""},
      {id.substr(0, 35), "invalid UUID length: 35"},
      {"", "invalid UUID length: 0"},
      {"urn:uuix:" + id, "invalid urn prefix: \"urn:uuix:\""},
      {"0f1e2d3c+4b5a-4968-8776-655443322110", "invalid UUID format"},
      {"0f1e2d3c-4b5a-4968-8776-65544332211g", "invalid UUID format"},
      {"0f1e2d3c4b5a4968877665544332211x", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = parseUUID(c.text);
    if (c.err.empty()) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a successful result.
      ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
      // Whatever form came in, the output is the lower-case dashed one.
      EXPECT_EQ(u->String(), id);
    } else {
      ASSERT_FALSE(u) << c.text;
      EXPECT_EQ(u.error().Message(), c.err);
    }
  }
}

TEST(APIParams, Name) {
  EXPECT_FALSE(parseName(""));
  EXPECT_EQ(parseName("").error().Message(), "invalid name");
  EXPECT_EQ(*parseName("live/program"), "live/program");
  // A leading slash is kept: the router has already removed its own, so one that remains belongs
  // to the name.
  EXPECT_EQ(*parseName("/x"), "/x");
}

// A body that hands out its bytes in chunks of at most 7.
class chunkBody final : public protocols::httpp::Body {
 public:
  explicit chunkBody(std::string s) : s_(std::move(s)) {}
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) override {
    // `pos_` never passes the size, so the subtraction cannot wrap. Once all bytes are handed out
    // the result is 0, which marks the end of the body.
    const size_t n = std::min({buf.size(), s_.size() - pos_, size_t(7)});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The limit itself is already too much. With a limit of 10, a body of 9 is read as 7 and 2,
// leaving a budget of 1 for the read that finds the end; a body of 10 is read as 7 and 3, and the
// next read fails on the empty budget before the end is seen.
TEST(APIParams, BodyBudget) {
  common::Runtime rt(1);
  for (const auto& [size, limit, ok] : {std::tuple{0, 10, true}, std::tuple{9, 10, true}, std::tuple{10, 10, false},
                                        std::tuple{11, 10, false}, std::tuple{100, 10, false}}) {
    chunkBody body(std::string(size, 'a'));
    // Blocking on the future keeps `body` alive until the coroutine, which holds a reference to
    // it, has finished.
    auto res = boost::asio::co_spawn(rt.MakeStrand(), readBody(body, limit), boost::asio::use_future).get();
    EXPECT_EQ(bool(res), ok) << size;
    if (ok) {
      EXPECT_EQ(res->size(), size_t(size));
    } else {
      EXPECT_EQ(res.error().Message(), "size exceeds maximum allowed");
    }
  }
}

// Each test gets a fresh fixture and so its own harness, which is why exact log counts and
// recorded calls can be checked without a reset.
class APIServer : public ::testing::Test {
 protected:
  Harness h_;
  void SetUp() override { h_.Start(); }
};

TEST_F(APIServer, AuthenticationAndRoutes) {
  const std::string base = h_.URL();
  // No credentials: 401 at once with the challenge, no line.
  auto r = Curl(base + "/v3/info");
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("Www-Authenticate: Basic realm=\"relaynox\""), std::string::npos) << r.headers;
  EXPECT_EQ(r.body, R"({"status":"error","error":"authentication error"})");
  // Wrong credentials: 401 without the challenge, one warning line.
  r = Curl("-u u:wrong " + base + "/v3/info");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.find("Www-Authenticate"), std::string::npos);
  EXPECT_EQ(h_.log.Count("failed to authenticate: wrong password"), 1) << h_.log.All();
  EXPECT_EQ(h_.log.Count("warn [API] [conn 127.0.0.1:"), 1) << h_.log.All();
  // The log still covers the first request, so a total of one also proves that the request without
  // credentials wrote no warning.
  EXPECT_EQ(h_.log.Count("warn "), 1);
  // A pre-flight on any URL: 204 without authentication.
  r = Curl("-X OPTIONS -H 'Access-Control-Request-Method: PATCH' " + base + "/nothing/here");
  EXPECT_EQ(r.status, 204);
  EXPECT_NE(r.headers.find("Access-Control-Allow-Methods: OPTIONS, GET, POST, PATCH, DELETE"), std::string::npos);
  EXPECT_NE(r.headers.find("Access-Control-Allow-Headers: Authorization, Content-Type"), std::string::npos);
  // OPTIONS without the header goes through authentication, then 404.
  r = Curl("-X OPTIONS -u u:p " + base + "/v3/info");
  // Without the pre-flight header OPTIONS is an ordinary method, and no route is registered for
  // it.
  EXPECT_EQ(r.status, 404);
  // Unknown URL: 401 without, plain 404 with credentials; another method too.
  EXPECT_EQ(Curl(base + "/v3/nothing").status, 401);
  r = Curl("-u u:p " + base + "/v3/nothing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // A known URL with the wrong method gets 404, not 405.
  EXPECT_EQ(Curl("-u u:p -X POST " + base + "/v3/info").status, 404);
  // Info.
  r = Curl("-u u:p " + base + "/v3/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);
  // The whole text is compared, so the field order and the shortened fraction ".5" are part of the
  // check.
  EXPECT_EQ(r.body, R"({"version":"v9.8.7","started":"2023-11-14T22:13:20.5Z"})");
  // Key set refresh.
  r = Curl("-u u:p -X POST " + base + "/v3/auth/jwks/refresh");
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(h_.auth.refreshes.load(), 1);
  // A bearer "user:pass" counts as credentials.
  EXPECT_EQ(Curl("-H 'Authorization: Bearer u:p' " + base + "/v3/info").status, 200);
}

TEST_F(APIServer, ConfigurationReadsAreRedacted) {
  // The credentials come first because the string is used as the start of a `Curl` argument list,
  // with the path appended to the URL.
  const std::string base = "-u u:p " + h_.URL();
  auto g = nlohmann::json::parse(Curl(base + "/v3/config/global/get").body);
  EXPECT_EQ(g["authInternalUsers"][0]["pass"], "<redacted>");
  EXPECT_EQ(g["dashboardPass"], "<redacted>");
  // Paths and path defaults have routes of their own and must not leak into the global answer.
  EXPECT_FALSE(g.contains("paths"));
  EXPECT_FALSE(g.contains("pathDefaults"));
  auto d = Curl(base + "/v3/config/path-defaults/get").body;
  // Both spellings of the route must give the same answer.
  EXPECT_EQ(d, Curl(base + "/v3/config/pathdefaults/get").body);
  EXPECT_EQ(nlohmann::json::parse(d)["srtReadPassphrase"], "<redacted>");
  auto p = nlohmann::json::parse(Curl(base + "/v3/config/paths/get/cam").body);
  EXPECT_EQ(p["publishKey"], "<redacted>");
  EXPECT_EQ(p["name"], "cam");
  // Searching the raw text of all three answers also finds a secret that appears under a key not
  // checked above.
  auto text = Curl(base + "/v3/config/global/get").body + d + p.dump();
  for (const char* secret : {"userpass1", "dashsecret", "readsecret12", "pubsecret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Paths get: exact names only.
  auto r = Curl(base + "/v3/config/paths/get/~^re.*$");
  EXPECT_EQ(r.status, 200) << r.body;
  // "record1" would match the regular expression entry just read, yet it gives 404: the lookup
  // compares names and does not resolve patterns.
  r = Curl(base + "/v3/config/paths/get/record1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"status":"error","error":"path configuration not found"})");
  // The route still matches with an empty name, so the handler answers 400 instead of the router's
  // 404.
  r = Curl(base + "/v3/config/paths/get/");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"status":"error","error":"invalid name"})");
  // A name with slashes.
  EXPECT_EQ(Curl(base + "/v3/config/paths/get/live/program").status, 200);
}

// `itemCount` is the total before the cut: 4 entries at 3 per page give (4 + 2) / 3 = 2 pages, and
// page 1 holds the last entry only. Names come in byte order, upper case before lower case and "~"
// last. A page past the end is an empty 200, not an error.
TEST_F(APIServer, PathListPaging) {
  const std::string base = h_.URL() + "/v3/config/paths/list";
  struct Case {
    std::string query;
    int status;
    int itemCount, pageCount;
    std::vector<std::string> names;
    std::string err;
  } cases[] = {
      {"", 200, 4, 1, {"Cam", "cam", "live/program", "~^re.*$"}, ""},
      {"?itemsPerPage=3&page=1", 200, 4, 2, {"~^re.*$"}, ""},
      {"?page=5", 200, 4, 1, {}, ""},
      {"?itemsPerPage=0", 400, 0, 0, {}, "invalid items per page"},
      {"?itemsPerPage=-1", 400, 0, 0, {}, "parsing \"-1\": invalid syntax"},
      {"?itemsPerPage=2147483648", 400, 0, 0, {}, "parsing \"2147483648\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = Curl("-u u:p '" + base + c.query + "'");
    ASSERT_EQ(r.status, c.status) << c.query << r.body;
    auto j = nlohmann::json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.err);
      continue;
    }
    EXPECT_EQ(j["itemCount"], c.itemCount);
    EXPECT_EQ(j["pageCount"], c.pageCount);
    std::vector<std::string> names;
    for (auto& it : j["items"]) names.push_back(it["name"]);
    EXPECT_EQ(names, c.names) << c.query;
  }
  // A refused query is also logged, not just answered.
  EXPECT_GE(h_.log.Count("[API] invalid items per page"), 1);
}

TEST_F(APIServer, WritesAndTheirRefusals) {
  const std::string base = "-u u:p " + h_.URL() + "/v3/config";
  // An empty `answer` skips the body comparison, as for the truncated JSON, where only the status
  // and the missing owner call are checked. Unknown fields, null lists and empty names are refused
  // before the owner is called; an existing or missing path is refused by the owner itself, so
  // those rows do list a call.
  struct Case {
    std::string method, url, body;
    int status;
    std::string answer;
    std::string call;  // what the owner saw, "" when not called
  } cases[] = {
      {"PATCH", "/global/patch", R"({"logLevel":"debug"})", 200, R"({"status":"ok"})",
       R"(global {"logLevel":"debug"})"},
      {"PATCH", "/global/patch", R"({"nope":1})", 400, R"({"status":"error","error":"json: unknown field \"nope\""})",
       ""},
      {"PATCH", "/global/patch", R"({"authInternalUsers":[{"user":"x","permissions":null}]})", 400,
       R"({"status":"error","error":"cannot set slice \"authInternalUsers[0].permissions\" to nil"})", ""},
      {"PATCH", "/global/patch", R"({"logLevel":)", 400, "", ""},
      {"PATCH", "/path-defaults/patch", R"({"record":true})", 200, R"({"status":"ok"})",
       R"(defaults {"record":true})"},
      {"PATCH", "/pathdefaults/patch", R"({"record":false})", 200, R"({"status":"ok"})",
       R"(defaults {"record":false})"},
      {"POST", "/paths/add/new", R"({"source":"publisher"})", 200, R"({"status":"ok"})",
       R"(add new {"source":"publisher"})"},
      {"POST", "/paths/add/cam", "{}", 400, R"({"status":"error","error":"path already exists"})", "add cam {}"},
      {"PATCH", "/paths/patch/none", "{}", 404, R"({"status":"error","error":"path not found"})", "patch none {}"},
      {"POST", "/paths/replace/other", "{}", 200, R"({"status":"ok"})", "replace other {}"},
      {"DELETE", "/paths/delete/none", "", 404, R"({"status":"error","error":"path not found"})", "delete none"},
      {"DELETE", "/paths/delete/cam", "", 200, R"({"status":"ok"})", "delete cam"},
      {"POST", "/paths/add/", "{}", 400, R"({"status":"error","error":"invalid name"})", ""},
      {"PATCH", "/paths/patch/", "{}", 400, R"({"status":"error","error":"invalid name"})", ""},
      {"DELETE", "/paths/delete/", "", 400, R"({"status":"error","error":"invalid name"})", ""},
  };
  for (const auto& c : cases) {
    // Dropping the last 7 characters removes "/config" and leaves the URL at "/v3", to which the
    // full path of the read is added.
    const std::string before = Curl(base.substr(0, base.size() - 7) + "/config/global/get").body;
    auto r = Curl("-X " + c.method + " --data-binary '" + c.body + "' " + base + c.url);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.url << " " << c.body << " " << r.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.url << " " << c.body;
    }
    // Taking the call also clears it, so a row that expects "" is not confused by the write of the
    // row before.
    EXPECT_EQ(h_.parent.TakeCall(), c.call) << c.url << " " << c.body;
    if (c.status != 200) {
      EXPECT_EQ(Curl(base.substr(0, base.size() - 7) + "/config/global/get").body, before);
    }
  }
}

TEST_F(APIServer, BodyOverTheBudget) {
  const std::string big = h_.dir + "/big.json";
  {
    FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string chunk(1 << 20, ' ');
    // Ten chunks of 1 MiB fill the budget exactly and "{}" goes 2 bytes over. Leading spaces are
    // valid JSON, so only the size can cause the refusal.
    for (int i = 0; i < 10; i++) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fwrite("{}", 1, 2, f);
    std::fclose(f);
  }
  // The empty `Expect:` stops curl from asking for a "100 Continue" before it sends a large body.
  auto r = Curl("-u u:p -H Expect: -X PATCH --data-binary @" + big + " " + h_.URL() + "/v3/config/global/patch");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"status":"error","error":"size exceeds maximum allowed"})");
  EXPECT_EQ(h_.parent.TakeCall(), "");
  // Just below the budget is read whole.
  ASSERT_EQ(truncate(big.c_str(), kMaxBodySize - 1), 0);
  // "r+" keeps the content, where "w" would empty the file. The file is now kMaxBodySize - 1 bytes
  // long, so writing 2 bytes at kMaxBodySize - 3 replaces the last two spaces and leaves the
  // length unchanged.
  std::FILE* f = std::fopen(big.c_str(), "r+");
  std::fseek(f, kMaxBodySize - 3, SEEK_SET);
  std::fwrite("{}", 1, 2, f);
  std::fclose(f);
  r = Curl("-u u:p -H Expect: -X PATCH --data-binary @" + big + " " + h_.URL() + "/v3/config/global/patch");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(h_.parent.TakeCall(), "global {}");
}

TEST_F(APIServer, WriteWaitingWhenTheAPICloses) {
  // Must be set before the request is sent, or the owner could answer the write at once.
  h_.parent.hold = true;
  // The request blocks until its reply arrives, so it needs a thread of its own while this one
  // closes the API.
  auto reply = std::async(std::launch::async, [&] {
    return Curl("-u u:p -X PATCH --data-binary '{\"logLevel\":\"warn\"}' " + h_.URL() + "/v3/config/global/patch");
  });
  // Closing earlier could stop the listener before the write reached the owner, and there would be
  // no waiting write to answer.
  h_.parent.WaitHeld();
  h_.api->Close();
  auto r = reply.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"error","error":"API is closing, retry"})");
  // The owner saw the write withdrawn.
  h_.parent.WaitWithdrawn();
  EXPECT_EQ(h_.log.Count("[API] API is closing, retry"), 1);
  // This does not count the refusal line, whose text after the prefix is "API is closing".
  EXPECT_EQ(h_.log.Count("[API] closing"), 1);
}

}  // namespace
}  // namespace velm::api

namespace velm::api {
namespace {

using namespace velm::api::testing;

// The owner took the write (validated it) and its reload closes the API:
// the write went through.
TEST(APIWrites, TakenWriteWhenTheAPICloses) {
  Harness h;
  h.Start();
  h.parent.hold = true;
  // The only difference from the untaken case: the change is already in the owner's hands when
  // `Close` runs, so it can no longer be withdrawn.
  h.parent.holdTaken = true;
  auto reply = std::async(std::launch::async, [&] {
    return Curl("-u u:p -X PATCH --data-binary '{\"logLevel\":\"warn\"}' " + h.URL() + "/v3/config/global/patch");
  });
  h.parent.WaitHeld();
  h.api->Close();
  auto r = reply.get();
  // A 503 here would tell the client to retry a change that has been applied.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(h.log.Count("API is closing"), 0);
}

}  // namespace
}  // namespace velm::api
