/*
 * Checks the descriptor code in both directions against byte sequences written out by hand.
 * Layouts reads each sequence, compares the fields through the text from Describe, writes the
 * descriptor back and then cuts the input at every length. Refused holds inputs that break a limit
 * or announce more than they contain, with the error each must give.
 */
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/test_util.hpp"

namespace rivelka::format::rtpvp9 {
namespace {

using common::testing::ErrorOf;

// The fields of a descriptor as one comparable text.
std::string Describe(const PayloadDescriptor& d) {
  const auto b = [](bool v) { return v ? 1 : 0; };
  std::string s = common::Sprintf("I%d P%d L%d F%d B%d E%d Z%d M%d pid %d", b(d.I), b(d.P), b(d.L), b(d.F), b(d.B),
                                  b(d.E), b(d.Z), b(d.M), d.PictureID);
  // TL0PICIDX is printed in flexible mode too, where it is not read and keeps its initial 0; the
  // flexible case therefore expects "tl0 0".
  if (d.L) s += common::Sprintf(" tid %d U%d sid %d D%d tl0 %d", d.TID, b(d.U), d.SID, b(d.D), d.TL0PICIDX);
  for (auto p : d.PDiff) s += common::Sprintf(" pdiff %d", p);
  if (d.SS) {
    s += common::Sprintf(" ss ns %d Y%d G%d", d.SS->NS, b(d.SS->Y), b(d.SS->G));
    // Height can be indexed by the size of Width because Unmarshal resizes both to the same number
    // of layers.
    for (size_t i = 0; i < d.SS->Width.size(); ++i) s += common::Sprintf(" %dx%d", d.SS->Width[i], d.SS->Height[i]);
    for (const auto& pg : d.SS->PictureGroups) {
      s += common::Sprintf(" [tid %d U%d", pg.TID, b(pg.U));
      for (auto p : pg.PDiff) s += common::Sprintf(" %d", p);
      s += "]";
    }
  }
  return s;
}

TEST(VP9PayloadDescriptor, Layouts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // Reserved bits are 0 in all these inputs. They are dropped when read, so a set one would not
  // come back from Marshal and the byte comparison would fail.
  const Case cases[] = {
      {"start and end bits alone (as ffmpeg writes them)", {0x0C}, "I0 P0 L0 F0 B1 E1 Z0 M0 pid 0"},
      {"7-bit picture ID", {0xC0, 0x11}, "I1 P1 L0 F0 B0 E0 Z0 M0 pid 17"},
      {"non-flexible mode with layer indices",
       {0xA9,          // I, L, B, Z
        0x80 | 0x01,   // M, picture ID high bits
        0x02,          // picture ID low bits
        (3 << 5) | 0x10 | (2 << 1) | 0x01,  // TID 3, U, SID 2, D
        0x2A},         // TL0PICIDX
       "I1 P0 L1 F0 B1 E0 Z1 M1 pid 258 tid 3 U1 sid 2 D1 tl0 42"},
      {"flexible mode with three references",
       {0xF4,          // I, P, L, F, E
        0x05,          // picture ID 5
        (1 << 5),      // TID 1, SID 0
        (1 << 1) | 1,  // P_DIFF 1, another follows
        (2 << 1) | 1,  // P_DIFF 2, another follows
        (4 << 1)},     // P_DIFF 4
       "I1 P1 L1 F1 B0 E1 Z0 M0 pid 5 tid 1 U0 sid 0 D0 tl0 0 pdiff 1 pdiff 2 pdiff 4"},
      {"scalability structure of a key frame, as our encoder writes it",
       {0x8B,              // I, B, V, Z
        0xFF, 0xFF,        // M, picture ID 32767
        0x18,              // N_S 0, Y, G
        0x01, 0x40,        // width 320
        0x00, 0xF0,        // height 240
        0x01,              // N_G 1
        0x14,              // TID 0, U, R 1
        0x01},             // P_DIFF 1
       "I1 P0 L0 F0 B1 E0 Z1 M1 pid 32767 ss ns 0 Y1 G1 320x240 [tid 0 U1 1]"},
      {"two spatial layers, two pictures",
       {0x0A,                           // B, V
        (1 << 5) | 0x10 | 0x08,         // N_S 1, Y, G
        0x00, 0xA0, 0x00, 0x78,         // 160x120
        0x01, 0x40, 0x00, 0xF0,         // 320x240
        0x02,                           // N_G 2
        (0 << 5) | 0x10 | (0 << 2),     // TID 0, U, no references
        (1 << 5) | (2 << 2), 0x01, 0x02},  // TID 1, R 2: 1, 2
       "I0 P0 L0 F0 B1 E0 Z0 M0 pid 0 ss ns 1 Y1 G1 160x120 320x240 [tid 0 U1] [tid 1 U0 1 2]"},
      {"scalability structure without resolutions or pictures",
       {0x02,      // V
        2 << 5},   // N_S 2
       "I0 P0 L0 F0 B0 E0 Z0 M0 pid 0 ss ns 2 Y0 G0"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload = c.bytes;
    // The extra byte shows that Unmarshal stops at the end of the descriptor: the returned size
    // must be that of c.bytes, one less than the payload.
    payload.push_back(0xAB);  // frame data
    PayloadDescriptor got;
    auto n = got.Unmarshal(payload);
    ASSERT_TRUE(n) << c.name << ": " << ErrorOf(n);
    EXPECT_EQ(*n, c.bytes.size()) << c.name;
    EXPECT_EQ(Describe(got), c.want) << c.name;
    EXPECT_EQ(got.MarshalSize(), c.bytes.size()) << c.name;
    EXPECT_EQ(got.Marshal(), c.bytes) << c.name;

    // Each case ends with the last byte its flags call for, so every shorter prefix, the empty one
    // included, must be refused. In the case with two pictures, a cut after 13 bytes passes the
    // check on the picture count and fails only at the references of the second picture.
    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      PayloadDescriptor short_one;
      EXPECT_EQ(ErrorOf(short_one.Unmarshal(common::ByteView(c.bytes).first(cut))), "packet is not large enough")
          << c.name << ", " << cut << " bytes";
    }
  }
}

TEST(VP9PayloadDescriptor, Refused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // The second input announces six layers but holds 4 of the 24 bytes their sizes need, so its
  // error also shows that the layer limit is tested before the length. The third announces three
  // pictures with two bytes left.
  const Case cases[] = {
      {"a fourth reference announced", {0x50, 0x03, 0x05, 0x07, 0x09}, "too many PDiff"},
      {"six spatial layers", {0x02, (5 << 5) | 0x10, 0, 0, 0, 0}, "too many spatial layers"},
      {"more pictures announced than bytes", {0x02, 0x08, 0x03, 0x00, 0x00}, "packet is not large enough"},
  };
  for (const auto& c : cases) {
    PayloadDescriptor d;
    EXPECT_EQ(ErrorOf(d.Unmarshal(c.bytes)), c.error) << c.name;
  }
  // Five spatial layers are accepted.
  PayloadDescriptor d;
  // 4 << 5 sets N_S to 4, which means five layers. Y and G are clear, so the descriptor ends after
  // two bytes and the final 0 is frame data.
  EXPECT_TRUE(d.Unmarshal(std::vector<uint8_t>{0x02, 4 << 5, 0}));
}

}  // namespace
}  // namespace rivelka::format::rtpvp9
