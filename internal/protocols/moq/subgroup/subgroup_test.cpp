#include "internal/protocols/moq/subgroup/subgroup.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/test_util.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"

namespace velm::protocols::moq::subgroup {
namespace {

using common::Bytes;
using common::SharedBytes;
using common::testing::ErrorOf;
using testing::Annotated;
using testing::Hex;

SubGroup Make(bool props, bool first, uint64_t alias, uint64_t group, std::optional<int64_t> ts, Bytes payload) {
  SubGroup sg;
  sg.Header = {props, first, alias, group};
  Object o;
  if (ts) o.Properties.push_back(property::Timestamp{*ts});
  o.Payload = SharedBytes(std::move(payload));
  sg.Objects.push_back(std::move(o));
  return sg;
}

common::Result<SubGroup> ReadOne(common::BufferedReader& br) {
  SubGroup sg;
  COMMON_RETURN_IF_ERROR(sg.Read(br));
  return sg;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes V(uint64_t v) { return varint::Varint{v}.Marshal(); }

// A subgroup whose one object has a properties block of exactly `props`
// bytes (one timestamp and padding of an unknown odd property), and a
// payload of `payload` bytes.
Bytes Sized(uint64_t props, uint64_t payload, uint8_t type = 0x71) {
  Bytes block;
  if (props > 0) {
    block = Hex("06 05");
    // delta 1 → type 7, odd: a length and that many bytes.
    uint64_t rest = props - 2 - 1;
    uint64_t len = rest - varint::Size(rest);
    if (varint::Size(len) != varint::Size(rest)) len = rest - varint::Size(len);
    block.push_back(0x01);
    auto l = V(len);
    block.insert(block.end(), l.begin(), l.end());
    block.resize(props, 0xAB);
  }
  Bytes out = {type, 0x01, 0x00, 0x00};
  if ((type & 1) != 0) out = Concat({out, V(block.size()), block});
  out = Concat({out, V(payload), Bytes(payload, 0x42), Hex("00")});
  if ((type & 1) != 0) out.push_back(0);
  out = Concat({out, Hex("00 03")});
  return out;
}

struct Row {
  const char* name;
  std::string hex;  // annotated
  SubGroup want;
  std::string error = "";
  bool writes = true;
  Bytes raw = {};  // used instead of hex when not empty (large cases)
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> r = {
        {"timestamp 90000, payload 41 42", "71|01|00|00|04|06 C1 5F 90|02|41 42|00|00|00|03",
         Make(true, true, 1, 0, 90000, {0x41, 0x42})},
        {"without properties", "70|01|00|00|02|41 42|00|00|03", Make(false, true, 1, 0, std::nullopt, {0x41, 0x42})},
        {"type 0x31", "31|01|00|00|00|01|41|00|00|00|03", Make(true, false, 1, 0, std::nullopt, {0x41})},
        {"type 0x30, long alias and group", "30|C0|40 00|BF|FF|00|01|41|00|00|03",
         Make(false, false, 16384, 16383, std::nullopt, {0x41})},
        {"type 0x35 reads as 0x31", "35|01|00|00|00|01|41|00|00|00|03", Make(true, false, 1, 0, std::nullopt, {0x41}),
         "", false},
        {"properties length 0", "71|01|00|00|00|01|41|00|00|00|03", Make(true, true, 1, 0, std::nullopt, {0x41})},
        {"end of track closes too", "70|01|00|00|01|41|00|00|04", Make(false, true, 1, 0, std::nullopt, {0x41}), "",
         false},
        {"closing object's properties dropped", "71|01|00|00|00|01|41|00|02|06 09|00|03",
         Make(true, true, 1, 0, std::nullopt, {0x41}), "", false},
        {"id delta kept", "70|01|00|05|01|41|00|00|03", Make(false, true, 1, 0, std::nullopt, {0x41}), "", false},
        {"first object empty", "70|01|00|00|00|03", SubGroup{}, "unexpected empty object"},
        {"first object status 5", "70|01|00|00|00|05", SubGroup{}, "unexpected status: 0x5"},
        {"second object with payload", "70|01|00|00|01|41|00|01|42", SubGroup{}, "unexpected second object"},
        {"second object status 2", "70|01|00|00|01|41|00|00|02", SubGroup{}, "unexpected status: 0x2"},
        {"bad property block", "71|01|00|00|01|06|01|41|00|00|00|03", SubGroup{}, "not enough bytes"},
        {"properties 131073", "71|01|00|00|C2|00 01", SubGroup{}, "properties too large: 131073"},
        {"payload 10485761", "70|01|00|00|E0|A0 00 01", SubGroup{}, "payload too large: 10485761"},
    };
    r[8].want.Objects[0].IDDelta = 5;  // "id delta kept"
    // The limits at their values.
    r.push_back({"properties 131072", "", Make(true, true, 1, 0, 5, Bytes(1, 0x42)), "", false, Sized(131072, 1)});
    r.push_back({"payload 10485760", "", Make(false, true, 1, 0, std::nullopt, Bytes(10485760, 0x42)), "", true,
                 Sized(0, 10485760, 0x70)});
    return r;
  }();
  return rows;
}

Bytes BytesOf(const Row& row) { return row.raw.empty() ? Annotated(row.hex).Bytes : row.raw; }

TEST(SubGroup, Fixtures) {
  for (const auto& row : Rows()) {
    SCOPED_TRACE(row.name);
    const Bytes data = BytesOf(row);
    common::BytesReader src(data);
    common::BufferedReader br(src, 65536);
    auto got = ReadOne(br);
    EXPECT_EQ(ErrorOf(got), row.error);
    if (!row.error.empty()) continue;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Header, row.want.Header);
    EXPECT_EQ(got->Objects, row.want.Objects);
    // Nothing after the closing object is read.
    EXPECT_TRUE(br.Buffered().empty());
    if (!row.writes) continue;
    const Bytes out = row.want.Marshal();
    EXPECT_EQ(out.size(), row.want.MarshalSize());
    EXPECT_TRUE(out == data) << common::HexEncode(Bytes(out.begin(), out.begin() + std::min<size_t>(64, out.size())));
  }
}

TEST(SubGroup, SplitsAndCuts) {
  for (const auto& row : Rows()) {
    if (!row.raw.empty()) continue;
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    testing::ExpectEverySplit(f.Bytes, ReadOne, [&](const common::Result<SubGroup>& got) {
      EXPECT_EQ(ErrorOf(got), row.error);
      if (got) {
        EXPECT_EQ(*got, row.want);
      }
    });
    if (row.error.empty()) testing::ExpectEveryCut(f, ReadOne);
  }
}

TEST(SubGroup, HeaderTypes) {
  const struct {
    uint8_t type;
    bool props, first;
  } cases[] = {{0x30, false, false}, {0x31, true, false}, {0x70, false, true},
               {0x71, true, true},   {0x35, true, false}, {0x10, false, false}};
  for (const auto& c : cases) {
    Bytes data = {c.type, 0x01, 0x00, 0x00};
    if (c.props) data.push_back(0);
    data.insert(data.end(), {0x01, 0x41, 0x00});
    if (c.props) data.push_back(0);
    data.insert(data.end(), {0x00, 0x03});
    common::BytesReader src(data);
    common::BufferedReader br(src);
    auto got = ReadOne(br);
    ASSERT_TRUE(got) << int{c.type};
    EXPECT_EQ(got->Header.HasProperties, c.props);
    EXPECT_EQ(got->Header.IsFirstObject, c.first);
  }
  EXPECT_EQ((Header{true, true, 0, 0}.Type()), 0x71);
  EXPECT_EQ((Header{false, false, 0, 0}.Type()), 0x30);
  EXPECT_TRUE(IsSubGroupType(0x70));
  EXPECT_TRUE(IsSubGroupType(0x31));
  EXPECT_FALSE(IsSubGroupType(0xAF));  // SETUP
  EXPECT_FALSE(IsSubGroupType(0x20));  // CLIENT_SETUP
}

// An empty property list with HasProperties writes the length 00.
TEST(SubGroup, EmptyPropertiesWritten) {
  const SubGroup sg = Make(true, true, 2, 7, std::nullopt, {0x01});
  EXPECT_EQ(common::HexEncode(sg.Marshal()),
            "71020700000101000000"
            "03");
}

// A peer that announces 10 MiB and sends 30 bytes: the read ends with the
// unexpected-end error, and the parser never held more than it received.
TEST(SubGroup, AnnouncedPayloadNotAllocated) {
  Bytes data = Concat({Hex("70 01 00 00"), V(MaxPayloadSize)});
  data.resize(30, 0x42);
  {
    Parser p;
    size_t used = 0;
    auto done = p.Parse(data, used);
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_EQ(used, data.size());
    EXPECT_LE(p.Allocated(), data.size());
    EXPECT_EQ(p.SourceError(common::ErrEOF).Kind(), &common::ErrUnexpectedEOF);
  }
  {
    // Byte by byte: the buffer at most doubles, so it stays within twice
    // what arrived.
    Parser p;
    for (size_t i = 0; i < data.size(); ++i) {
      size_t used = 0;
      ASSERT_TRUE(p.Parse(common::ByteView(data).subspan(i, 1), used));
      EXPECT_LE(p.Allocated(), 2 * (i + 1));
    }
  }
  {
    // A large piece is placed at its source's offset in a 64-byte line:
    // at most 63 bytes more.
    Bytes large = data;
    large.resize(30 + 4096, 0x42);
    Parser p;
    size_t used = 0;
    ASSERT_TRUE(p.Parse(large, used));
    EXPECT_EQ(used, large.size());
    EXPECT_LE(p.Allocated(), large.size() + 63);
  }
  common::BytesReader src(data);
  common::BufferedReader br(src);
  auto got = ReadOne(br);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind(), &common::ErrUnexpectedEOF);
}

// Seeded subgroups with and without properties: the size is exact, the
// gathered form gives the same bytes, and every one reads back through a
// split.
TEST(SubGroup, RoundTrips) {
  std::mt19937_64 rng(1152);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    SubGroup sg;
    sg.Header = {(i & 1) != 0, (i & 2) != 0, rng() >> (rng() % 64), rng() >> (rng() % 64)};
    Object o;
    if (sg.Header.HasProperties) {
      for (size_t n = rng() % 3; n > 0; --n) o.Properties.push_back(property::Timestamp{static_cast<int64_t>(rng())});
    }
    // The payload in pieces, some empty.
    std::vector<SharedBytes> pieces;
    Bytes whole;
    for (size_t n = 1 + rng() % 4; n > 0; --n) {
      Bytes piece(rng() % 3 == 0 ? 0 : 1 + rng() % 5000);
      for (auto& b : piece) b = static_cast<uint8_t>(rng());
      whole.insert(whole.end(), piece.begin(), piece.end());
      pieces.emplace_back(std::move(piece));
    }
    if (whole.empty()) {
      whole = {0x01};
      pieces.push_back(SharedBytes(Bytes{0x01}));
    }
    o.Payload = SharedBytes(whole);
    sg.Objects.push_back(o);

    Bytes out(sg.MarshalSize() + 3, 0xEE);
    const size_t n = sg.MarshalTo(out);
    EXPECT_EQ(n, sg.MarshalSize());
    EXPECT_EQ(out[n], 0xEE);
    out.resize(n);

    Gathered g = Gather(sg.Header, o.Properties, pieces);
    EXPECT_EQ(g.Size(), out.size());
    Bytes joined;
    g.ForEachBuffer([&](common::ByteView b) { joined.insert(joined.end(), b.begin(), b.end()); });
    EXPECT_EQ(joined, out);
    joined.clear();
    for (const auto& part : std::move(g).Parts()) joined.insert(joined.end(), part.begin(), part.end());
    EXPECT_EQ(joined, out);

    testing::PieceReader src(out, {rng() % out.size()});
    common::BufferedReader br(src, 1 + rng() % 3000);
    auto back = ReadOne(br);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, sg);
  }
}

// From a buffer the caller shares, a payload that lies whole in it is a
// slice of it; one that arrives in pieces is gathered into a buffer of its
// own.
TEST(SubGroup, SharedInput) {
  const SubGroup want = Make(true, true, 2, 9, 3, Bytes(100, 0x42));
  const SharedBytes wire(want.Marshal());
  Parser p;
  size_t used = 0;
  auto done = p.Parse(wire, used);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(used, wire.size());
  SubGroup got = p.Take();
  EXPECT_EQ(got, want);
  const uint8_t* payload = got.Objects[0].Payload.data();
  EXPECT_TRUE(payload >= wire.data() && payload + 100 <= wire.data() + wire.size());

  used = 0;
  ASSERT_TRUE(p.Parse(wire.Slice(0, 50), used));
  done = p.Parse(wire.Slice(used), used);
  ASSERT_TRUE(done && *done);
  got = p.Take();
  EXPECT_EQ(got, want);
  payload = got.Objects[0].Payload.data();
  EXPECT_FALSE(payload >= wire.data() && payload < wire.data() + wire.size());
}

// Subgroups follow each other through one parser (each stream has its own
// in practice, but the parser starts over after Take).
TEST(SubGroup, ParserStartsOver) {
  const Bytes one = Make(false, true, 1, 0, std::nullopt, {0x41}).Marshal();
  const Bytes two = Make(true, true, 2, 9, 3, {0x42, 0x43}).Marshal();
  const Bytes both = Concat({one, two});
  Parser p;
  size_t used = 0;
  auto done = p.Parse(both, used);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(used, one.size());
  EXPECT_EQ(p.Take().Header.TrackAlias, 1u);
  used = 0;
  done = p.Parse(common::ByteView(both).subspan(one.size()), used);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(p.Take(), Make(true, true, 2, 9, 3, {0x42, 0x43}));
}

}  // namespace
}  // namespace velm::protocols::moq::subgroup
