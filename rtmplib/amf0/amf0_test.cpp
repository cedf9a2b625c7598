/*
 * Checks the AMF0 decoder and encoder against bodies written as hex or built byte by byte.
 * Decoding cases compare the error text or the decoded `Data`, encoding cases compare the bytes
 * `Marshal` gives, and a round trip joins both directions. The other tests cover lookups by key,
 * the two decoding limits at their exact borders, and the text form.
 */
#include "rtmplib/amf0/amf0.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/test_util.hpp"

namespace marvoth::amf0 {
namespace {

using common::testing::ErrorOf;

// Dereferences the result unchecked, so `h` must be valid hex.
common::Bytes Hex(std::string_view h) { return *common::HexDecode(h); }

TEST(AMF0, DecodeCases) {
  struct Case {
    const char* name;
    const char* hex;
    const char* err;  // "" when it decodes
  };
  const Case cases[] = {
      {"string", "020003616263", ""},
      {"string longer than the bytes", "020005616263", "buffer is too short"},
      {"empty object", "03000009", ""},
      {"object without end marker", "0300000a", "object end not found"},
      {"object cut after the zero length", "030000", "buffer is too short"},
      {"object cut in a key length", "0300", "buffer is too short"},
      {"strict array announcing more than it holds", "0a000000030000000000000000000000", "buffer is too short"},
      {"strict array announcing 4294967295 values", "0affffffff05", "buffer is too short"},
      {"date", "0b00000000000000000000", "unsupported marker 0x0b"},
      {"long string", "0c00000001", "unsupported marker 0x0c"},
      {"reference", "070001", "unsupported marker 0x07"},
      {"number cut", "00000000", "buffer is too short"},
      {"boolean cut", "01", "buffer is too short"},
      {"ecma array cut in its count", "080000", "buffer is too short"},
      {"null and undefined", "0506", ""},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    // A mistyped literal stops the test here under the case's name instead of passing for a
    // decoder error.
    const auto in = common::HexDecode(c.hex);
    ASSERT_TRUE(in) << c.name;
    EXPECT_EQ(ErrorOf(Unmarshal(*in)), c.err) << c.name;
  }
}

TEST(AMF0, DecodedValues) {
  auto d = Unmarshal(Hex("020003616263"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Data{std::string("abc")}));

  d = Unmarshal(Hex("03000009"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Data{Object{}}));

  // An ECMA array announcing 5 entries but holding 2 gives those 2.
  d = Unmarshal(Hex("0800000005"
                    "000161000000000000000000"   // "a": 0
                    "000162010100"               // "b": true (then the end)
                    "0009"));
  // The last 00 of the "b" line and the 00 after it form a zero key length; with the 09 they close
  // the array, whatever count was announced.
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Data{ECMAArray{{"a", 0.0}, {"b", true}}}));

  d = Unmarshal(Hex("0506"));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Data{Null{}, Undefined{}}));
}

TEST(AMF0, RoundTrip) {
  // Holds each of the eight value kinds, with containers inside containers. Equality compares kind
  // and entry order too, so an ECMA array that came back as an object would fail.
  const Data in{
      std::string("connect"),
      1.0,
      Object{
          {"app", "live"},
          {"flashVer", "LNX 9,0,124,2"},
          {"tcUrl", "rtmp://127.0.0.1/live"},
          {"fpad", false},
          {"capabilities", 15.0},
          {"nothing", Null{}},
          {"fourCcList", StrictArray{"av01", "hvc1", Null{}, 2.5}},
          {"nested", ECMAArray{{"inner", Object{{"deep", Undefined{}}}}}},
      },
      Null{},
  };
  auto bytes = in.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), *in.MarshalSize());
  auto out = Unmarshal(*bytes);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, in);
}

TEST(AMF0, Encoding) {
  EXPECT_EQ(*Data{}.Marshal(), common::Bytes{});
  // Every kind's layout.
  EXPECT_EQ(common::HexEncode(*Data{1.0}.Marshal()), "003ff0000000000000");
  EXPECT_EQ(common::HexEncode(*Data{true, false}.Marshal()), "01010100");
  EXPECT_EQ(common::HexEncode(*Data{"ab"}.Marshal()), "0200026162");
  EXPECT_EQ(common::HexEncode(*Data{Object{{"k", Null{}}}}.Marshal()), "0300016b05000009");
  // Marker 08, count 00000001, key length 0001 and 6b, value 06, then the end 000009.
  EXPECT_EQ(common::HexEncode(*Data{ECMAArray{{"k", Undefined{}}}}.Marshal()), "08000000010001" "6b06000009");
  // A strict array has no keys and no end marker: its count alone tells where it stops.
  EXPECT_EQ(common::HexEncode(*Data{StrictArray{Null{}, Null{}}}.Marshal()), "0a000000020505");

  // A string the 16-bit length cannot hold is refused, in a key as well.
  const std::string big(70000, 'x');
  EXPECT_EQ(ErrorOf(Data{big}.Marshal()), "string too long (70000 bytes)");
  EXPECT_EQ(ErrorOf(Data{Object{{big, 1.0}}}.Marshal()), "string too long (70000 bytes)");
  // 65535 is the largest length that 16 bits hold, so it still encodes.
  EXPECT_TRUE(Data{std::string(65535, 'x')}.Marshal());
}

TEST(AMF0, Lookups) {
  const Object o{{"n", 1.0}, {"n", "later"}, {"s", "text"}, {"s", 2.0}};
  // The first entry with the key decides.
  EXPECT_FALSE(o.GetString("n"));
  EXPECT_EQ(o.GetFloat64("n"), 1.0);
  EXPECT_EQ(o.GetString("s"), "text");
  EXPECT_FALSE(o.GetFloat64("s"));
  EXPECT_EQ(o.Get("missing"), nullptr);
  EXPECT_FALSE(o.GetString("N"));  // case-sensitive
  ASSERT_NE(o.Get("s"), nullptr);
  // The `const char*` constructor makes this a string value; a bare pointer could otherwise
  // convert to bool.
  EXPECT_EQ(*o.Get("s"), Value("text"));
}

// Nesting is bounded: deep input ends in an error, not in stack exhaustion.
TEST(AMF0, Depth) {
  // Wraps one null in `levels` containers. An object level opens with the one-letter key "k" and
  // needs its own end marker after the null; a strict array level announces one item and needs no
  // end.
  const auto nested = [](int levels, uint8_t marker) {
    common::Bytes b;
    for (int i = 0; i < levels; ++i) {
      if (marker == markerObject) {
        b.insert(b.end(), {markerObject, 0x00, 0x01, 'k'});
      } else {
        b.insert(b.end(), {markerStrictArray, 0, 0, 0, 1});
      }
    }
    b.push_back(markerNull);
    for (int i = 0; i < levels; ++i) {
      if (marker == markerObject) b.insert(b.end(), {0x00, 0x00, markerObjectEnd});
    }
    return b;
  };
  for (const uint8_t marker : {markerObject, markerStrictArray}) {
    // 64 containers around a null pass, as the null adds no level of its own.
    EXPECT_TRUE(Unmarshal(nested(MaxDepth, marker))) << int(marker);
    EXPECT_EQ(ErrorOf(Unmarshal(nested(MaxDepth + 1, marker))), "AMF0 values nested deeper than 64 levels")
        << int(marker);
    EXPECT_EQ(ErrorOf(Unmarshal(nested(100000, marker))), "AMF0 values nested deeper than 64 levels")
        << int(marker);
  }
}

TEST(AMF0, ValueCount) {
  common::Bytes b{markerStrictArray};
  const uint32_t n = MaxValues;  // the array itself is one more
  b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  // The nulls are really there, so the count is not refused for lack of bytes: 65536 items plus
  // the array make 65537 values, one too many.
  b.insert(b.end(), n, markerNull);
  EXPECT_EQ(ErrorOf(Unmarshal(b)), "more than 65536 AMF0 values");
  // One null less, and the count bytes become 00 00 ff ff (65535): with the array that is exactly
  // 65536 values. `b[1]` is 0 in both counts.
  b.resize(b.size() - 1);
  b[4] = static_cast<uint8_t>(n - 1);
  b[3] = static_cast<uint8_t>((n - 1) >> 8);
  b[2] = static_cast<uint8_t>((n - 1) >> 16);
  EXPECT_TRUE(Unmarshal(b));
}

TEST(AMF0, Text) {
  const Data d{"connect", 1.0, Object{{"app", "live"}, {"n", Null{}}}};
  EXPECT_EQ(d.String(), "[connect 1 [{app live} {n <nil>}]]");
}

}  // namespace
}  // namespace marvoth::amf0
