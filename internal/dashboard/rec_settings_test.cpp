/*
 * Checks the recording settings at two levels. Table tests feed texts and JSON bodies straight to
 * the parsing functions and compare the resulting values or the exact error message. Route tests
 * start the fixture with a small YAML configuration, post to the settings route, and then look at
 * the answer, the configuration file's text and the running settings. Start must come before the
 * first Call in each route test.
 */
#include "internal/dashboard/rec_settings.hpp"

#include <gtest/gtest.h>

#include "internal/dashboard/rec_routes_fixture.hpp"

using common::testing::ErrorOf;

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

using testsupport::FileText;

// The rows pair up around zero_ok: "0" is accepted or refused by that flag alone, while "-1s"
// fails although zero is allowed. "5" fails for lack of a unit, whereas "0" needs none.
TEST(RecSettings, ParseRecDuration) {
  const struct {
    const char* text;
    bool zero_ok;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"90s", false, 90s},
      {"1.5h", false, 90min},
      {"2h30m", false, 150min},
      {"+1s", false, 1s},
      {"0", true, 0s},
      {"0s", true, 0s},
      {"1µs", false, 1us},
      {"0", false, std::nullopt},
      {"-1s", true, std::nullopt},
      {"1d", true, std::nullopt},
      {"", true, std::nullopt},
      {"5", true, std::nullopt},
      {"1 h", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = parseRecDuration(c.text, c.zero_ok);
    if (c.want) {
      EXPECT_EQ(d, *c.want) << c.text;
    } else {
      // The message must quote the input unchanged, the empty text included, which gives two
      // quotes with nothing between them.
      EXPECT_EQ(ErrorOf(d), std::string("invalid duration '") + c.text + "'") << c.text;
    }
  }
}

// Rows sit on and just past the limits: 60s and 24h pass, 59s and 24h0m1s fail. Expected durations
// are in the normalised form, so "60s" comes back as "1m0s".
TEST(RecSettings, Values) {
  const struct {
    const char* body;
    const char* values;  // or the message
    bool ok;
  } cases[] = {
      {R"({"segmentDuration":"60s"})", R"({"recordSegmentDuration":"1m0s"})", true},
      {R"({"segmentDuration":"24h"})", R"({"recordSegmentDuration":"24h0m0s"})", true},
      {R"({"segmentDuration":"59s"})", "a file must last between 1 minute and 24 hours", false},
      {R"({"segmentDuration":"24h0m1s"})", "a file must last between 1 minute and 24 hours", false},
      {R"({"segmentDuration":"0"})", "a file must last between 1 minute and 24 hours", false},
      {R"({"segmentDuration":"1d"})", "a file must last between 1 minute and 24 hours", false},
      {R"({"deleteAfter":"0"})", R"({"recordDeleteAfter":"0s"})", true},
      {R"({"deleteAfter":"168h"})", R"({"recordDeleteAfter":"168h0m0s"})", true},
      {R"({"deleteAfter":"-1h"})", "invalid duration '-1h'", false},
      {R"({"deleteAfter":"1d"})", "invalid duration '1d'", false},
      {R"({"format":"mpegts"})", R"({"recordFormat":"mpegts"})", true},
      {R"({"format":"FMP4"})", "invalid format", false},
      {R"({"srtBuffer":"0"})", R"({"srtBuffer":"0s"})", true},
      {R"({"srtBuffer":"8s"})", R"({"srtBuffer":"8s"})", true},
      {R"({"srtBuffer":"8.5s"})", "the resend buffer must be between 0 (automatic) and 8 seconds", false},
      {R"({"srtBuffer":"x"})", "invalid duration 'x'", false},
      // The first refused field in the table's order.
      {R"({"format":"x","deleteAfter":"y"})", "invalid duration 'y'", false},
      {R"({"name":"cam","format":null})", "{}", true},
  };
  for (const auto& c : cases) {
    auto req = decodeRecordSettings(c.body);
    // Decoding has to succeed for every row, so that a refusal in the table can only come from
    // recordSettingsValues.
    ASSERT_TRUE(req) << ErrorOf(req);
    const auto v = recordSettingsValues(*req);
    if (c.ok) {
      ASSERT_TRUE(v) << c.body << ": " << ErrorOf(v);
      EXPECT_EQ(v->dump(), c.values) << c.body;
    } else {
      EXPECT_EQ(ErrorOf(v), c.values) << c.body;
    }
  }
  // These three fail earlier, while decoding: a text where a boolean belongs, a number where a
  // text belongs, and JSON that breaks off.
  EXPECT_FALSE(decodeRecordSettings(R"({"all":"yes"})"));
  EXPECT_FALSE(decodeRecordSettings(R"({"format":5})"));
  EXPECT_FALSE(decodeRecordSettings("{"));
  // The keys are given with recordFormat first, so the expected text also proves that the output
  // is sorted by key.
  EXPECT_EQ(valuesText({{"recordFormat", "mpegts"}, {"recordDeleteAfter", "168h0m0s"}}),
            "map[recordDeleteAfter:168h0m0s recordFormat:mpegts]");
}

// The YAML holds a comment and keys the route does not touch, so that a rewrite which loses or
// reorders them shows up in the file comparison.
class RecSettingsRoutesTest : public testing::RecRoutesTest {
 protected:
  RecSettingsRoutesTest() : RecRoutesTest("recsettings") {}
  static constexpr const char* kYAML =
      "paths:\n"
      "  # cameras\n"
      "  cam:\n"
      "    label: Front\n"
      "  side:\n"
      "    source: publisher\n";
};

// The first request names an unknown path along with "all", which must win: both paths change and
// no "not found" comes back.
TEST_F(RecSettingsRoutesTest, OnePathOrAll) {
  Start(kYAML);
  auto r = Call("POST", "/api/recorder/settings", R"({"all":true,"name":"nothing","deleteAfter":"168h"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  // The whole text is compared: the new key stands first in each entry, quoted, and the comment
  // and the other keys stay.
  EXPECT_EQ(FileText(conf_),
            "paths:\n  # cameras\n  cam:\n    recordDeleteAfter: \"168h0m0s\"\n    label: Front\n  side:\n"
            "    recordDeleteAfter: \"168h0m0s\"\n    source: publisher\n");
  EXPECT_EQ(Running("side").RecordDeleteAfter, conf::Duration(168h));

  r = Call("POST", "/api/recorder/settings", R"({"name":"cam","format":"mpegts","segmentDuration":"10m"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam").RecordFormat, "mpegts");
  EXPECT_EQ(Running("cam").RecordSegmentDuration, conf::Duration(10min));
  // The second request named only "cam", so "side" must still have the format it started with.
  EXPECT_EQ(Running("side").RecordFormat, "fmp4");
}

// The last row succeeds with an unknown name, because a request without fields is answered before
// names are looked up. The configuration is compared after the whole table, so one stray write by
// any row fails the test.
TEST_F(RecSettingsRoutesTest, RefusalsChangeNothing) {
  Start(kYAML);
  const struct {
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {R"({"all":true,"segmentDuration":"59s"})", 400, "a file must last between 1 minute and 24 hours"},
      {R"({"all":true,"format":"FMP4"})", 400, "invalid format"},
      {R"({"name":"multiview","format":"fmp4"})", 400, "path 'multiview' not found"},
      {R"({"name":"cam","deleteAfter":"1d"})", 400, "invalid duration '1d'"},
      {R"({"name":"nothing"})", 200, nullptr},  // no field: nothing to look at
  };
  for (const auto& c : cases) {
    const auto r = Call("POST", "/api/recorder/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error != nullptr) EXPECT_EQ(r.JSON()["error"], c.error) << c.body;
  }
  EXPECT_EQ(FileText(conf_), kYAML);
  EXPECT_EQ(Running("cam").RecordFormat, "fmp4");
}

}  // namespace
}  // namespace velm::dashboard
