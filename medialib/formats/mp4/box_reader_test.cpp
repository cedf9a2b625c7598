/*
 * Feeds hand-built byte sequences to the box walk and checks the visits, the offsets and the
 * errors. Bx and Cat assemble boxes, nested by passing one Bx result as a part of another, and
 * WalkAll is the handler that touches everything. Other tests use handlers that read or expand
 * selectively, because several rules of the walk depend on what the handler asks for. One test
 * registers a box type of its own, and another replaces the byte source with a simulated huge one.
 */
#include "medialib/formats/mp4/box_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/format.hpp"
#include "medialib/formats/mp4/boxes.hpp"

namespace pelkora::mp4 {
namespace {

using V = std::vector<uint8_t>;

// A box with a 32-bit size: header, then the parts in order.
V Bx(const char (&type)[5], std::initializer_list<V> parts = {}) {
  V body;
  for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  // The size counts the header, so three payload bytes give 11.
  const auto size = static_cast<uint32_t>(body.size() + 8);
  V out = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
           static_cast<uint8_t>(size)};
  // The array has five chars, the last being the terminator of the literal, so only four are
  // copied.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

V Cat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Walks everything: expands every registered container and reads every
// other payload. Returns the visited boxes as "type@depth".
common::Result<std::vector<std::string>> WalkAll(common::ByteView data) {
  std::vector<std::string> seen;
  BytesReader r(data);
  auto ok = ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    seen.push_back(common::Sprintf("%v@%d", h.Type(), h.Depth()));
    auto kind = FindBoxKind(h.Type());
    // Containers have to be expanded here; ReadPayload would decode their leading fields and never
    // reach the children.
    if (kind && kind->HasChildren) return h.Expand();
    auto box = h.ReadPayload();
    if (!box) return common::Fail(box.error());
    return common::Ok();
  });
  if (!ok) return common::Fail(ok.error());
  return seen;
}

TEST(ReadBoxStructure, VisitsInFileOrderWithPaths) {
  const V file = Cat({
      Bx("ftyp", {{'i', 's', 'o', 'm', 0, 0, 0, 1, 'm', 'p', '4', '1'}}),
      Bx("moov", {Bx("trak", {Bx("tkhd", {V(4)})}), Bx("udta", {Bx("zzzz", {{1, 2}})})}),
      Bx("free"),
  });
  std::vector<std::string> seen;
  std::vector<int64_t> offsets;
  BytesReader r(file);
  ASSERT_TRUE(ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    std::string path;
    for (auto t : h.Path()) path += t.String() + "/";
    seen.push_back(path);
    offsets.push_back(h.Info().Offset);
    if (h.Type() == BoxType("moov") || h.Type() == BoxType("udta")) return h.Expand();
    return common::Ok();  // trak is skipped without descending
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"ftyp/", "moov/", "moov/trak/", "moov/udta/", "moov/udta/zzzz/", "free/"}));
  // ftyp takes 8 + 12 = 20 bytes, so moov starts at 20 and trak at 28. trak takes 8 + 12 = 20,
  // which puts udta at 48 and zzzz at 56. The 10 bytes of zzzz end both udta and moov at 66, where
  // free begins. Skipping trak does not shift what follows, because the walk advances by the
  // declared size.
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 20, 28, 48, 56, 66}));
}

TEST(ReadBoxStructure, UnknownBoxesAreKept) {
  const V box = Bx("zzzz", {{1, 2, 3}});
  BytesReader r(box);
  std::unique_ptr<Box> got;
  ASSERT_TRUE(ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    EXPECT_FALSE(h.IsKnownType());
    auto b = h.ReadPayload();
    if (!b) return common::Fail(b.error());
    got = std::move(*b);
    return common::Ok();
  }));
  ASSERT_NE(dynamic_cast<UnknownBox*>(got.get()), nullptr);
  // MarshalBox writes the header anew from the stored type and data, so equality covers the size
  // and type as well as the payload.
  EXPECT_EQ(*MarshalBox(*got), box);
}

// An application's own box, registered at run time.
class TestAppBox final : public Box {
 public:
  uint32_t Number = 0;
  // The literal converts implicitly to BoxType.
  [[nodiscard]] BoxType Type() const override { return "tstx"; }
  [[nodiscard]] common::Status MarshalPayload(common::Bytes& out) const override {
    PutU32(out, Number);
    return common::Ok();
  }
  [[nodiscard]] common::Result<size_t> UnmarshalPayload(common::ByteView payload) override {
    ByteReader r(payload);
    Number = r.U32();
    // One test after the read is enough, because a failed reader stays failed; a payload under 4
    // bytes ends here.
    if (!r.Ok()) return common::Fail(r.Status().error());
    return r.Pos();
  }
};

TEST(ReadBoxStructure, RegisteredApplicationBox) {
  // The registry belongs to the process, so this kind stays registered for tests that run later.
  // With HasChildren false, the record gets the whole payload and WalkAll would read the box, not
  // expand it.
  RegisterBoxType("tstx", BoxKind{[] { return std::make_unique<TestAppBox>(); }, false});
  const V file = Bx("udta", {Bx("tstx", {{0, 0, 1, 2}})});
  BytesReader r(file);
  uint32_t number = 0;
  ASSERT_TRUE(ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    if (h.Type() == BoxType("udta")) return h.Expand();
    EXPECT_TRUE(h.IsKnownType());
    auto b = h.ReadPayload();
    if (!b) return common::Fail(b.error());
    auto* app = dynamic_cast<TestAppBox*>(b->get());
    if (app == nullptr) return common::Fail("wrong record");
    number = app->Number;
    return common::Ok();
  }));
  // The payload 0, 0, 1, 2 is big-endian, so it decodes to 0x0102.
  EXPECT_EQ(number, 0x0102u);
}

TEST(ReadBoxStructure, SizesOfTheStandard) {
  // A 64-bit size, and a top-level size 0 that runs to the end.
  const V large = Cat({
      {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 18, 0xAA, 0xBB},  // size 1, then 64-bit size 18
      {0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3},                            // size 0: to the end
  });
  std::vector<std::pair<uint64_t, uint32_t>> sizes;
  BytesReader r(large);
  ASSERT_TRUE(ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    sizes.emplace_back(h.Info().Size, h.Info().HeaderSize);
    return common::Ok();
  }));
  // The first box is a 16-byte header plus 2 bytes. The second starts at 18 of 29 bytes, so its
  // size 0 resolves to the 11 that remain, with the header still 8 bytes long.
  EXPECT_EQ(sizes, (std::vector<std::pair<uint64_t, uint32_t>>{{18, 16}, {11, 8}}));
}

TEST(ReadBoxStructure, TrailingZerosInAContainer) {
  // QuickTime writers may end a container with a 32-bit zero terminator.
  const V file = Bx("udta", {Bx("zzzz"), V(4, 0)});
  // After zzzz, 4 bytes of udta remain. That is too few for a header, and they are all zero, so
  // the children end there without an error or a further visit.
  auto seen = WalkAll(file);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(*seen, (std::vector<std::string>{"udta@1", "zzzz@2"}));
}

TEST(ReadBoxStructure, HostileBoxes) {
  V deep = Bx("free");
  // Forty wrappers exceed the limit of 32: the box at depth 32 is visited, and its Expand fails.
  for (int i = 0; i < 40; ++i) deep = Bx("moov", {deep});
  struct Case {
    const char* name;
    V in;
    // Points at one of the error constants, so a case checks the kind through Is separately from
    // the message text.
    const common::ErrorKind* kind;
    std::string error;
  };
  // Similar inputs fail at different steps. Three zero bytes are an error at the top, although a
  // container may end with them, and a container's tail fails once a byte is not zero. The cut
  // ftyp and moov declare 256 bytes, which is allowed at the top level, so they fail only when
  // WalkAll reads or expands them. A child declaring more than its parent holds fails before the
  // handler sees it.
  const Case cases[] = {
      {"child beyond its parent", Bx("moov", {{0, 0, 0, 100, 't', 'r', 'a', 'k'}}), &ErrBoxExceedsParent,
       "box 'trak' (100 bytes) exceeds its parent"},
      {"child of size 0", Bx("moov", {{0, 0, 0, 0, 't', 'r', 'a', 'k'}}), &ErrInvalidBoxSize, "box 'trak' has size 0"},
      {"size below the header", {0, 0, 0, 4, 'f', 'r', 'e', 'e'}, &ErrInvalidBoxSize, "box 'free' has invalid size 4"},
      {"64-bit size below the header", {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 8}, &ErrInvalidBoxSize,
       "box 'free' has invalid size 8"},
      {"cut header at the top", {0, 0, 0}, &ErrBoxTruncated, "box header is truncated"},
      {"cut 64-bit header", {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0}, &ErrBoxTruncated, "box header is truncated"},
      {"cut header in a container", Bx("moov", {{0, 0, 0, 9, 'x'}}), &ErrBoxTruncated, "box header is truncated"},
      {"deep nesting", deep, &ErrBoxTooDeep, "boxes are nested deeper than 32 levels"},
      {"cut box read", Cat({Bx("free"), {0, 0, 1, 0, 'f', 't', 'y', 'p', 1}}), &ErrBoxTruncated,
       "box 'ftyp' is truncated"},
      {"cut container expanded", {0, 0, 1, 0, 'm', 'o', 'o', 'v', 0, 0, 0, 8, 'f', 'r', 'e', 'e'}, &ErrBoxTruncated,
       "box 'moov' is truncated"},
      {"short record", Bx("avcC", {{1, 2}}), &ErrBoxTooShort, "invalid box 'avcC': unexpected end of box payload"},
  };
  for (const auto& c : cases) {
    auto r = WalkAll(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_TRUE(r.error().Is(*c.kind)) << c.name;
  }
}

TEST(ReadBoxStructure, CutTopLevelBoxThatIsNotRead) {
  // A recording cut short inside its last mdat: the boxes before it are read.
  const V file = Cat({Bx("free"), {0, 0, 1, 0, 'm', 'd', 'a', 't', 1, 2}});
  std::vector<std::string> seen;
  BytesReader r(file);
  // The mdat declares 256 bytes and only 10 are there. This handler asks for no payload, so the
  // walk visits the box and ends without an error.
  ASSERT_TRUE(ReadBoxStructure(r, [&](ReadHandle& h) -> common::Status {
    seen.push_back(h.Type().String());
    return common::Ok();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"free", "mdat"}));
}

// A source of 2^40 bytes that holds only a box header: nothing may allocate
// by the box's size.
class HugeSource final : public ReadSeeker {
 public:
  common::Result<size_t> Read(std::span<uint8_t> p) override {
    // The 64-bit size in the last eight bytes is 2^40, equal to kSize. The box therefore fits the
    // source exactly and is not marked truncated, which leaves the payload cap as the check that
    // must stop the read.
    static const uint8_t header[16] = {0, 0, 0, 1, 'a', 'v', 'c', 'C', 0, 0, 1, 0, 0, 0, 0, 0};
    // A call hands out at most 1 MiB, so a larger read has to be made in several calls.
    const size_t n = std::min<size_t>(p.size(), 1 << 20);
    for (size_t i = 0; i < n; ++i) p[i] = pos_ + static_cast<int64_t>(i) < 16 ? header[pos_ + static_cast<int64_t>(i)] : 0;
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    pos_ = (whence == SeekStart ? 0 : whence == SeekCurrent ? pos_ : kSize) + offset;
    return pos_;
  }
  static constexpr int64_t kSize = int64_t{1} << 40;

 private:
  int64_t pos_ = 0;
};

TEST(ReadBoxStructure, PayloadsAreCapped) {
  HugeSource src;
  auto ok = ReadBoxStructure(src, [](ReadHandle& h) -> common::Status {
    // avcC is read as a leaf, so the whole payload of 2^40 - 16 bytes is requested. A container
    // type would ask for only 256 bytes and stay under the cap.
    auto b = h.ReadPayload();
    if (!b) return common::Fail(b.error());
    return common::Ok();
  });
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Is(ErrBoxTooBig)) << ok.error().Message();
}

}  // namespace
}  // namespace pelkora::mp4
