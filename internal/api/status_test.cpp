/*
 * Drives the control API over HTTP with curl against fake servers and compares status codes and
 * bodies. A test hands its fakes to the harness through Configure, which must be set before Start
 * because Start runs it just ahead of Initialize. The cases of a table go in order to one running
 * API, so a kick in one row changes what later rows see. Server pointers left unset must leave
 * their routes unknown, which the page-not-found rows check. The path containment check is called
 * directly, without a server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/test_util.hpp"

namespace velm::api {
namespace {

using namespace velm::api::testing;

const std::string kID = "0f1e2d3c-4b5a-4968-8776-655443322110";

// The id must be a valid UUID text, since the parse result is dereferenced without a test.
defs::APIRTSPSession Session(const std::string& id, const std::string& query) {
  defs::APIRTSPSession s;
  s.ID = *common::UUID::Parse(id);
  s.Path = "cam";
  s.State = "read";
  s.Query = query;
  return s;
}

class APIStatus : public ::testing::Test {
 protected:
  Harness h_;
  FakeRTSP rtsp_, rtsps_;
  FakePathManager pm_;
  void SetUp() override {
    // The first query mixes secret parameters with a plain x=1, so a row can tell redacted values
    // from a lost query. The second session gives the paging row its two pages. rtsps_ stays
    // empty, so the same id is unknown there.
    rtsp_.sessions = {Session(kID, "key=abc&x=1&token=t0k&pass=p&passphrase=pp&jwt=j"),
                      Session("11111111-2222-4333-8444-555555555555", "")};
    defs::APIPath p;
    p.Name = "cam";
    pm_.paths = {p};
    h_.Configure = [this](API& a) {
      a.RTSPServer = &rtsp_;
      a.RTSPSServer = &rtsps_;
      a.PathManager = &pm_;
    };
    h_.Start();
  }
  // The credentials are the pair that FakeAuth accepts. The URL is quoted because a query can hold
  // &, which a shell would take as the end of the command.
  Reply Get(const std::string& url, const std::string& method = "GET") {
    return Curl("-u u:p -X " + method + " '" + h_.URL() + "/v3" + url + "'");
  }
};

// The kick removes the first session, so rows that need it have to stay above the kick, and the
// get after it must answer 404.
TEST_F(APIStatus, Table) {
  const std::string urn = "urn:uuid:" + kID;
  std::string digits;
  // Leaves 32 hex digits, one of the three id spellings the get route must accept. Cutting one
  // character off the 36 of kID gives the 35 in the expected length error.
  for (char c : kID) {
    if (c != '-') digits += c;
  }
  struct Case {
    std::string method, url;
    int status;
    std::string err;  // the error, or a text the answer holds
  } cases[] = {
      {"GET", "/rtsp/sessions/get/" + kID, 200,
       "\"query\":\"key=<redacted>&x=1&token=<redacted>&pass=<redacted>&passphrase=<redacted>&jwt=<redacted>\""},
      {"GET", "/rtspsessions/get/" + urn, 200, "\"id\":\"" + kID + "\""},
      {"GET", "/rtspsessions/get/" + digits, 200, "\"id\":\"" + kID + "\""},
      {"GET", "/rtsp/sessions/get/" + kID.substr(1), 400, "invalid UUID length: 35"},
      {"GET", "/rtsps/sessions/get/" + kID, 404, "session not found"},
      {"GET", "/rtspssessions/get/" + kID, 404, "session not found"},
      {"GET", "/rtsp/conns/get/" + kID, 404, "connection not found"},
      {"GET", "/rtsp/sessions/list?itemsPerPage=1&page=1", 200, "\"itemCount\":2,\"pageCount\":2"},
      {"GET", "/rtspsessions/list", 200, "key=<redacted>"},
      {"GET", "/rtmp/conns/list", 404, "404 page not found"},
      {"GET", "/rtmpconns/list", 404, "404 page not found"},
      {"GET", "/paths/list", 200, "\"itemCount\":1"},
      {"GET", "/paths/get/cam", 200, "\"name\":\"cam\""},
      {"GET", "/paths/get/nope", 404, "path not found"},
      {"GET", "/paths/get/", 400, "invalid name"},
      {"GET", "/paths/forward-dests/list", 400, "invalid path"},
      {"GET", "/paths/forward/list?path=cam", 200, "\"itemCount\":0"},
      {"GET", "/paths/forward-dests/list?path=x", 404, "path not found"},
      {"GET", "/paths/forward-dests/get", 400, "invalid UUID length: 0"},
      {"GET", "/paths/forward/get?id=" + kID, 400, "invalid path"},
      {"GET", "/paths/forward-dests/get?path=cam&id=" + kID, 404, "forward destination not found"},
      {"GET", "/paths/static-sources/get/cam", 404, "path has no static source"},
      {"GET", "/paths/static-sources/get/x", 404, "path not found"},
      {"POST", "/rtsp/sessions/kick/" + kID, 200, "{\"status\":\"ok\"}"},
      {"POST", "/rtspsessions/kick/" + kID, 404, "session not found"},
      {"GET", "/rtsp/sessions/get/" + kID, 404, "session not found"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.url, c.method);
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    // API errors must match the whole JSON body; successful answers and the page-not-found text
    // are searched for a fragment.
    if (c.status == 400 || (c.status >= 404 && c.err != "404 page not found")) {
      EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":\"" + c.err + "\"}") << c.url;
    } else {
      EXPECT_NE(r.body.find(c.err), std::string::npos) << c.url << " " << r.body;
    }
  }
  // Four rows expect this error: two gets on the empty RTSPS server, the second kick and the get
  // after the kicks. A new row with the same answer changes the count.
  EXPECT_EQ(h_.log.Count("[API] session not found"), 4);
  // Set after the loop because it makes the list call fail, which the list rows need to succeed.
  // An error of no known not-found kind must come out as 500.
  rtsp_.closing = true;
  auto r = Get("/rtsp/sessions/list");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"status":"error","error":"terminated"})");
}

// Candidates are to be resolved first and then compared with the base by whole path components.
// /recx/a starts with the text /rec yet lies outside it, while in /rec/..a the last part is an
// ordinary name. Three steps up from rec/cam end one level above the working directory, so that
// row is refused.
TEST(APIPaths, AbsolutePathInside) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string base, candidate, want;
  } cases[] = {
      {"/rec", "/rec/cam/a.mp4", "/rec/cam/a.mp4"},
      {"/rec", "/rec", "/rec"},
      {"/rec/", "/rec//cam/./x/../a.mp4", "/rec/cam/a.mp4"},
      {"/rec", "/rec/..a", "/rec/..a"},
      {"/rec", "/rec/../x", ""},
      {"/rec", "/recx/a", ""},
      {"/rec", "/", ""},
      {"rec", "rec/cam/a.mp4", cwd + "/rec/cam/a.mp4"},
      {"rec", "rec/cam/../../../a.mp4", ""},
      {"", "cam/a.mp4", cwd + "/cam/a.mp4"},
  };
  for (const auto& c : cases) {
    auto r = absolutePathInside(c.base, c.candidate);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, because error() may be read only when the result holds no
      // value.
      ASSERT_FALSE(r) << c.base << " " << c.candidate;
      EXPECT_EQ(r.error().Message(), "path escapes base directory");
    } else {
      ASSERT_TRUE(r) << c.base << " " << c.candidate << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace velm::api

namespace velm::api {
namespace {

using namespace velm::api::testing;

// The families of the servers that have no real counterpart here: empty,
// and every id unknown.
class EmptyServers final : public defs::APIHLSServer {
 public:
  defs::APIResult<defs::APIHLSMuxer> APIMuxersGet(std::string) override {
    co_return common::Fail(defs::ErrMuxerNotFound);
  }
  defs::APIResult<defs::APIHLSMuxerList> APIMuxersList() override { co_return defs::APIHLSMuxerList{}; }
  defs::APIResult<defs::APIHLSSession> APISessionsGet(common::UUID) override {
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  defs::APIResult<defs::APIHLSSessionList> APISessionsList() override { co_return defs::APIHLSSessionList{}; }
  common::Task<common::Status> APISessionsKick(common::UUID) override {
    co_return common::Fail(defs::ErrSessionNotFound);
  }
};

// The middle one of three sessions alone has a query. With one item per page, page=1 must return
// that one, so pages count from zero.
class WebRTCView final : public defs::APIWebRTCServer {
 public:
  defs::APIResult<defs::APIWebRTCSession> APISessionsGet(common::UUID) override {
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  common::Task<common::Status> APISessionsKick(common::UUID) override {
    // Not a not-found error, so this kick must answer 500 where the other families answer 404.
    co_return common::Fail(common::Error("terminated"));
  }
  defs::APIResult<defs::APIWebRTCSessionList> APISessionsList() override {
    defs::APIWebRTCSessionList l;
    l.Items.resize(3);
    l.Items[1].Query = "jwt=abc&q=1";
    co_return l;
  }
};

class MoQView final : public defs::APIMoQServer {
 public:
  defs::APIResult<defs::APIMoQSession> APISessionsGet(common::UUID) override {
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  common::Task<common::Status> APISessionsKick(common::UUID) override {
    co_return common::Fail(defs::ErrSessionNotFound);
  }
  defs::APIResult<defs::APIMoQSessionList> APISessionsList() override { co_return defs::APIMoQSessionList{}; }
};

TEST(APIFamilies, RoutesOfPresentServers) {
  Harness h;
  EmptyServers hls;
  WebRTCView webrtc;
  MoQView moq;
  h.Configure = [&](API& a) {
    a.HLSServer = &hls;
    a.WebRTCServer = &webrtc;
    a.MoQServer = &moq;
  };
  h.Start();
  const std::string id = "0f1e2d3c-4b5a-4968-8776-655443322110";
  struct Case {
    std::string method, url;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/hls/muxers/list", 200, R"({"itemCount":0,"pageCount":0,"items":[]})"},
      {"GET", "/hlsmuxers/get/cam", 404, R"({"status":"error","error":"muxer not found"})"},
      {"GET", "/hls/muxers/get/", 400, R"({"status":"error","error":"invalid name"})"},
      {"POST", "/hlssessions/kick/" + id, 404, R"({"status":"error","error":"session not found"})"},
      {"GET", "/webrtcsessions/list?itemsPerPage=1&page=1", 200, "jwt=<redacted>&q=1"},
      {"GET", "/webrtc/sessions/get/" + id, 404, R"({"status":"error","error":"session not found"})"},
      {"POST", "/webrtc/sessions/kick/" + id, 500, R"({"status":"error","error":"terminated"})"},
      {"GET", "/moqsessions/list", 200, R"({"itemCount":0,"pageCount":0,"items":[]})"},
      {"POST", "/moq/sessions/kick/" + id, 404, R"({"status":"error","error":"session not found"})"},
      {"GET", "/srt/conns/list", 404, "404 page not found"},
      {"GET", "/rtmpsconns/list", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = Curl("-u u:p -X " + c.method + " '" + h.URL() + "/v3" + c.url + "'");
    EXPECT_EQ(r.status, c.status) << c.url << " " << r.body;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.url << " " << r.body;
  }
}

}  // namespace
}  // namespace velm::api
