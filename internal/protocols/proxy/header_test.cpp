/*
 * Checks `ParseHeader` against a table of valid headers, malformed headers and streams of other
 * protocols. Each entry is parsed whole and then at every shorter length, as if the bytes had
 * arrived in pieces. The second pass guards the promise that a reader may stop at the first answer
 * other than `NeedMore`.
 */
#include "internal/protocols/proxy/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velm::protocols::proxy {
namespace {

// Builds a version-2 header whose length field always matches `addresses`, so a test can pass too
// few address bytes without the header itself being cut short.
std::string V2(uint8_t command, uint8_t family, std::string addresses) {
  // The explicit length is needed because the signature contains a zero byte, at which a plain C
  // string would end.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  h += static_cast<char>(addresses.size() >> 8);
  h += static_cast<char>(addresses.size() & 0xff);
  return h + addresses;
}

// A non-empty `error` means that parsing must fail with that reason; `want`, `size` and the
// addresses are then not looked at. An empty `source` or `destination` means that the header must
// yield no address.
struct Case {
  std::string name;
  std::string input;  // a header followed by data, or data alone
  Parsed::Kind want = Parsed::Complete;
  size_t size = 0;
  std::optional<Address> source, destination;
  std::string error;
};

std::vector<Case> Cases() {
  // Two 4-byte addresses, then the ports: 0x13 0x88 is 5000 and 0x21 0x6A is 8554.
  const std::string v4_addresses = std::string("\xC6\x33\x64\x04\xCB\x00\x71\x07\x13\x88\x21\x6A", 12);
  // Two 16-byte addresses and the ports 80 and 443, 36 bytes in all, which with the fixed 16 gives
  // the size 52 expected below.
  const std::string v6_addresses = std::string(15, '\0') + "\x01" + std::string(15, '\0') + "\x02" + std::string("\x00\x50\x01\xBB", 4);
  // The literal is split because "a", "b" and "c" are hex digits and would otherwise be taken into
  // the `\x03` escape. The value is 3 bytes long, so the extension adds 6 bytes: 28 becomes 34.
  const std::string tlv = std::string("\x04\x00\x03" "abc", 6);
  // Sizes count the header alone: the first entry is 47 bytes up to and including CR LF, and the
  // "GET" after it must not be counted. In the entry with short addresses, 12 bytes are complete
  // by the length field but fewer than the 36 that IPv6 needs.
  return {
      {"v1 TCP4", "PROXY TCP4 198.51.100.4 203.0.113.7 5000 8554\r\nGET", Parsed::Complete, 47,
       Address{{198, 51, 100, 4}, 5000}, Address{{203, 0, 113, 7}, 8554}, ""},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n", Parsed::Complete, 36,
       Address{{0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1},
       Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535}, ""},
      {"v1 UNKNOWN", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nx", Parsed::Complete, 35, {}, {}, ""},
      {"v2 PROXY TCP4", V2(1, 0x11, v4_addresses) + "data", Parsed::Complete, 28, Address{{198, 51, 100, 4}, 5000},
       Address{{203, 0, 113, 7}, 8554}, ""},
      {"v2 PROXY TCP4 with an extension", V2(1, 0x11, v4_addresses + tlv), Parsed::Complete, 34,
       Address{{198, 51, 100, 4}, 5000}, Address{{203, 0, 113, 7}, 8554}, ""},
      {"v2 PROXY TCP6", V2(1, 0x21, v6_addresses), Parsed::Complete, 52,
       Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80},
       Address{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 443}, ""},
      {"v2 LOCAL", V2(0, 0x00, ""), Parsed::Complete, 16, {}, {}, ""},
      {"v2 UDP keeps addresses", V2(1, 0x12, v4_addresses), Parsed::Complete, 28, {}, {}, ""},
      {"plain HTTP", "GET / HTTP/1.1\r\n", Parsed::NoHeader, 0, {}, {}, ""},
      {"RTSP", "OPTIONS rtsp://h/ RTSP/1.0\r\n", Parsed::NoHeader, 0, {}, {}, ""},
      {"looks like v1 at first", "PROXZ", Parsed::NoHeader, 0, {}, {}, ""},
      {"v1 bad protocol", "PROXY UDP4 1.2.3.4 1.2.3.5 1 2\r\n", Parsed::Complete, 0, {}, {}, "version 1 protocol"},
      {"v1 bad address", "PROXY TCP4 1.2.3 1.2.3.5 1 2\r\n", Parsed::Complete, 0, {}, {}, "version 1 address"},
      {"v1 v6 address in TCP4", "PROXY TCP4 ::1 1.2.3.5 1 2\r\n", Parsed::Complete, 0, {}, {}, "version 1 address"},
      {"v1 bad port", "PROXY TCP4 1.2.3.4 1.2.3.5 65536 2\r\n", Parsed::Complete, 0, {}, {}, "version 1 port"},
      {"v1 missing field", "PROXY TCP4 1.2.3.4 1.2.3.5 1\r\n", Parsed::Complete, 0, {}, {}, "version 1 fields"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 1.2.3.5 1 2 3\r\n", Parsed::Complete, 0, {}, {}, "version 1 fields"},
      {"v1 too long", "PROXY " + std::string(120, 'x'), Parsed::Complete, 0, {}, {}, "version 1 line too long"},
      {"v1 bare line feed", "PROXY TCP4\n", Parsed::Complete, 0, {}, {}, "version 1 line without CR LF"},
      {"v2 bad version", std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\0\0", 16), Parsed::Complete, 0, {}, {},
       "version 2 version"},
      {"v2 bad command", std::string("\r\n\r\n\0\r\nQUIT\n\x22\x11\0\0", 16), Parsed::Complete, 0, {}, {},
       "version 2 command"},
      {"v2 bad family", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x41\0\0", 16), Parsed::Complete, 0, {}, {},
       "version 2 family or transport"},
      {"v2 short addresses", V2(1, 0x21, v4_addresses), Parsed::Complete, 0, {}, {},
       "version 2 addresses too short"},
  };
}

// Every case, fed whole and cut at every byte: a prefix either needs more
// or already gives the final answer.
TEST(ParseHeader, AllCuts) {
  for (const auto& c : Cases()) {
    const auto bytes = common::AsBytes(c.input);
    const auto whole = ParseHeader(bytes);
    if (!c.error.empty()) {
      // An ASSERT ends the whole test here, which keeps the next line from reading an error that
      // does not exist.
      ASSERT_FALSE(whole) << c.name;
      EXPECT_EQ(whole.error().Message(), "invalid PROXY protocol header: " + c.error) << c.name;
    } else {
      // The message is evaluated only on failure, so `whole.error()` is not touched when parsing
      // succeeded.
      ASSERT_TRUE(whole) << c.name << ": " << whole.error().Message();
      EXPECT_EQ(whole->What, c.want) << c.name;
      // Size and addresses have a meaning only for a complete header.
      if (c.want == Parsed::Complete) {
        EXPECT_EQ(whole->Size, c.size) << c.name;
        EXPECT_EQ(whole->Header.Source, c.source) << c.name;
        EXPECT_EQ(whole->Header.Destination, c.destination) << c.name;
      }
    }
    // Starts with no bytes at all and ends one byte short of the full input, which was checked
    // above.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      const auto part = ParseHeader(bytes.first(cut));
      // Asking for more is accepted at any cut, even for input that fails as a whole: "PROXY TCP4"
      // is still open until the bare line feed follows.
      if (part && part->What == Parsed::NeedMore) continue;
      // A decision before the whole input must be the same decision.
      EXPECT_EQ(bool(part), bool(whole)) << c.name << " cut " << cut;
      // Where both fail, only the fact of failure is compared, not the reason. Cuts inside the
      // data after a header do reach this check: the first entry cut at 47 or 48 bytes must
      // already report 47.
      if (part && whole) {
        EXPECT_EQ(part->What, whole->What) << c.name << " cut " << cut;
        EXPECT_EQ(part->Size, whole->Size) << c.name << " cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace velm::protocols::proxy
