/*
 * Checks the strict decoder, the encoder and the parser limits on two small records declared
 * through field tables. The decoding tests start from a record, run a JSON text through
 * DecodeError and compare the returned message, where an empty one means success, and then look at
 * the fields. The encoding tests compare exact text, and one reads its own output back.
 */
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

#include <gtest/gtest.h>

#include "internal/conf/fields.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf::jsonwrapper {
namespace {

using conf::testing::DecodeError;

#define VELM_TEST_INNER_FIELDS(SETTING, SECTION, INTERNAL) \
  SETTING(IPs, "ips", std::vector<std::string>, {})        \
  SETTING(Flag, "flag", bool, {})

// Serves both as a list element and as a section of Outer, so the same keys are reached through
// "items[1]" and through "child".
struct Inner {
  VELM_CONF_RECORD(Inner, VELM_TEST_INNER_FIELDS)
};

// The fields cover the decoder's branches for text, signed, unsigned and floating numbers,
// optionals, lists and nested records. Name, Count and List have non-empty defaults, so that a
// value left unchanged can be told from one that was reset. The default of List stands in
// parentheses because the comma inside its braces would otherwise split the macro argument.
#define VELM_TEST_OUTER_FIELDS(SETTING, SECTION, INTERNAL)                                  \
  SETTING(Name, "name", std::string, "def")                                                 \
  SETTING(Count, "count", int64_t, 7)                                                       \
  SETTING(Size, "size", uint64_t, {})                                                       \
  SETTING(Ratio, "ratio", double, {})                                                       \
  SETTING(Old, "old", std::optional<int64_t>, {})                                           \
  SETTING(List, "list", std::vector<std::string>, (std::vector<std::string>{"a", "b"}))     \
  SETTING(Ports, "ports", std::vector<uint64_t>, {})                                        \
  SETTING(Items, "items", std::vector<Inner>, {})                                           \
  SECTION(Child, "child", Inner, {})                                                        \
  INTERNAL(Hidden, std::string, "x")

struct Outer {
  VELM_CONF_RECORD(Outer, VELM_TEST_OUTER_FIELDS)
};

TEST(Decode, StrictKeysWithKeyPaths) {
  // Pairs of a JSON text and its exact error. A null error marks a syntax error, whose wording
  // comes from the library, so only the prefix is compared. The number 9223372036854775808 is one
  // above the largest int64_t.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"Name":"x"})", R"(json: unknown field "Name")"},  // letter case counts
      {R"({"Hidden":"y"})", R"(json: unknown field "Hidden")"},  // run-time fields have no key
      {R"({"child":{"x":1}})", R"(json: unknown field "child.x")"},
      {R"({"items":[{},{"flag":true,"y":1}]})", R"(json: unknown field "items[1].y")"},
      {R"({"list":null})", R"(cannot set slice "list" to nil)"},
      {R"({"child":{"ips":null}})", R"(cannot set slice "child.ips" to nil)"},
      {R"({"items":[{"ips":null}]})", R"(cannot set slice "items[0].ips" to nil)"},
      {R"({"count":"5"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"size":-1})", "json: cannot unmarshal number -1 into field size of type uint64"},
      {R"({"name":true})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field list of type []string"},
      {R"({"ports":[1,"2"]})", "json: cannot unmarshal string into field ports[1] of type uint64"},
      {R"({"child":[]})", "json: cannot unmarshal array into field child of type Inner"},
      {R"([])", "json: cannot unmarshal array into value of type Outer"},
      {R"({"count":5} x)", nullptr},
      {"", nullptr},
  };
  for (const auto& [json, error] : cases) {
    // A fresh record for each case, since a failed decode may leave its target partly changed.
    Outer o = Outer::WithDefaults();
    const std::string got = DecodeError(json, o);
    if (error == nullptr) {
      EXPECT_TRUE(got.starts_with("json: ")) << json << ": " << got;
    } else {
      EXPECT_EQ(got, error) << json;
    }
  }
}

TEST(Decode, NullAndReplacementRules) {
  // The same record goes through the three decodes below, so each starts from what the one before
  // left.
  Outer o = Outer::WithDefaults();
  // Gives the null below a value to clear.
  o.Old = 3;
  ASSERT_EQ(DecodeError(R"({"name":null,"count":null,"old":null,"child":null,"list":["c"]})", o), "");
  EXPECT_EQ(o.Name, "def");  // null leaves plain values unchanged
  EXPECT_EQ(o.Count, 7);
  EXPECT_FALSE(o.Old);  // and makes an optional absent
  EXPECT_EQ(o.List, std::vector<std::string>{"c"});  // a list is replaced, never merged

  // The integer 2 is accepted for a floating field, and an optional given as 0 is present, not
  // absent.
  ASSERT_EQ(DecodeError(R"({"old":0,"ratio":2,"items":[{"flag":true}],"ports":[1,null,3]})", o), "");
  EXPECT_EQ(o.Old, std::optional<int64_t>(0));
  EXPECT_EQ(o.Ratio, 2.0);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_TRUE(o.Items[0].Flag);
  // A list element starts at zero and null leaves it so, which gives 0 in the middle.
  EXPECT_EQ(o.Ports, (std::vector<uint64_t>{1, 0, 3}));
  ASSERT_EQ(DecodeError("null", o), "");  // null counts as an empty object
  EXPECT_EQ(o.Name, "def");
}

TEST(Encode, FieldOrderWithoutAbsentOptionals) {
  Outer o = Outer::WithDefaults();
  // "old" is missing because it is absent, and Hidden because it has no key; empty lists and zeros
  // are written.
  EXPECT_EQ(Marshal(o),
            R"({"name":"def","count":7,"size":0,"ratio":0.0,"list":["a","b"],"ports":[],"items":[],)"
            R"("child":{"ips":[],"flag":false}})");
  o.Old = -1;
  o.Items.push_back(Inner{{"10.0.0.0/8"}, true});
  Outer back = Outer::WithDefaults();
  // Emptied so that the comparison below proves that the list came from the text and not from the
  // defaults.
  back.List.clear();
  ASSERT_EQ(DecodeError(Marshal(o), back), "");
  EXPECT_EQ(back, o);
}

TEST(Encode, TextsThatAreNotUTF8) {
  // Bytes of a request (a path name of "/%c0/", a header) never make
  // writing fail: each invalid byte becomes U+FFFD.
  struct Case {
    std::string in;
    std::string quoted;
  };
  // "a\xff" and "b" are separate literals because a hex escape would take the b as a further
  // digit. The cut sequence E2 82 is a valid beginning and becomes one U+FFFD, while A0 may not
  // follow ED, so those three bytes become three.
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"\xc0", "\"\xef\xbf\xbd\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                              // a cut sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate: each byte
      {"\"\\\n\x01", R"("\"\\\n\u0001")"},                           // escapes
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                            // valid UTF-8 stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    JSON object = JSON::object();
    // The text serves as key and as value, since both must survive invalid bytes.
    AppendMember(object, c.in, c.in);
    EXPECT_EQ(Dump(object), "{" + c.quoted + ":" + c.quoted + "}");
    // Covers the overload for the library's key-sorted type.
    EXPECT_EQ(Dump(nlohmann::json::array({c.in})), "[" + c.quoted + "]");
  }
  // Dump comes first and escapes the quotes; EscapeHTML then changes only the markup characters
  // and the two line separators.
  EXPECT_EQ(EscapeHTML(Dump(JSON::array({"<a href=\"x&y\">", "\xe2\x80\xa8\xe2\x80\xa9"}))),
            R"(["\u003ca href=\"x\u0026y\"\u003e","\u2028\u2029"])");
}

TEST(Parse, Limits) {
  // The last value of a repeated key wins.
  Outer o;
  ASSERT_EQ(DecodeError(R"({"name":"a","name":"b"})", o), "");
  EXPECT_EQ(o.Name, "b");

  // 1000 nested empty arrays, exactly at the limit; the extra pair added below makes 1001.
  std::string deep(MaxDepth, '[');
  deep += std::string(MaxDepth, ']');
  EXPECT_TRUE(Parse(deep));
  deep = "[" + deep + "]";
  EXPECT_EQ(conf::testing::ErrorOf(Parse(deep)), "json: exceeded max depth");

  // An object with many keys.
  std::string wide = "{";
  // The keys are distinct, so the size checked below counts them all; the comma goes before every
  // key but the first.
  for (int i = 0; i < 20000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";
  auto v = Parse(wide);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 20000u);
  // Unknown keys are looked for before any field is written, and the first one found, "k0", ends
  // the decode. What the record holds from the earlier check therefore does not matter.
  EXPECT_EQ(DecodeError(wide, o), R"(json: unknown field "k0")");
}

}  // namespace
}  // namespace velm::conf::jsonwrapper
