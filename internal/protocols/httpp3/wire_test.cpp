/*
 * Checks the wire functions against fixed byte strings, by round trips and by cutting the input at
 * each position. The cuts matter most: integers and frame headers must report that more is needed,
 * while CapsuleReader must give the same capsules however its input is split. The capsule and
 * close tests join the encoder, the reader and the parser, so a mismatch between any two of them
 * shows up here.
 */
#include "internal/protocols/httpp3/wire.hpp"

#include <gtest/gtest.h>

namespace velm::protocols::httpp3 {
namespace {

// Turns pairs of hex digits into bytes; a last digit without a partner is dropped, so test strings
// need an even length.
common::Bytes Hex(std::string_view hex) {
  common::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The examples of RFC 9000 A.1, and the edges of each length.
TEST(Varint, Table) {
  struct Case {
    uint64_t value;
    std::string_view hex;
  } cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {15293, "7bbd"},
      {16383, "7fff"},
      {16384, "80004000"},
      {494878333, "9d7f3e7d"},
      {(uint64_t{1} << 30) - 1, "bfffffff"},
      {uint64_t{1} << 30, "c000000040000000"},
      {151288809941952652, "c2197c5eff14e88c"},
      {kMaxVarint, "ffffffffffffffff"},
  };
  // Each row is checked in both directions, and the size is compared three ways: from the value,
  // from the first byte and from the bytes written.
  for (const auto& c : cases) {
    common::Bytes b;
    AppendVarint(b, c.value);
    EXPECT_EQ(b, Hex(c.hex)) << c.value;
    EXPECT_EQ(VarintSize(c.value), b.size());
    EXPECT_EQ(VarintSizeOf(b[0]), b.size());
    auto v = ReadVarint(b);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->Value, c.value);
    EXPECT_EQ(v->Size, b.size());
    // Every cut short of the whole integer needs more.
    for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(ReadVarint(common::ByteView(b).first(n))) << c.value << " " << n;
  }
}

TEST(FrameHeader, SplitAtEveryByte) {
  common::Bytes b;
  AppendFrameHeader(b, frame::kHeaders, 16384);
  ASSERT_EQ(b, Hex("0180004000"));  // type 1, length 16384 in four bytes
  // Covers a cut inside the type (n = 0) as well as inside the length (n = 1 to 4).
  for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(ReadFrameHeader(common::ByteView(b).first(n))) << n;
  auto h = ReadFrameHeader(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Type, frame::kHeaders);
  EXPECT_EQ(h->Length, 16384u);
  EXPECT_EQ(h->Size, 5u);
  for (uint64_t t : {0x02, 0x06, 0x08, 0x09}) EXPECT_TRUE(frame::IsReservedHTTP2(t)) << t;
  for (uint64_t t : {0x00, 0x01, 0x03, 0x04, 0x05, 0x07, 0x0d, 0x21}) EXPECT_FALSE(frame::IsReservedHTTP2(t)) << t;
}

TEST(Settings, RoundTripAndRefusals) {
  const Settings ours = {{setting::kEnableConnectProtocol, 1},
                         {setting::kH3Datagram, 1},
                         {setting::kEnableWebTransport, 1},
                         {setting::kWebTransportMaxSessions, kMaxVarint}};
  auto back = ParseSettings(EncodeSettings(ours));
  ASSERT_TRUE(back);
  // Settings are a vector of pairs, so this equality also requires the order to survive the round
  // trip.
  EXPECT_EQ(*back, ours);
  EXPECT_EQ(SettingValue(*back, setting::kH3Datagram), 1u);
  EXPECT_FALSE(SettingValue(*back, setting::kQPACKMaxTableCapacity));
  // A setting nobody knows (the reserved 0x21 of RFC 9114 7.2.4.1) is kept,
  // to be ignored.
  EXPECT_TRUE(ParseSettings(Hex("2105")));

  // In the hex, an identifier or value below 0x40 is a single byte: 33 01 33 00 is setting 0x33
  // with 1, then again with 0. The lone 40 announces two bytes and has one.
  struct Case {
    std::string_view name;
    std::string_view hex;
    uint64_t code;
  } refused[] = {
      {"twice", "33013300", h3error::kSettings},
      {"http2 enable push", "0201", h3error::kSettings},
      {"http2 max concurrent streams", "0301", h3error::kSettings},
      {"http2 initial window", "0400", h3error::kSettings},
      {"http2 max frame size", "0501", h3error::kSettings},
      {"truncated value", "06", h3error::kFrame},
      {"truncated identifier", "40", h3error::kFrame},
  };
  for (const auto& c : refused) {
    auto r = ParseSettings(Hex(c.hex));
    // Stops here on an unexpected success, since error() below may only be read from a failed
    // result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, c.code) << c.name;
    EXPECT_TRUE(r.error().Connection) << c.name;
  }
}

// Two capsules, the second over the cap, and a close: fed whole and split
// at every pair of positions, the reader gives the same capsules.
TEST(CapsuleReader, SplitAtEveryPosition) {
  common::Bytes stream;
  AppendVarint(stream, 0x1234);  // an unknown capsule type
  AppendVarint(stream, 3);
  stream.insert(stream.end(), {'a', 'b', 'c'});
  AppendVarint(stream, 0x4321);
  AppendVarint(stream, 9);  // over the cap of 8: dropped as it comes
  stream.insert(stream.end(), 9, 'x');
  const auto close = EncodeCloseSession(7, "bye");
  stream.insert(stream.end(), close.begin(), close.end());

  // A failed ASSERT leaves only this lambda, not the test, so the loops go on and `where` tells
  // which split broke.
  auto check = [&](const std::vector<Capsule>& got, const std::string& where) {
    ASSERT_EQ(got.size(), 3u) << where;
    EXPECT_EQ(got[0].Type, 0x1234u);
    EXPECT_EQ(got[0].Payload, (common::Bytes{'a', 'b', 'c'})) << where;
    EXPECT_EQ(got[1].Type, 0x4321u);
    EXPECT_TRUE(got[1].Payload.empty()) << where;
    EXPECT_EQ(got[2].Type, capsule::kCloseSession);
    auto c = ParseCloseSession(got[2].Payload);
    ASSERT_TRUE(c) << where;
    EXPECT_EQ(c->Code, 7u);
    EXPECT_EQ(c->Reason, "bye");
  };
  const common::ByteView all(stream);
  // The stream is 30 bytes: 6 for the first capsule, 14 for the second and 10 for the close. With
  // i and j from 0 to 30 this makes 496 splits, among them empty parts and cuts inside a type, a
  // length or a payload.
  for (size_t i = 0; i <= all.size(); ++i) {
    for (size_t j = i; j <= all.size(); ++j) {
      // A new reader for each split, since state left by a failed one would spoil the next. The
      // close payload of 4 + 3 = 7 bytes fits the cap of 8.
      CapsuleReader r(8);
      std::vector<Capsule> got;
      for (auto part : {all.first(i), all.subspan(i, j - i), all.subspan(j)}) {
        for (auto& c : r.Feed(part)) got.push_back(std::move(c));
      }
      check(got, std::to_string(i) + "/" + std::to_string(j));
    }
  }
}

TEST(CloseSession, ReasonCutAtACharacter) {
  // 1023 ASCII bytes, then a two-byte character across the 1024-byte cap.
  std::string reason(1023, 'r');
  // The reason is now 1025 bytes. Index 1024 holds a9, a continuation byte, so the cut steps back
  // to c3 at index 1023 and drops the whole character.
  reason += "\xc3\xa9";
  auto encoded = EncodeCloseSession(0xdeadbeef, reason);
  // The cap is the largest close payload, code and reason together; a smaller one could make the
  // reader drop the payload that is parsed below.
  CapsuleReader r(4 + kMaxCloseReason);
  auto got = r.Feed(encoded);
  ASSERT_EQ(got.size(), 1u);
  auto c = ParseCloseSession(got[0].Payload);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Code, 0xdeadbeefu);
  EXPECT_EQ(c->Reason, std::string(1023, 'r'));

  EXPECT_FALSE(ParseCloseSession(Hex("000000")));
  // One byte over the limit is refused; after pop_back the reason is exactly 1024 bytes and
  // passes.
  common::Bytes long_reason(4 + kMaxCloseReason + 1, 'z');
  EXPECT_FALSE(ParseCloseSession(long_reason));
  long_reason.pop_back();
  EXPECT_TRUE(ParseCloseSession(long_reason));
}

}  // namespace
}  // namespace velm::protocols::httpp3
