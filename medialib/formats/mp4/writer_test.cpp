/*
 * Tests the writer over two kinds of sink: an in-memory buffer where the exact bytes matter, and
 * PositionSink where only positions or write errors do. The expected offsets and sizes follow from
 * an 8-byte header and a 20-byte btrt.
 */
#include "medialib/formats/mp4/writer.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"
#include "medialib/formats/mp4/boxes.hpp"

namespace pelkora::mp4 {
namespace {

using V = std::vector<uint8_t>;

V Content(const seekablebuffer::Buffer& b) { return V(b.Bytes().begin(), b.Bytes().end()); }

TEST(Writer, NestedBoxesGetTheirSizes) {
  seekablebuffer::Buffer buf;
  Writer w(buf);
  ASSERT_EQ(*w.WriteBoxStart(ContainerBox("moov")), 0);
  Btrt btrt;
  btrt.MaxBitrate = 0x01020304;
  ASSERT_EQ(*w.WriteBox(btrt), 8);
  // 8 bytes of moov header plus the 20-byte btrt put trak at 28.
  ASSERT_EQ(*w.WriteBoxStart(ContainerBox("trak")), 28);
  ASSERT_TRUE(w.EndBox());
  ASSERT_TRUE(w.EndBox());
  EXPECT_EQ(w.OpenBoxes(), 0u);
  EXPECT_EQ(Content(buf), (V{
                              0, 0, 0, 36, 'm', 'o', 'o', 'v',  // moov: 8 + 20 + 8
                              0, 0, 0, 20, 'b', 't', 'r', 't',  // btrt
                              0, 0, 0, 0,                       // bufferSizeDB
                              1, 2, 3, 4,                       // maxBitrate
                              0, 0, 0, 0,                       // avgBitrate
                              0, 0, 0, 8, 't', 'r', 'a', 'k',   // empty trak
                          }));
  EXPECT_FALSE(w.EndBox());  // nothing open
}

TEST(Writer, RewriteBoxKeepsEverythingElse) {
  seekablebuffer::Buffer buf;
  Writer w(buf);
  // The free and skip boxes are neighbours on either side of the btrt, which show any byte written
  // outside it.
  ASSERT_TRUE(w.WriteBox(ContainerBox("free")));
  Btrt btrt;
  auto at = w.WriteBox(btrt);
  ASSERT_TRUE(at);
  ASSERT_TRUE(w.WriteBox(ContainerBox("skip")));
  const V before = Content(buf);

  btrt.AvgBitrate = 0xAABBCCDD;
  ASSERT_TRUE(w.RewriteBox(*at, btrt));
  EXPECT_EQ(*buf.Seek(0, SeekCurrent), static_cast<int64_t>(before.size()));  // position restored
  V want = before;
  // AvgBitrate follows the 8-byte header and two 4-byte fields, so it starts 16 bytes into the
  // box.
  want[static_cast<size_t>(*at) + 16] = 0xAA;
  want[static_cast<size_t>(*at) + 17] = 0xBB;
  want[static_cast<size_t>(*at) + 18] = 0xCC;
  want[static_cast<size_t>(*at) + 19] = 0xDD;
  EXPECT_EQ(Content(buf), want);
}

// A sink that stores nothing but positions, so that a box can grow past the
// 32-bit size field, and that can be told to fail.
class PositionSink final : public WriteSeeker {
 public:
  int64_t pos = 0, end = 0;
  bool fail_writes = false;

  common::Result<size_t> Write(common::ByteView p) override {
    if (fail_writes) return common::Fail("disk full");
    pos += static_cast<int64_t>(p.size());
    end = std::max(end, pos);
    return p.size();
  }
  common::Result<int64_t> Seek(int64_t offset, int whence) override {
    // A relative seek may pass the end and simply moves it, which lets a test make a box huge
    // without storing data.
    pos = (whence == SeekStart ? 0 : whence == SeekCurrent ? pos : end) + offset;
    end = std::max(end, pos);
    return pos;
  }
};

TEST(Writer, SizeBeyond32Bits) {
  PositionSink sink;
  Writer w(sink);
  ASSERT_TRUE(w.WriteBoxStart(ContainerBox("mdat")));
  // With the 8-byte header the box measures 2^32 + 8 bytes, more than UINT32_MAX, so EndBox must
  // refuse to patch it.
  ASSERT_TRUE(sink.Seek(int64_t{1} << 32, SeekCurrent));
  auto ok = w.EndBox();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().Message(), "header size changed");
}

TEST(Writer, SinkErrorsComeBackUnchanged) {
  PositionSink sink;
  sink.fail_writes = true;
  Writer w(sink);
  auto r = w.WriteBox(ContainerBox("moov"));
  ASSERT_FALSE(r);
  // The sink's own message must arrive without a prefix, through Write, WriteBoxStart and
  // WriteBox.
  EXPECT_EQ(r.error().Message(), "disk full");
}

TEST(Writer, UnencodableRecord) {
  seekablebuffer::Buffer buf;
  Writer w(buf);
  AvcC avcc;
  // avcC counts its sequence parameter sets in 5 bits, so 31 is the most it can hold and 32 is the
  // first count to fail.
  avcc.SequenceParameterSets.resize(32, V{0x67});
  auto r = w.WriteBox(avcc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "too many SPS in avcC");
  // Not even the header was written, because encoding fails before the first write.
  EXPECT_EQ(buf.Len(), 0u);
}

}  // namespace
}  // namespace pelkora::mp4
