/*
 * Checks the control message codec in both directions: fixture bytes are read into records and
 * written back, and seeded records are written and read again. One table of rows drives both the
 * fixture test, which reads each row in one go, and the split and cut test, which feeds the same
 * bytes in pieces. The remaining tests build their own input for consecutive messages, the payload
 * size limit, a partly received payload and random records. The small builders at the top exist so
 * that a table row can state its expected record in one expression.
 */
#include "internal/protocols/moq/controlmessage/controlmessage.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/test_util.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"

namespace velm::protocols::moq::controlmessage {
namespace {

using common::Bytes;
using common::testing::ErrorOf;
using testing::Annotated;
using testing::Hex;

// Works for any setup record with Path and Authority members, so the three setup kinds share it.
// An empty string means the option is absent from the bytes: the "cam", "" row has no authority
// option.
template <typename M>
M SetupOf(std::string path, std::string authority) {
  M m;
  m.Path = std::move(path);
  m.Authority = std::move(authority);
  return m;
}

// RequestID and Namespace keep their defaults, which the fixture shows as the two leading 00 bytes
// before the name's length 07.
Subscribe CatalogSubscribe() {
  Subscribe s;
  s.TrackName = "catalog";
  return s;
}

SubscribeOk SubscribeOkAlias(uint64_t alias) {
  SubscribeOk s;
  s.TrackAlias = alias;
  return s;
}

// Sets no retry interval. The writer puts 00 there, so Refusal(16, "x") becomes 10 00 01 78: code,
// interval, reason length, reason.
RequestError Refusal(RequestErrorCode code, std::string reason) {
  RequestError e;
  e.Code = code;
  e.Reason = std::move(reason);
  return e;
}

// Fills every part of the PUBLISH fixture. The token's length 0A covers two leading bytes and the
// 8 bytes of "Bearer t"; the timestamp 90000 is 0x15F90, carried in three bytes as C1 5F 90.
Publish FullPublish() {
  Publish p;
  p.RequestID = 9;
  p.Namespace.Parts = {"live", "cam"};
  p.TrackName = "0";
  p.TrackAlias = 1;
  parameter::AuthorizationToken t;
  t.TokenValue = Bytes{'B', 'e', 'a', 'r', 'e', 'r', ' ', 't'};
  p.Parameters.push_back(std::move(t));
  p.TrackProperties.push_back(property::Timestamp{90000});
  return p;
}

struct Row {
  const char* name;
  const char* hex;  // annotated: type, length and payload are exact reads
  Message want;
  // Empty means the read must succeed. When it is set, want is never compared and only fills the
  // slot.
  const char* error = "";
  // False where the bytes read well but are not what the writer would produce, such as trailing
  // bytes, skipped options or a nonzero retry interval, since the record does not keep them.
  bool writes = true;
};

// Setup option types are stored as differences from the previous one: 01 then 04 gives types 1
// (path) and 5 (authority). In "option 3 dropped", 02 is type 2 with the bare value 5, then 01
// makes type 3, so "cam" is not taken as a path. A difference of 00 repeats the type, and the
// later value wins.
const Row kRows[] = {
    {"empty SETUP", "AF|00|00 00", Setup{}},
    {"empty SERVER_SETUP", "21|00 00|", ServerSetup{}},
    {"CLIENT_SETUP with a path", "20|00 05|01 03 63 61 6D", SetupOf<ClientSetup>("cam", "")},
    {"SETUP with path and authority", "AF|00|00 09|01 03 63 61 6D 04 02 68 6F", SetupOf<Setup>("cam", "ho")},
    {"SETUP with an authority alone", "AF|00|00 04|05 02 68 6F", SetupOf<Setup>("", "ho")},
    {"even option skipped", "20|00 07|00 07 01 03 63 61 6D", SetupOf<ClientSetup>("cam", ""), "", false},
    {"option 3 dropped", "20|00 07|02 05 01 03 63 61 6D", ClientSetup{}, "", false},
    {"repeated option overrides", "20|00 06|01 01 61 00 01 62", SetupOf<ClientSetup>("b", ""), "", false},
    {"setup option past the end", "20|00 03|01 05 63", ClientSetup{}, "not enough bytes for setup option"},
    {"SUBSCRIBE catalog", "03|00 0B|00 00 07 63 61 74 61 6C 6F 67 00", CatalogSubscribe()},
    {"SUBSCRIBE with bytes after", "03|00 0C|00 00 07 63 61 74 61 6C 6F 67 00 FF", CatalogSubscribe(), "", false},
    {"SUBSCRIBE parameter type 2", "03|00 0C|00 00 07 63 61 74 61 6C 6F 67 01 02", Subscribe{},
     "unsupported parameter type: 2"},
    {"SUBSCRIBE name past the end", "03|00 04|00 00 05 63", Subscribe{}, "invalid track name length: 5"},
    {"SUBSCRIBE 33 namespace parts", "03|00 02|00 21", Subscribe{}, "too many namespace fields: 33"},
    {"SUBSCRIBE cut in its id", "03|00 01|C0", Subscribe{}, "not enough bytes"},
    {"empty REQUEST_OK", "07|00 01|00", RequestOk{}},
    {"empty PUBLISH_OK", "1E|00 01|00", PublishOk{}},
    {"SUBSCRIBE_OK alias 5", "04|00 02|05 00", SubscribeOkAlias(5)},
    {"REQUEST_ERROR 16 x", "05|00 04|10 00 01 78", Refusal(16, "x")},
    {"REQUEST_ERROR any retry interval", "05|00 04|10 2A 01 78", Refusal(16, "x"), "", false},
    {"REQUEST_ERROR with bytes after", "05|00 05|10 00 01 78 99", Refusal(16, "x"), "", false},
    {"REQUEST_ERROR reason past the end", "05|00 04|10 00 02 78", RequestError{}, "not enough bytes"},
    {"PUBLISH with token and timestamp",
     "1D|00 1F|09 02 04 6C 69 76 65 03 63 61 6D 01 30 01 01 03 0A 03 00 42 65 61 72 65 72 20 74 06 C1 5F 90",
     FullPublish()},
    {"unknown type 2", "02|00 00|", Message{}, "unknown message type: 0x2"},
    {"unknown type 0x2f01", "AF|01|00 01|00", Message{}, "unknown message type: 0x2f01"},
};

TEST(ControlMessage, Fixtures) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    common::BytesReader src(f.Bytes);
    common::BufferedReader br(src);
    auto got = Read(br);
    EXPECT_EQ(ErrorOf(got), row.error);
    // The message's bytes are consumed in any case.
    EXPECT_TRUE(br.Buffered().empty());
    if (*row.error != '\0') continue;
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, row.want);
    if (!row.writes) continue;
    auto out = Marshal(row.want);
    ASSERT_TRUE(out);
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(common::HexEncode(*out), common::HexEncode(f.Bytes));
    // The two steps agree with the one.
    std::visit(
        [&](const auto& m) {
          auto size = m.MarshalSize();
          // Inside the lambda a failed ASSERT leaves only the lambda, so the loop still goes on to
          // the next row.
          ASSERT_TRUE(size);
          EXPECT_EQ(*size, out->size());
          Bytes buf(*size);
          EXPECT_EQ(m.MarshalTo(buf), *size);
          EXPECT_EQ(buf, *out);
        },
        row.want);
  }
}

// Split anywhere, every fixture reads the same; cut anywhere, it ends with
// ErrEOF where an exact read begins (after the type, after the two length
// bytes of a payload) and ErrUnexpectedEOF inside one.
TEST(ControlMessage, SplitsAndCuts) {
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const auto f = Annotated(row.hex);
    testing::ExpectEverySplit(f.Bytes, Read, [&](const common::Result<Message>& got) {
      EXPECT_EQ(ErrorOf(got), row.error);
      if (got) {
        EXPECT_EQ(*got, row.want);
      }
    });
    testing::ExpectEveryCut(f, Read);
  }
}

// Messages follow each other on a stream; an unknown one is consumed whole,
// so the next one still reads.
TEST(ControlMessage, Sequence) {
  // Three messages: type 02 with 3 payload bytes, 07 with 1, and 21 with 2. If the reader stopped
  // at the unknown type, AA would be taken for the next type.
  const Bytes data = Hex("02 00 03 AA BB CC 07 00 01 00 21 00 00");
  common::BytesReader src(data);
  common::BufferedReader br(src, 2);
  EXPECT_EQ(ErrorOf(Read(br)), "unknown message type: 0x2");
  auto ok = Read(br);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::holds_alternative<RequestOk>(*ok));
  auto setup = Read(br);
  ASSERT_TRUE(setup);
  EXPECT_TRUE(std::holds_alternative<ServerSetup>(*setup));
  auto end = Read(br);
  ASSERT_FALSE(end);
  // The stream ends on a message boundary, so the plain end of file is expected and not the
  // unexpected one.
  EXPECT_EQ(end.error().Kind(), &common::ErrEOF);
}

// A payload of 65,535 bytes is framed and read; one of 65,536 is refused,
// where the 16-bit length would have carried 0.
TEST(ControlMessage, PayloadLimit) {
  RequestError e;
  e.Code = 3;
  // The reason's length takes 3 bytes because 65,530 does not fit the 14 bits of the two-byte
  // form. The reason is then 65,535 - 5 = 65,530 bytes long.
  const size_t fixed = 1 + 1 + 3;  // code, retry interval, 3-byte reason length
  e.Reason.assign(MaxPayloadSize - fixed, 'r');
  auto out = e.Marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 1 + 2 + MaxPayloadSize);
  EXPECT_EQ((*out)[1], 0xFF);
  EXPECT_EQ((*out)[2], 0xFF);
  common::BytesReader src(*out);
  common::BufferedReader br(src);
  auto back = Read(br);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<RequestError>(*back), e);

  e.Reason.push_back('r');
  EXPECT_EQ(ErrorOf(e.MarshalSize()), "control message payload too large: 65536");
  EXPECT_EQ(ErrorOf(e.Marshal()), "control message payload too large: 65536");
  EXPECT_EQ(ErrorOf(Marshal(Message(e))), "control message payload too large: 65536");
}

// A peer that announces a payload and sends part of it makes the parser
// hold what it sent, not what it announced.
TEST(ControlMessage, PayloadGrowsWithArrivals) {
  Parser p;
  size_t used = 0;
  const Bytes head = Hex("05 FF FF 10 00");
  auto done = p.Parse(head, used);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  // All 5 bytes are taken although 65,533 payload bytes are still due, so a source that ends now
  // ends inside a message.
  EXPECT_EQ(used, head.size());
  EXPECT_EQ(p.SourceError(common::ErrEOF).Kind(), &common::ErrUnexpectedEOF);
}

// Seeded records of every kind: the size is exact and the record reads back
// through any split.
TEST(ControlMessage, RoundTrips) {
  // The fixed seed repeats the same run, but the order in which function arguments are evaluated
  // is the compiler's choice, so records may differ between compilers.
  std::mt19937_64 rng(1151);
  // The length is 0 to max - 1, so max must not be 0. The bytes are arbitrary, not valid text.
  auto text = [&](size_t max) {
    std::string s(rng() % max, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto params = [&] {
    parameter::Parameters ps;
    for (size_t i = rng() % 3; i > 0; --i) {
      parameter::AuthorizationToken t;
      // Shifting by 0 to 63 bits spreads the values over all magnitudes, and so over the encoded
      // lengths; unshifted values would nearly all be huge.
      t.TokenType = rng() >> (rng() % 64);
      const auto v = text(40);
      t.TokenValue.assign(v.begin(), v.end());
      ps.push_back(std::move(t));
    }
    return ps;
  };
  auto props = [&] {
    property::Properties ps;
    // The cast makes about half of the timestamps negative.
    for (size_t i = rng() % 3; i > 0; --i) ps.push_back(property::Timestamp{static_cast<int64_t>(rng())});
    return ps;
  };
  auto ns = [&] {
    namespace_::Namespace n;
    for (size_t i = rng() % 5; i > 0; --i) n.Parts.push_back(text(10));
    return n;
  };
  for (int i = 0; i < 400; ++i) {
    Message m;
    switch (i % 9) {
      case 0: {
        Subscribe s;
        s.RequestID = rng() >> (rng() % 64);
        s.Namespace = ns();
        s.TrackName = text(20);
        s.Parameters = params();
        m = s;
        break;
      }
      case 1: {
        SubscribeOk s;
        s.TrackAlias = rng();
        s.Parameters = params();
        s.TrackProperties = props();
        m = s;
        break;
      }
      case 2: m = Refusal(rng() >> (rng() % 64), text(100)); break;
      case 3: {
        RequestOk r;
        r.Parameters = params();
        r.TrackProperties = props();
        m = r;
        break;
      }
      case 4: {
        Publish p;
        p.RequestID = rng();
        p.Namespace = ns();
        p.TrackName = text(20);
        p.TrackAlias = rng() >> (rng() % 64);
        p.Parameters = params();
        p.TrackProperties = props();
        m = p;
        break;
      }
      case 5: {
        PublishOk r;
        r.Parameters = params();
        r.TrackProperties = props();
        m = r;
        break;
      }
      case 6: m = SetupOf<ClientSetup>(text(30), text(30)); break;
      case 7: m = SetupOf<ServerSetup>(text(3), ""); break;
      // The qualification is needed: in a test body, a bare Setup would find the member of that
      // name in gtest's Test class.
      default: m = SetupOf<controlmessage::Setup>("", text(30)); break;
    }
    SCOPED_TRACE(i);
    auto out = Marshal(m);
    ASSERT_TRUE(out);
    // Splits before the first byte, a third of the way in and before the last byte. The
    // subtraction cannot wrap, as a message has at least a type and two length bytes.
    for (size_t cut : {size_t{0}, out->size() / 3, out->size() - 1}) {
      testing::PieceReader src(*out, {cut});
      common::BufferedReader br(src, 5);
      auto back = Read(br);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, m);
    }
  }
}

}  // namespace
}  // namespace velm::protocols::moq::controlmessage
