// The smallest encodings of the wire: varints, namespaces, parameters and
// properties, every fixture read and (where it is the writer's form)
// written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "common/test_util.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"
#include "internal/protocols/moq/namespace/namespace.hpp"
#include "internal/protocols/moq/parameter/parameter.hpp"
#include "internal/protocols/moq/property/property.hpp"
#include "internal/protocols/moq/varint/varint.hpp"

namespace velm::protocols::moq {
namespace {

using common::Bytes;
using common::ByteView;
using namespace_::Namespace;
using parameter::AuthorizationToken;
using parameter::Parameters;
using property::Properties;
using property::Timestamp;
using testing::Annotated;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A value of one of the four kinds; a row that fails names its kind by an
// empty value.
using Value = std::variant<uint64_t, Namespace, Parameters, Properties>;

struct Row {
  const char* name;
  const char* hex;  // annotated (see moq_test_util.hpp)
  Value want;
  const char* error = "";
  bool writes = true;  // writing `want` gives these bytes
  uint64_t count = 0;  // parameters: the count the message carries
};

AuthorizationToken Token(std::string_view value, uint64_t token_type = 0) {
  AuthorizationToken t;
  t.TokenType = token_type;
  t.TokenValue = Text(value);
  return t;
}

std::string Parts(size_t n) {
  std::string hex = n < 128 ? common::HexEncode(Bytes{static_cast<uint8_t>(n)}) : "";
  for (size_t i = 0; i < n; ++i) hex += " 01 61";
  return hex;
}

const std::string kParts32 = Parts(32);
const std::string kParts33 = Parts(33);

const Row kRows[] = {
    // Varints: the shortest form at each length's edge.
    {"0", "00", uint64_t{0}},
    {"127", "7F", uint64_t{127}},
    {"128", "80|80", uint64_t{128}},
    {"300", "81|2C", uint64_t{300}},
    {"16383", "BF|FF", uint64_t{16383}},
    {"16384", "C0|40 00", uint64_t{16384}},
    {"setup type", "AF|00", uint64_t{0x2F00}},
    {"56 bits", "FE|FF FF FF FF FF FF FF", uint64_t{0xFFFFFFFFFFFFFF}},
    {"57 bits", "FF|01 00 00 00 00 00 00 00", uint64_t{0x100000000000000}},
    {"64 bits", "FF|FF FF FF FF FF FF FF FF", ~uint64_t{0}},
    {"longer form", "80|05", uint64_t{5}, "", false},
    {"announced 3, given 2", "C0 01", uint64_t{0}, "not enough bytes"},
    {"empty", "", uint64_t{0}, "not enough bytes"},

    // Namespaces.
    {"empty namespace", "00", Namespace{}},
    {"two parts", "02 03 6C 69 76 00", Namespace{{"liv", ""}}},
    {"32 parts", kParts32.c_str(), Namespace{std::vector<std::string>(32, "a")}},
    {"33 parts", kParts33.c_str(), Namespace{}, "too many namespace fields: 33"},
    {"part past the end", "01 05 61 62", Namespace{}, "not enough bytes for namespace part"},
    {"count missing", "", Namespace{}, "not enough bytes"},

    // Parameter lists.
    {"no parameters", "", Parameters{}},
    {"token", "03 06 03 00 61 62 63 64", Parameters{Token("abcd")}, "", true, 1},
    {"two tokens", "03 04 03 07 61 62 00 02 03 00", Parameters{Token("ab", 7), Token("")}, "", true, 2},
    {"empty token value", "03 02 03 00", Parameters{Token("")}, "", true, 1},
    {"first delta 2", "02 00", Parameters{}, "unsupported parameter type: 2", true, 1},
    {"deltas 3 then 1", "03 02 03 00 01 02 03 00", Parameters{}, "unsupported parameter type: 4", true, 2},
    {"alias type 2", "03 02 02 00", Parameters{},
     "failed to unmarshal authorization token: unsupported token alias type: 2", true, 1},
    {"token length past the end", "03 05 03 00", Parameters{},
     "failed to unmarshal authorization token: not enough bytes for parameter value", true, 1},
    {"token type past the length", "03 01 03 00", Parameters{},
     "failed to unmarshal authorization token: not enough bytes", true, 1},
    {"count beyond the list", "03 02 03 00", Parameters{}, "not enough bytes", true, 2},

    // Property blocks.
    {"timestamp 5", "06 05", Properties{Timestamp{5}}},
    {"timestamp 90000", "06 C1 5F 90", Properties{Timestamp{90000}}},
    {"timestamp -1", "06 FF FF FF FF FF FF FF FF FF", Properties{Timestamp{-1}}},
    {"two timestamps", "06 05 00 07", Properties{Timestamp{5}, Timestamp{7}}},
    {"even type skipped", "02 07 04 05", Properties{Timestamp{5}}, "", false},
    {"odd type skipped", "01 02 AA BB 05 05", Properties{Timestamp{5}}, "", false},
    {"empty block", "", Properties{}},
    {"odd type past the end", "01 03 AA BB", Properties{}, "not enough bytes for unknown property"},
    {"value past the end", "06 C1 5F", Properties{}, "not enough bytes"},
};

// Reads `data` as the kind of `want`: the value and the bytes used.
std::pair<common::Result<Value>, size_t> Read(const Value& want, ByteView data, uint64_t count) {
  size_t used = 0;
  auto result = std::visit(
      [&](const auto& w) -> common::Result<Value> {
        using T = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<T, uint64_t>) {
          varint::Varint v;
          auto n = v.Unmarshal(data);
          if (!n) return common::Fail(n.error());
          used = *n;
          return Value(v.Value);
        } else if constexpr (std::is_same_v<T, Namespace>) {
          Namespace ns;
          auto n = ns.Unmarshal(data);
          if (!n) return common::Fail(n.error());
          used = *n;
          return Value(std::move(ns));
        } else if constexpr (std::is_same_v<T, Parameters>) {
          Parameters ps;
          auto n = ps.Unmarshal(count, data);
          if (!n) return common::Fail(n.error());
          used = *n;
          return Value(std::move(ps));
        } else {
          Properties ps;
          if (auto st = ps.Unmarshal(data); !st) return common::Fail(st.error());
          used = data.size();
          return Value(std::move(ps));
        }
      },
      want);
  return {std::move(result), used};
}

// Writes a value in the two steps; checks that the size was exact.
Bytes Write(const Value& v) {
  return std::visit(
      [](const auto& w) {
        using T = std::decay_t<decltype(w)>;
        size_t size = 0;
        if constexpr (std::is_same_v<T, uint64_t>) {
          size = varint::Varint{w}.MarshalSize();
        } else {
          size = w.MarshalSize();
        }
        Bytes out(size + 4, 0xEE);  // room to see a write past the size
        size_t n = 0;
        if constexpr (std::is_same_v<T, uint64_t>) {
          n = varint::Varint{w}.MarshalTo(out);
        } else {
          n = w.MarshalTo(out);
        }
        EXPECT_EQ(n, size);
        EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(size), out.end()), Bytes(4, 0xEE));
        out.resize(n);
        return out;
      },
      v);
}

TEST(Primitives, Fixtures) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    auto [got, used] = Read(row.want, f.Bytes, row.count);
    EXPECT_EQ(common::testing::ErrorOf(got), row.error);
    if (*row.error != '\0') continue;
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(used, f.Bytes.size());
    if (row.writes) {
      EXPECT_EQ(common::HexEncode(Write(row.want)), common::HexEncode(f.Bytes));
    }
  }
}

// Bytes after a value are left alone: the reader says how many it used.
TEST(Primitives, UsedBytes) {
  const auto f = Annotated("80 05 7F");
  varint::Varint v;
  EXPECT_EQ(v.Unmarshal(f.Bytes), size_t{2});
  EXPECT_EQ(v.Value, 5u);
  Namespace ns;
  EXPECT_EQ(ns.Unmarshal(testing::Hex("00 FF")), size_t{1});
  Parameters ps;
  EXPECT_EQ(ps.Unmarshal(0, testing::Hex("03 02")), size_t{0});
  EXPECT_TRUE(ps.empty());
}

// Cut short at every byte, a buffer reads as an error, or (a property
// block cut between two properties) as the properties before the cut.
TEST(Primitives, CutShort) {
  for (const auto& row : kRows) {
    if (*row.error != '\0') continue;
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    for (size_t k = 0; k < f.Bytes.size(); ++k) {
      auto [got, used] = Read(row.want, common::ByteView(f.Bytes).first(k), row.count);
      if (!got) continue;
      ASSERT_TRUE(std::holds_alternative<Properties>(row.want)) << "cut at " << k;
      const auto& want = std::get<Properties>(row.want);
      const auto& part = std::get<Properties>(*got);
      ASSERT_LT(part.size(), want.size()) << "cut at " << k;
      EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin())) << "cut at " << k;
    }
  }
}

// A varint off a stream: every fixture, and every fixture cut short.
TEST(Primitives, VarintStream) {
  for (const auto& row : kRows) {
    if (!std::holds_alternative<uint64_t>(row.want) || *row.error != '\0') continue;
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    auto read = [](common::BufferedReader& br) -> common::Result<uint64_t> {
      varint::Varint v;
      COMMON_RETURN_IF_ERROR(v.Read(br));
      return v.Value;
    };
    testing::ExpectEverySplit(f.Bytes, read, [&](const common::Result<uint64_t>& r) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, std::get<uint64_t>(row.want));
    });
    testing::ExpectEveryCut(f, read);
  }
  // Other errors of the stream pass through.
  class Failing : public common::Reader {
   public:
    common::Result<size_t> Read(std::span<uint8_t>) override { return common::Fail("connection reset"); }
  } failing;
  common::BufferedReader br(failing);
  varint::Varint v;
  EXPECT_EQ(common::testing::ErrorOf(v.Read(br)), "connection reset");
}

// Values at every length edge (2^7k − 1 and 2^7k) and seeded random ones:
// the size is exact, the form the shortest, and the value reads back.
TEST(Primitives, VarintRoundTrips) {
  std::vector<uint64_t> values = {0, ~uint64_t{0}, uint64_t{1} << 63};
  for (int k = 1; k <= 9; ++k) {
    if (7 * k < 64) {
      values.push_back((uint64_t{1} << (7 * k)) - 1);
      values.push_back(uint64_t{1} << (7 * k));
    }
  }
  std::mt19937_64 rng(115);
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    const Bytes b = varint::Varint{v}.Marshal();
    EXPECT_EQ(b.size(), varint::Size(v));
    EXPECT_EQ(varint::SizeOf(b[0]), b.size());
    if (b.size() > 1) {
      EXPECT_GE(v, uint64_t{1} << (7 * (b.size() - 1)));  // nothing shorter holds it
    }
    varint::Varint r;
    EXPECT_EQ(r.Unmarshal(b), b.size());
    EXPECT_EQ(r.Value, v);
  }
  // The 0xFE and 0xFF forms, and −1 as a timestamp.
  EXPECT_EQ(varint::Varint{uint64_t{1} << 55}.Marshal()[0], 0xFE);
  EXPECT_EQ(varint::Varint{uint64_t{1} << 56}.Marshal()[0], 0xFF);
  EXPECT_EQ(Write(Properties{Timestamp{-1}}).size(), 10u);
}

// Seeded lists of parameters and properties: sizes exact, values read back.
TEST(Primitives, ListRoundTrips) {
  std::mt19937_64 rng(116);
  for (int i = 0; i < 300; ++i) {
    Parameters ps;
    Properties props;
    const int n = static_cast<int>(rng() % 5);
    for (int j = 0; j < n; ++j) {
      AuthorizationToken t;
      t.TokenType = rng() >> (rng() % 64);
      t.TokenValue.resize(rng() % 300);
      for (auto& b : t.TokenValue) b = static_cast<uint8_t>(rng());
      ps.push_back(std::move(t));
      props.push_back(Timestamp{static_cast<int64_t>(rng() >> (rng() % 64))});  // negative at shift 0
    }
    const Bytes pb = Write(ps);
    auto [got_ps, used] = Read(Parameters{}, pb, ps.size());
    ASSERT_TRUE(got_ps);
    EXPECT_EQ(std::get<Parameters>(*got_ps), ps);
    EXPECT_EQ(used, pb.size());
    const Bytes qb = Write(props);
    auto [got_props, used2] = Read(Properties{}, qb, 0);
    ASSERT_TRUE(got_props);
    EXPECT_EQ(std::get<Properties>(*got_props), props);
  }
}

TEST(Primitives, FindTimestamp) {
  EXPECT_EQ(property::FindTimestamp(Properties{}), std::nullopt);
  EXPECT_EQ(property::FindTimestamp(Properties{Timestamp{-3}, Timestamp{4}}), -3);
}

}  // namespace
}  // namespace velm::protocols::moq
