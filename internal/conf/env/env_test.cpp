/*
 * Checks how LoadWithEnv and Load lay environment variables over a Conf that already holds its
 * defaults. Apply builds such a Conf from a table, so the tests that use it do not touch the real
 * environment: variables go in, and fields or an error text come out. A variable's name is the
 * prefix followed by the upper-cased keys down to the field, joined by underscores, with a number
 * for an element of a list. The last test reads the process environment instead.
 */
#include "internal/conf/env/env.hpp"

#include <gtest/gtest.h>

#include "internal/conf/conf.hpp"
#include "internal/conf/conf_codec.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf::env {
namespace {

using conf::testing::ErrorOf;

// The defaults with the variables applied under "RTSP".
common::Result<Conf> Apply(const Table& vars) {
  // Starting from the defaults lets a test tell a field that a variable changed from one that was
  // left alone. On failure the partly changed record is dropped and the error is passed on.
  Conf c = Conf::WithDefaults();
  if (auto st = LoadWithEnv(vars, "RTSP", c); !st) return common::Fail(st.error());
  return c;
}

TEST(Environment, Scalars) {
  auto c = Apply({{"RTSP_LOGFILE", "a b.log"},
                  {"RTSP_WRITEQUEUESIZE", "-1024"},
                  {"RTSP_UDPREADBUFFERSIZE", "4294967295"},
                  {"RTSP_BITRATEALERTMBPS", "8.5"},
                  {"RTSP_API", "YES"},
                  {"RTSP_RTSP", "No"},
                  {"RTSP_APIALLOWORIGINS", "http://a,http://b"},
                  {"RTSP_PLAYBACKALLOWORIGINS", ""},
                  {"RTSP_READTIMEOUT", "1m"},
                  {"RTSP_LOGLEVEL", "debug"},
                  {"RTSP_LOGDESTINATIONS", "stdout,file"},
                  {"RTSP_APITRUSTEDPROXIES", "10.0.0.0/8,::1"},
                  {"RTSP_PATHDEFAULTS_SOURCE", "rtsp://cam/1"},
                  {"RTSP_PATHDEFAULTS_RTSPUDPSOURCEPORTRANGE", "1000,2000"},
                  {"RTSP_PATHDEFAULTS_RPICAMERAAWBGAINS", "1.5,2"},
                  {"RTSP_HLSSEGMENTMAXSIZE", "1.5K"}});
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->LogFile, "a b.log");
  // Loading checks the syntax and range of the type, not the meaning of the setting, so a negative
  // size passes.
  EXPECT_EQ(c->WriteQueueSize, -1024);
  // The largest value accepted, 2^32 - 1. One more is refused as out of range in the Errors test.
  EXPECT_EQ(c->UDPReadBufferSize, 4294967295u);
  EXPECT_EQ(c->BitrateAlertMbps, 8.5);
  EXPECT_TRUE(c->API);
  EXPECT_FALSE(c->RTSP);
  EXPECT_EQ(c->APIAllowOrigins, (std::vector<std::string>{"http://a", "http://b"}));
  // An empty variable gives an empty list, not a list that holds one empty string.
  EXPECT_TRUE(c->PlaybackAllowOrigins.empty());
  EXPECT_EQ(c->ReadTimeout, Duration(std::chrono::minutes(1)));
  EXPECT_EQ(c->LogLevel, LogLevel::Debug);
  EXPECT_EQ(c->LogDestinations.size(), 2u);
  // A single address comes back as a network with its full prefix length, so "::1" is read as
  // "::1/128".
  EXPECT_EQ(c->APITrustedProxies.ToTrustedProxies(), (std::vector<std::string>{"10.0.0.0/8", "::1/128"}));
  EXPECT_EQ(c->PathDefaults.Source, "rtsp://cam/1");
  EXPECT_EQ(c->PathDefaults.RTSPUDPSourcePortRange, (std::vector<uint64_t>{1000, 2000}));
  EXPECT_EQ(c->PathDefaults.RPICameraAWBGains, (std::vector<double>{1.5, 2}));
  // The suffix counts in units of 1024 and takes a fraction: 1.5 * 1024 = 1536.
  EXPECT_EQ(uint64_t{c->HLSSegmentMaxSize}, 1536u);
  // Untouched fields keep their defaults.
  EXPECT_EQ(c->WriteTimeout, Duration(std::chrono::seconds(10)));
  EXPECT_EQ(c->AuthInternalUsers.size(), 2u);
}

TEST(Environment, Errors) {
  // Each case sets one variable and gives the complete error text, which names the variable except
  // for an element of a number list. Booleans are words, so "1" and the empty string are both
  // refused.
  const std::pair<Table, const char*> cases[] = {
      {{{"RTSP_RTSP", "1"}}, "RTSP_RTSP: invalid value '1'"},
      {{{"RTSP_API", ""}}, "RTSP_API: invalid value ''"},
      {{{"RTSP_WRITEQUEUESIZE", "abc"}}, "RTSP_WRITEQUEUESIZE: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"RTSP_WRITEQUEUESIZE", "2147483648"}},
       "RTSP_WRITEQUEUESIZE: strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {{{"RTSP_UDPREADBUFFERSIZE", "-1"}},
       "RTSP_UDPREADBUFFERSIZE: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {{{"RTSP_UDPREADBUFFERSIZE", "4294967296"}},
       "RTSP_UDPREADBUFFERSIZE: strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {{{"RTSP_BITRATEALERTMBPS", "fast"}},
       "RTSP_BITRATEALERTMBPS: strconv.ParseFloat: parsing \"fast\": invalid syntax"},
      {{{"RTSP_LOGLEVEL", "Info"}}, "RTSP_LOGLEVEL: invalid log level: 'Info'"},
      {{{"RTSP_READTIMEOUT", "5"}}, "RTSP_READTIMEOUT: time: missing unit in duration \"5\""},
      {{{"RTSP_DASHBOARDPASS", "a b"}},
       "RTSP_DASHBOARDPASS: credential contains unsupported characters. Supported are: "
       "A-Z,0-9,!,$,(,),*,+,.,;,<,=,>,[,],^,_,-,\",\",@,#,&"},
      // A bad element of a list of numbers is reported alone.
      {{{"RTSP_PATHDEFAULTS_RTSPUDPSOURCEPORTRANGE", "1000,x"}}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {{{"RTSP_AUTHINTERNALUSERS_0_IPS", "10.0.0.0/33"}},
       "RTSP_AUTHINTERNALUSERS_0_IPS: unable to parse IP/CIDR '10.0.0.0/33'"},
  };
  // EXPECT rather than ASSERT, so that one wrong text does not hide the cases after it. The
  // variable's name tells which case failed.
  for (const auto& [vars, error] : cases) EXPECT_EQ(ErrorOf(Apply(vars)), error) << vars.begin()->first;
}

TEST(Environment, ListsOfRecordsByIndex) {
  // The first default user is renamed and keeps its permissions.
  auto c = Apply({{"RTSP_AUTHINTERNALUSERS_0_USER", "admin"}, {"RTSP_AUTHINTERNALUSERS_1_PERMISSIONS_0_ACTION", "read"}});
  ASSERT_TRUE(c);
  // Overriding inside existing elements must not add any. The ASSERT also protects the indexing
  // below.
  ASSERT_EQ(c->AuthInternalUsers.size(), 2u);
  EXPECT_EQ(c->AuthInternalUsers[0].User, "admin");
  EXPECT_EQ(c->AuthInternalUsers[0].Permissions.size(), 3u);
  EXPECT_EQ(c->AuthInternalUsers[1].Permissions[0].Action, "read");
  // An override reaches one field of one nested element; the next permission of the same user
  // keeps its default.
  EXPECT_EQ(c->AuthInternalUsers[1].Permissions[1].Action, "metrics");
  EXPECT_EQ(c->AuthInternalUsers[1].IPs.size(), 2u);

  // Index 2 past the two defaults appends a user whose other fields are empty.
  c = Apply({{"RTSP_AUTHINTERNALUSERS_2_USER", "third"}});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->AuthInternalUsers.size(), 3u);
  EXPECT_EQ(c->AuthInternalUsers[2], (AuthInternalUser{"third", "", {}, {}}));

  // A gap ends the walk past the end: index 4 is not reached.
  c = Apply({{"RTSP_AUTHINTERNALUSERS_4_USER", "far"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AuthInternalUsers.size(), 2u);

  // Index 1 also sees a variable of index 10 (a name prefix): the element
  // exists, the variable belongs to none of its fields.
  c = Apply({{"RTSP_WEBRTCICESERVERS2_10_URL", "stun:x"}, {"RTSP_WEBRTCICESERVERS2_0_URL", "stun:y"}});
  ASSERT_TRUE(c);
  // The name with index 10 starts with the text of index 1, which brings element 1 into being.
  // Index 2 matches neither name, so the walk ends with two elements.
  ASSERT_EQ(c->WebRTCICEServers2.size(), 2u);
  EXPECT_EQ(c->WebRTCICEServers2[0].URL, "stun:y");
  EXPECT_EQ(c->WebRTCICEServers2[1], WebRTCICEServer{});

  // The list's own variable, empty, empties it; any other value is ignored.
  c = Apply({{"RTSP_AUTHINTERNALUSERS", ""}, {"RTSP_AUTHINTERNALUSERS_0_USER", "x"}});
  ASSERT_TRUE(c);
  // Emptying the list wins over the indexed variable given along with it.
  EXPECT_TRUE(c->AuthInternalUsers.empty());
  c = Apply({{"RTSP_AUTHINTERNALUSERS", "whatever"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->AuthInternalUsers.size(), 2u);
}

TEST(Environment, NullableFields) {
  auto c = Apply({{"RTSP_AUTHMETHODS", "digest"}, {"RTSP_READBUFFERCOUNT", "64"}, {"RTSP_WEBRTCICESERVERS", ""}});
  ASSERT_TRUE(c);
  // The deprecated authMethods is set; the longer variable leaves authMethod alone.
  ASSERT_TRUE(c->AuthMethods);
  // AUTHMETHOD is a prefix of AUTHMETHODS, so a lookup by prefix alone could touch the wrong
  // field. The two checks here pin down that it does not.
  EXPECT_EQ(*c->AuthMethods, RTSPAuthMethods{RTSPAuthMethod::Digest});
  EXPECT_EQ(c->AuthMethod, "internal");
  EXPECT_EQ(c->ReadBufferCount, std::optional<int64_t>(64));
  ASSERT_TRUE(c->WebRTCICEServers);
  // An empty variable gives a list that is present but empty, which differs from an absent one
  // such as Protocols below.
  EXPECT_TRUE(c->WebRTCICEServers->empty());
  EXPECT_FALSE(c->Protocols);
}

TEST(Environment, PathEntries) {
  auto c = Apply({{"RTSP_PATHS_CAM1_SOURCE", "rtsp://10.0.0.5/live"},
                  {"RTSP_PATHS_CAM1_RECORD", "yes"},
                  {"RTSP_PATHS_CAM1_FORWARD_0_DEST", "srt://x:9000"},
                  {"RTSP_PATHS_CAM2", "ignored value"},
                  {"RTSP_PATHS_cam3_SOURCE", "x"},
                  {"RTSP_PATHS_Cam4_SOURCE", "x"},
                  {"RTSP_PATHS__SOURCE", "x"}});
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->OptionalPaths);
  const auto& paths = *c->OptionalPaths;
  // Two entries come out of seven variables. The names CAM1 and CAM2 are lower-cased to form the
  // keys, while a name with a lower-case letter (cam3, Cam4) or no name at all gives no entry.
  ASSERT_EQ(paths.size(), 2u);
  const OptionalPathValues& cam1 = paths.at("cam1").Values;
  EXPECT_EQ(cam1.Source, std::optional<std::string>("rtsp://10.0.0.5/live"));
  EXPECT_EQ(cam1.Record, std::optional<bool>(true));
  ASSERT_TRUE(cam1.Forward);
  ASSERT_EQ(cam1.Forward->size(), 1u);
  EXPECT_EQ((*cam1.Forward)[0].Dest, "srt://x:9000");
  EXPECT_FALSE(cam1.Name);  // only keys with variables are set
  // A variable that stops at the path's name creates the entry, but its value is not used.
  EXPECT_EQ(paths.at("cam2").Values, OptionalPathValues{});

  // No variable under _PATHS_: the table stays absent.
  c = Apply({{"RTSP_PATHS_lower_SOURCE", "x"}});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->OptionalPaths);
}

TEST(Environment, ProcessEnvironment) {
  // The prefix differs from the "RTSP" of the other tests, so real settings of the machine do not
  // mix in.
  ASSERT_EQ(setenv("VELMTEST_LOGFILE", "x=y.log", 1), 0);
  Conf c = Conf::WithDefaults();
  ASSERT_TRUE(Load("VELMTEST", c));
  unsetenv("VELMTEST_LOGFILE");
  EXPECT_EQ(c.LogFile, "x=y.log");  // split at the first "="
}

}  // namespace
}  // namespace velm::conf::env
