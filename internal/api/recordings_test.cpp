/*
 * Runs the recordings endpoints over HTTP against real files in a temporary layout. The fixture
 * starts a server with four path entries, then places one-byte segment files where those entries
 * expect them. The single test lists, pages, reads and deletes them in sequence, so later
 * expectations depend on earlier deletions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/api/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::api {
namespace {

using namespace velm::api::testing;
namespace fs = std::filesystem;

// Segments laid out as the recorder names them, in the local zone.
class APIRecordings : public ::testing::Test {
 protected:
  Harness h_;
  std::string rec_;
  // 1700000000 is 2023-11-14T22:13:20Z, the instant that the delete requests below spell out.
  const common::LocalTime t0_ =
      common::LocalTime::In(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  // Creates a segment file and returns its path. RecordPath must match the pattern that SetUp
  // configures, or the server would look elsewhere.
  std::string Place(const std::string& name, const common::LocalTime& start) {
    conf::Path pc = conf::Path::WithDefaults();
    pc.RecordPath = rec_ + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    recordstore::Path p{start, name};
    const std::string file = p.Encode(recordstore::RecordPattern(pc));
    fs::create_directories(fs::path(file).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // path is returned.
    std::ofstream(file) << "x";
    return file;
  }

  void SetUp() override {
    rec_ = h_.dir + "/rec";
    const std::string pattern = rec_ + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    // `never` gets no files, `escape` climbs out of the record folder, and the last entry matches
    // names by regular expression.
    h_.Start("paths:\n  cam:\n    recordPath: " + pattern + "\n  never:\n    recordPath: " + pattern +
             "\n  escape:\n    recordPath: " + rec_ + "/%path/../../../outside/%Y-%m-%d_%H-%M-%S-%f\n" +
             "  ~^live/.*$:\n    recordPath: " + pattern + "\n");
    // Placing files after the start works because the endpoints read the disk on each request.
    Place("cam", t0_);
    Place("cam", common::LocalTime::In(t0_.Time + std::chrono::seconds(60)));
    Place("live/a", t0_);
  }
  Reply Call(const std::string& url, const std::string& method = "GET") {
    // The single quotes keep the shell from acting on the & between query parameters.
    return Curl("-u u:p -X " + method + " '" + h_.URL() + "/v3" + url + "'");
  }
};

TEST_F(APIRecordings, ListGetDelete) {
  auto r = Call("/recordings/list");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  // Only cam and live/a count: `never` and `escape` have no segments.
  EXPECT_EQ(j["itemCount"], 2);
  EXPECT_EQ(j["pageCount"], 1);
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["name"], "cam");
  EXPECT_EQ(j["items"][0]["segments"].size(), 2u);
  EXPECT_EQ(j["items"][1]["name"], "live/a");
  // Pages start at zero, so page=1 is the second one and holds live/a.
  j = nlohmann::json::parse(Call("/recordings/list?itemsPerPage=1&page=1").body);
  EXPECT_EQ(j["itemCount"], 2);
  EXPECT_EQ(j["pageCount"], 2);
  EXPECT_EQ(j["items"][0]["name"], "live/a");
  EXPECT_EQ(Call("/recordings/list?itemsPerPage=0").status, 400);

  // A regular-expression path under its concrete name.
  j = nlohmann::json::parse(Call("/recordings/get/live/a").body);
  EXPECT_EQ(j["name"], "live/a");
  EXPECT_EQ(j["segments"].size(), 1u);
  EXPECT_EQ(Call("/recordings/get/never").body, R"({"name":"never","segments":[]})");
  r = Call("/recordings/get/other");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"status":"error","error":"path 'other' is not configured"})");
  EXPECT_EQ(Call("/recordings/get/").status, 400);

  // The first segment's start (1700000000) written in +05:30.
  const std::string file = Place("cam", t0_);
  // Place used the same name and time as in SetUp, so it rewrote the existing first segment rather
  // than adding one.
  ASSERT_TRUE(fs::exists(file));
  // %2B is an encoded plus sign, since a bare + in a query can be read as a space. 03:43:20 less
  // 5:30 is 22:13:20 UTC on the day before.
  r = Call("/recordings/deletesegment?path=cam&start=" + std::string("2023-11-15T03:43:20%2B05:30"), "DELETE");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(file));
  // The same instant written in UTC now finds the file gone. This also exercises the second route
  // to the delete handler.
  r = Call("/recordings/segments/delete?path=cam&start=" + std::string("2023-11-14T22:13:20Z"), "DELETE");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("no such file or directory"), std::string::npos) << r.body;

  struct Case {
    std::string query, err;
  } cases[] = {
      {"path=cam&start=yesterday", "invalid 'start' parameter: parsing time \"yesterday\": not an RFC 3339 date-time"},
      {"path=../x&start=2023-11-14T22:14:20Z", "invalid path name: can't contain dot path segments (../x)"},
      {"path=&start=2023-11-14T22:14:20Z", "invalid path name: cannot be empty ()"},
      {"path=escape&start=2023-11-14T22:14:20Z", "path escapes base directory"},
  };
  // The three cases with a valid start use t0 plus 60 seconds, the second cam segment, and each
  // must fail before any file is removed.
  for (const auto& c : cases) {
    r = Call("/recordings/segments/delete?" + c.query, "DELETE");
    EXPECT_EQ(r.status, 400) << c.query;
    auto e = nlohmann::json::parse(r.body);
    EXPECT_EQ(e["error"], c.err) << c.query;
  }
  // The second cam segment is still there.
  j = nlohmann::json::parse(Call("/recordings/get/cam").body);
  EXPECT_EQ(j["segments"].size(), 1u);
}

}  // namespace
}  // namespace velm::api
