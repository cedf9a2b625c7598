/*
 * Runs tables of raw stream ids through unmarshal and redactedStreamID and compares the results.
 * Ids that parse are checked field by field, ids that fail by their exact message, and redaction
 * by the whole logged text. A failed check prints the raw id, which tells the row.
 */
#include "internal/servers/srt/stream_id.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace velm::servers::srt {
namespace {

using common::testing::ErrorOf;
using Mode = streamID::Mode;

// Spelled out again because the parser's constant sits in an unnamed namespace; a change of
// wording has to be made in both places.
const std::string longMessage =
    "stream ID must be 'action:pathname[:query]' or 'action:pathname:user:pass[:query]', "
    "where action is either read or publish, pathname is the path name, user and pass are the credentials, "
    "query is an optional token containing additional information";

TEST(StreamID, Unmarshal) {
  struct Case {
    std::string raw;
    Mode mode;
    std::string path, query, user, pass;
  };
  // The columns follow Case, so the query stands before user and password although the colon
  // syntax puts it last.
  const Case cases[] = {
      // keyed syntax
      {"#!::r=live/cam,m=publish", Mode::Publish, "live/cam", "", "", ""},
      {"#!::m=request,r=cam,u=me,s=pa=ss=", Mode::Read, "cam", "", "me", "pa=ss="},
      {"#!::r=a,h=example,t=stream,zz=1", Mode::Read, "a", "", "", ""},
      {"#!::R=a", Mode::Read, "", "", "", ""},  // keys are case-sensitive
      {"#!::r=a,m=publish,m=request", Mode::Read, "a", "", "", ""},  // the last one wins
      {"#!::r=a,r=b", Mode::Read, "b", "", "", ""},
      {"#!::r=a#feedbackplay", Mode::Read, "a#feedbackplay", "", "", ""},  // no suffix removal
      {"#!::r=a:b:c", Mode::Read, "a:b:c", "", "", ""},
      {"#!::r=", Mode::Read, "", "", "", ""},
      {"#!::=x", Mode::Read, "", "", "", ""},  // an empty key is ignored
      // colon syntax
      {"read:cam", Mode::Read, "cam", "", "", ""},
      {"publish:cam:lang=en", Mode::Publish, "cam", "lang=en", "", ""},
      {"read:cam:me:secret", Mode::Read, "cam", "", "me", "secret"},
      {"publish:live/cam:me:secret:key=1", Mode::Publish, "live/cam", "key=1", "me", "secret"},
      {"read:cam#feedbackplay", Mode::Read, "cam", "", "", ""},
      {"read:cam:q#feedbackplay", Mode::Read, "cam", "q", "", ""},
      {"read:cam:me:secret#feedbackplay", Mode::Read, "cam", "", "me", "secret"},  // off the password
      {"read:cam#feedbackplay:me:secret:q", Mode::Read, "cam#feedbackplay", "q", "me", "secret"},
      {"read:cam:me:secret:q#feedbackplay", Mode::Read, "cam", "q", "me", "secret"},
      {"read:#feedbackplay", Mode::Read, "", "", "", ""},
      {"read:x#feedbackplay#feedbackplay", Mode::Read, "x#feedbackplay", "", "", ""},  // removed once
      {"read:", Mode::Read, "", "", "", ""},
      {"read::::", Mode::Read, "", "", "", ""},
  };
  for (const auto& c : cases) {
    // A new record for each row, as unmarshal does not clear the fields: after
    // "read:cam:me:secret", a reused one would keep user "me" for "read:cam".
    streamID id;
    // Stops the test at an id that does not parse, whose fields would mean nothing; the checks
    // below go on after a mismatch and so show each wrong field.
    ASSERT_EQ(ErrorOf(id.unmarshal(c.raw)), "") << c.raw;
    EXPECT_EQ(id.mode, c.mode) << c.raw;
    EXPECT_EQ(id.path, c.path) << c.raw;
    EXPECT_EQ(id.query, c.query) << c.raw;
    EXPECT_EQ(id.user, c.user) << c.raw;
    EXPECT_EQ(id.pass, c.pass) << c.raw;
  }
}

TEST(StreamID, Errors) {
  // The element limits are tested from both sides: empty text is one element, below two, and
  // "read:a:b:c:d:e" is six, above five.
  const std::pair<std::string, std::string> cases[] = {
      {"#!::r=a,m=play", "unsupported mode 'play'"},
      {"#!::r=a,m=", "unsupported mode ''"},
      {"#!::m=Publish", "unsupported mode 'Publish'"},
      {"#!::", "invalid value"},
      {"#!::r=a,", "invalid value"},
      {"#!::r=a,x", "invalid value"},
      {"#!::x,m=play", "invalid value"},  // the pieces after it are not looked at
      {"#!::m=play,x", "unsupported mode 'play'"},
      {"read", longMessage},
      {"", longMessage},
      {"play:cam", longMessage},
      {"READ:cam", longMessage},
      {"read:a:b:c:d:e", longMessage},
      {"#!:r=cam", longMessage},  // three bytes of the prefix only: colon syntax
      {"#!:", longMessage},
      {"#!", longMessage},
  };
  // The record is not looked at: for "#!::r=a,m=play" the path is already "a" when the mode fails.
  for (const auto& [raw, want] : cases) {
    streamID id;
    EXPECT_EQ(ErrorOf(id.unmarshal(raw)), want) << raw;
  }
}

// Passwords never reach the log, also in stream ids that do not parse.
TEST(StreamID, Redacted) {
  // Ids with three elements stay as they are, since their last one is a query and not a password.
  const std::pair<std::string, std::string> cases[] = {
      {"#!::r=cam,m=publish,u=me,s=se=cret", "#!::r=cam,m=publish,u=me,s=<redacted>"},
      {"#!::s=a,s=b,x", "#!::s=<redacted>,s=<redacted>,x"},
      {"#!::r=cam,ss=kept,S=kept", "#!::r=cam,ss=kept,S=kept"},
      {"read:cam", "read:cam"},
      {"read:cam:q=1", "read:cam:q=1"},
      {"publish:cam:me:secret", "publish:cam:me:<redacted>"},
      {"publish:cam:me:secret:q", "publish:cam:me:<redacted>:q"},
      {"read:a:b:secret:d:e", "read:a:b:<redacted>:d:e"},
      {"play:cam:me:secret", "play:cam:me:<redacted>"},
      {"", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(redactedStreamID(raw), want) << raw;
}

}  // namespace
}  // namespace velm::servers::srt
