/*
 * Exercises the dashboard's login rules: which client addresses count as loopback, what session
 * ids, cookies and login bodies look like, and how wrong passwords and session age are handled.
 * The limiter and session store tests hand a `common::ManualClock` to the object under test, so
 * locks and expiry are reached with `Advance` and no test waits for real time. The objects are
 * local to their test and share nothing. Inside a limiter test the order of calls matters, because
 * every recorded failure changes the counts that later lines rely on.
 */
#include "internal/dashboard/login.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

TEST(IsLoopback, Table) {
  struct Case {
    std::string addr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", true},
      {"127.255.3.4:1", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:127.9.9.9]:80", true},
      {"[::ffff:10.0.0.1]:80", false},
      {"10.231.7.2:41000", false},
      {"128.0.0.1:5000", false},
      {"[::2]:80", false},
      {"[fe80::1]:80", false},
      {"127.0.0.1", false},     // no port
      {"localhost:80", false},  // not an address
      {"", false},
  };
  // The address is streamed into the message because the two booleans alone would not tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(isLoopback(c.addr), c.want) << c.addr;
  EXPECT_EQ(hostOf("[::1]:80"), "::1");
  EXPECT_EQ(hostOf("10.0.0.2:5"), "10.0.0.2");
  // Text without a port comes back whole from `hostOf`, although `isLoopback` above refuses an
  // address that has none.
  EXPECT_EQ(hostOf("no-port"), "no-port");
}

TEST(SessionID, SixtyFourHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = newSessionID();
    ASSERT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so it reaches 50 only if all ids differed.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(CookieValue, Table) {
  const std::string id(64, 'a');
  EXPECT_EQ(cookieValue("norix_session=" + id, kSessionCookie), id);
  // The second space after the semicolon, the quotes and the space behind the closing quote must
  // all be gone from the value.
  EXPECT_EQ(cookieValue("theme=dark;  norix_session=\"" + id + "\" ; x=1", kSessionCookie), id);
  // A cookie that is present but empty yields an empty value, which differs from the missing
  // cookie of the next cases, where there is no value at all.
  EXPECT_EQ(cookieValue("norix_session=", kSessionCookie), "");
  EXPECT_FALSE(cookieValue("Norix_session=1", kSessionCookie));
  // The name must match as a whole: neither a longer name ending in it nor one starting with it
  // counts.
  EXPECT_FALSE(cookieValue("xnorix_session=1; norix_sessionx=2", kSessionCookie));
  EXPECT_FALSE(cookieValue("", kSessionCookie));
}

TEST(DecodeLoginBody, Table) {
  struct Case {
    std::string body;
    std::string pass;
    std::string err;
  };
  // An object without the field and a bare null both decode to an empty password without an error,
  // so refusing an empty password is not the decoder's task.
  const std::vector<Case> cases = {
      {R"({"pass":"s3cret"})", "s3cret", ""},
      {R"({"pass":"a","remember":true})", "a", ""},
      {R"({})", "", ""},
      {"null", "", ""},
      {R"({"pass":12})", "", "json: cannot unmarshal number 12 into field pass of type string"},
      {R"([1])", "", "json: cannot unmarshal array into value of type loginRequest"},
  };
  for (const auto& c : cases) {
    auto got = decodeLoginBody(c.body);
    EXPECT_EQ(ErrorOf(got), c.err) << c.body;
    // The value exists only after a success; the rows that expect an error stop at the message.
    if (got) {
      EXPECT_EQ(*got, c.pass) << c.body;
    }
  }
  // Empty and broken bodies fail with the reader's message.
  EXPECT_TRUE(ErrorOf(decodeLoginBody("")).starts_with("json: ")) << ErrorOf(decodeLoginBody(""));
  EXPECT_TRUE(ErrorOf(decodeLoginBody("{\"pass\":")).starts_with("json: "));
}

TEST(LockedMessage, WholeSecondsPlusOne) {
  // The seconds are cut to whole ones before one is added: 59999 ms gives 59 + 1 = 60, and 400 ms
  // gives 0 + 1, so a wait never reads as 0 seconds.
  EXPECT_EQ(lockedMessage(300s), "too many wrong passwords, try again in 301 seconds");
  EXPECT_EQ(lockedMessage(400ms), "too many wrong passwords, try again in 1 seconds");
  EXPECT_EQ(lockedMessage(59999ms), "too many wrong passwords, try again in 60 seconds");
}

TEST(LoginLimiter, FiveWrongPasswordsLockTheHostForFiveMinutes) {
  common::ManualClock clock;
  loginLimiter l(clock);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("10.0.0.2"));
  EXPECT_EQ(l.lockedFor("10.0.0.2"), 0s);
  // The result is true only for the failure that locks the host, here the fifth.
  EXPECT_TRUE(l.failure("10.0.0.2"));
  EXPECT_EQ(l.lockedFor("10.0.0.2"), 300s);
  EXPECT_EQ(l.lockedFor("10.0.0.3"), 0s);  // others are not locked
  clock.Advance(299s);
  EXPECT_EQ(l.lockedFor("10.0.0.2"), 1s);
  clock.Advance(1s);
  // The lock is over at exactly 300 s, not one tick later.
  EXPECT_EQ(l.lockedFor("10.0.0.2"), 0s);
  // The count started again with the lock.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("10.0.0.2"));
}

TEST(LoginLimiter, RightPasswordStartsTheCountAgain) {
  common::ManualClock clock;
  loginLimiter l(clock);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("h"));
  l.success("h");
  // Without the reset, the first failure of this loop would be the fifth in a row and return true.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("h"));
  EXPECT_TRUE(l.failure("h"));
}

TEST(LoginLimiter, OldFailuresAreForgottenAfterTenMinutes) {
  common::ManualClock clock;
  loginLimiter l(clock);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("h"));
  clock.Advance(11min);
  // The next failure counts as the host's first again.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(l.failure("h"));
  EXPECT_TRUE(l.failure("h"));
}

TEST(LoginLimiter, ThirtyFailuresFromManyHostsLockEverybodyForAMinute) {
  common::ManualClock clock;
  loginLimiter l(clock);
  // Each failure comes from a new host, so no host nears its own limit of five and only the count
  // over all hosts grows.
  for (int i = 0; i < 29; ++i) {
    EXPECT_FALSE(l.failure("10.1.0." + std::to_string(i)));
    clock.Advance(1s);
  }
  EXPECT_EQ(l.lockedFor("127.0.0.1"), 0s);
  // The result stays false although this failure starts the global lock: it speaks for the host's
  // own lock only.
  EXPECT_FALSE(l.failure("10.2.0.1"));       // the 30th, 29 s into the window
  EXPECT_EQ(l.lockedFor("127.0.0.1"), 60s);  // this computer too
  EXPECT_EQ(l.lockedFor("10.1.0.3"), 60s);
  clock.Advance(60s);
  EXPECT_EQ(l.lockedFor("127.0.0.1"), 0s);
}

TEST(LoginLimiter, TheGlobalWindowOpensWithTheFirstFailureAfterTheLastRanOut) {
  common::ManualClock clock;
  loginLimiter l(clock);
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(l.failure("10.1.0." + std::to_string(i)));
  // If the old window still counted, the next failure would be the 30th and lock everybody; in a
  // new window it is the first.
  clock.Advance(61s);  // the window ran out: the 30th opens a new one
  EXPECT_FALSE(l.failure("10.3.0.1"));
  EXPECT_EQ(l.lockedFor("127.0.0.1"), 0s);
}

TEST(SessionStore, ExpiresAfterSevenDaysAndIsRemovedOnUse) {
  common::ManualClock clock;
  sessionStore s(clock);
  const std::string id = s.Create();
  EXPECT_TRUE(s.Valid(id));
  clock.Advance(kSessionLife);
  EXPECT_TRUE(s.Valid(id));  // using it does not extend it
  clock.Advance(1ns);
  EXPECT_FALSE(s.Valid(id));
  // The failed check has also removed the entry, with no separate clean-up call.
  EXPECT_EQ(s.Size(), 0u);
  EXPECT_FALSE(s.Valid("unknown"));
}

TEST(SessionStore, TheHundredAndFirstLoginEvictsTheEarliestSession) {
  common::ManualClock clock;
  sessionStore s(clock);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kMaxSessions; ++i) {
    ids.push_back(s.Create());
    // Different creation times make it certain which session is the earliest.
    clock.Advance(1s);
  }
  EXPECT_EQ(s.Size(), kMaxSessions);
  const std::string last = s.Create();
  EXPECT_EQ(s.Size(), kMaxSessions);
  EXPECT_FALSE(s.Valid(ids[0]));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(s.Valid(ids[i])) << i;
  EXPECT_TRUE(s.Valid(last));
  s.Remove(last);
  EXPECT_FALSE(s.Valid(last));
}

}  // namespace
}  // namespace velm::dashboard
