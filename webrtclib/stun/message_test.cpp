/*
 * Checks STUN reading against the sample messages of RFC 5769, and writing by parsing back what
 * Builder produced. Malformed input is mostly made by changing single bytes of a good sample, so
 * that one particular check in Parse has to answer. A parsed Message only views its bytes, so the
 * tests keep the fixture or the Builder alive and unchanged while they use it.
 */
#include "webrtclib/stun/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"

namespace webrtclib::stun {
namespace {

using common::testing::ErrorOf;

// The bytes of a fixture written as in RFC 5769, blanks and line breaks ignored.
common::Bytes Fixture(std::string_view text) {
  // The string pieces of a fixture are joined by the compiler without a separator, so the digits
  // run on from one line to the next.
  std::string hex;
  for (char c : text) {
    if (c != ' ' && c != '\n') hex += c;
  }
  return common::testing::Hex(hex);
}

// Its bytes serve directly as the HMAC key for both responses, without going through LongTermKey.
const std::string kRequestPassword = "VOgYmcXo6WrTqBz/QlBxDz";  // RFC 5769 section 2

// RFC 5769 section 2.2: the success response carrying 192.0.2.1:32853.
const common::Bytes kResponseV4 = Fixture(
    "0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"  // SOFTWARE "test vector"
    "0020 0008 0001a147 e112a643"           // XOR-MAPPED-ADDRESS
    "0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "8028 0004 c07d4c96");

// RFC 5769 section 2.3: the same for [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const common::Bytes kResponseV6 = Fixture(
    "0101 0048 2112a442 b7e7a701 bc34d686 fa87dfae"
    "8022 000b 74657374 20766563 746f7220"
    "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "0008 0014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
    "8028 0004 c8fb0b4c");

// RFC 5769 section 2.4: a request with long-term credentials (the password
// after SASLprep is "TheMatrIX").
const common::Bytes kLongTermRequest = Fixture(
    "0001 0060 2112a442 78ad3433 c6ad72c0 29da412e"
    "0006 0012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"                    // USERNAME, 18 bytes
    "0015 001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"  // NONCE
    "0014 000b 6578616d 706c652e 6f726700"                                      // REALM "example.org"
    "0008 0014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

TEST(Message, ReadsTheReferenceResponses) {
  // Iterates over pointers so that the address can select the expected text below.
  for (const auto* fixture : {&kResponseV4, &kResponseV6}) {
    auto m = Parse(*fixture);
    ASSERT_TRUE(m) << ErrorOf(m);
    EXPECT_TRUE(m->Is(MethodBinding, Class::SuccessResponse));
    // The length in these headers also counts the FINGERPRINT, so this passes only if the verifier
    // puts back the shorter length the MAC was made with.
    EXPECT_TRUE(m->VerifyIntegrity(common::AsBytes(kRequestPassword)));
    EXPECT_TRUE(m->VerifyFingerprint());
    // The IPv6 sample brings the transaction ID into the mask: 0113a9fa ^ 2112a442 = 20010db8
    // comes from the cookie, and a5d3f179 ^ b7e7a701 = 12345678 from the ID.
    auto a = m->GetXorAddress(AttrXorMappedAddress);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->String(),
              fixture == &kResponseV4 ? "192.0.2.1:32853" : "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  }
}

TEST(Message, LongTermCredentials) {
  auto m = Parse(kLongTermRequest);
  ASSERT_TRUE(m) << ErrorOf(m);
  // Six characters of 3 bytes each. The 18 bytes are padded to 20 in the message, and the
  // comparison fails if the padding shows up in the value.
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  EXPECT_EQ(m->GetString(AttrUsername), user);
  EXPECT_EQ(m->GetString(AttrRealm), "example.org");
  EXPECT_TRUE(m->VerifyIntegrity(LongTermKey(user, "example.org", "TheMatrIX")));
  // Differs from the right password only in the case of the last two letters.
  EXPECT_FALSE(m->VerifyIntegrity(LongTermKey(user, "example.org", "TheMatrix")));
  EXPECT_FALSE(m->HasFingerprint());
}

// What the builder writes reads back the same, integrity and fingerprint
// included. (The reference messages pad with blanks, which the MAC covers,
// so they cannot be rebuilt byte for byte; their fields are.)
TEST(Builder, RebuildsTheReferenceResponse) {
  auto ref = Parse(kResponseV4);
  ASSERT_TRUE(ref);
  Builder b(MethodBinding, Class::SuccessResponse, ref->TransactionID);
  b.AddString(AttrSoftware, "test vector");
  b.AddXorAddress(AttrXorMappedAddress, *Address::Parse("192.0.2.1", 32853));
  b.AddIntegrity(common::AsBytes(kRequestPassword));
  b.AddFingerprint();
  // 20 for the header, then 16, 12, 24 and 8 for the attributes: 80 bytes.
  ASSERT_EQ(b.Bytes().size(), kResponseV4.size());
  // Everything before the padding byte of SOFTWARE is the same.
  EXPECT_TRUE(std::equal(kResponseV4.begin(), kResponseV4.begin() + 35, b.Bytes().begin()));
  // Skips byte 35, a blank in the fixture and zero from Builder. Stops at 48, where
  // MESSAGE-INTEGRITY begins: the MAC covers that byte, so it differs, and so does the CRC after
  // it.
  EXPECT_TRUE(std::equal(kResponseV4.begin() + 36, kResponseV4.begin() + 48, b.Bytes().begin() + 36));
  auto back = Parse(b.Bytes());
  ASSERT_TRUE(back) << ErrorOf(back);
  EXPECT_TRUE(back->VerifyIntegrity(common::AsBytes(kRequestPassword)));
  EXPECT_TRUE(back->VerifyFingerprint());
  EXPECT_EQ(back->GetXorAddress(AttrXorMappedAddress)->String(), "192.0.2.1:32853");
}

TEST(Builder, AttributesRoundTrip) {
  const TransactionID id = NewTransactionID();
  Builder b(MethodAllocate, Class::ErrorResponse, id);
  // The 11 characters of the reason make a value of 15 bytes, so this also shows that the one
  // padding byte stays out of Reason.
  b.AddErrorCode(438, "Stale Nonce");
  b.AddU32(AttrLifetime, 600);
  // An attribute with no value at all; Has must still find it, since Get then returns an empty
  // view and not nothing.
  b.AddFlag(AttrUseCandidate);
  b.AddAddress(AttrMappedAddress, *Address::Parse("2001:db8::1", 9));
  const uint16_t unknown[] = {0x0031, 0x0032};
  b.AddUnknownAttributes(unknown);
  auto m = Parse(b.Bytes());
  ASSERT_TRUE(m) << ErrorOf(m);
  EXPECT_TRUE(m->Is(MethodAllocate, Class::ErrorResponse));
  EXPECT_EQ(m->TransactionID, id);
  EXPECT_EQ(m->GetErrorCode()->Code, 438);
  EXPECT_EQ(m->GetErrorCode()->Reason, "Stale Nonce");
  EXPECT_EQ(m->GetU32(AttrLifetime), 600u);
  EXPECT_TRUE(m->Has(AttrUseCandidate));
  EXPECT_EQ(m->GetAddress(AttrMappedAddress)->String(), "[2001:db8::1]:9");
  // Two types of 2 bytes each.
  EXPECT_EQ(m->Get(AttrUnknownAttributes)->size(), 4u);
  EXPECT_FALSE(m->HasFingerprint());
}

// Every method and class survives the interleaved type field.
TEST(Message, TypeField) {
  EXPECT_EQ(MessageType(MethodBinding, Class::Request), 0x0001);
  EXPECT_EQ(MessageType(MethodBinding, Class::SuccessResponse), 0x0101);
  EXPECT_EQ(MessageType(MethodBinding, Class::ErrorResponse), 0x0111);
  // Method 0x006 keeps its bits and the low class bit lands on bit 4: 0x10 | 0x06 = 0x16.
  EXPECT_EQ(MessageType(MethodSend, Class::Indication), 0x0016);
  // The step repeats one hex digit in all three places (0x000, 0x111 up to 0xFFF), so bits of each
  // shifted group are exercised. 0x1000 would no longer fit the 12 method bits.
  for (uint16_t method = 0; method < 0x1000; method += 0x111) {
    for (auto c : {Class::Request, Class::Indication, Class::SuccessResponse, Class::ErrorResponse}) {
      // A bare header is enough, as Parse accepts a message without attributes.
      Builder b(method, c, {});
      auto m = Parse(b.Bytes());
      ASSERT_TRUE(m);
      EXPECT_EQ(m->Method, method);
      EXPECT_EQ(m->Class, c);
    }
  }
}

TEST(Message, UnknownComprehensionRequired) {
  Builder b(MethodBinding, Class::Request, {});
  b.AddString(AttrUsername, "a:b");
  // Added twice, around an optional type, to show that the result lists it once.
  b.AddFlag(0x0031);
  b.AddFlag(0x8031);  // optional: ignored
  b.AddFlag(0x0031);
  const uint16_t known[] = {AttrUsername};
  auto m = Parse(b.Bytes());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->UnknownRequired(known), std::vector<uint16_t>{0x0031});
}

// Attributes after MESSAGE-INTEGRITY are ignored, except FINGERPRINT.
TEST(Message, AttributesAfterIntegrity) {
  Builder b(MethodBinding, Class::Request, {});
  b.AddString(AttrUsername, "a:b");
  // The MAC is made with a length of 32: 8 bytes of USERNAME and 24 of its own. The two attributes
  // below raise the header's length to 48, and VerifyIntegrity has to go back to 32.
  b.AddIntegrity(common::AsBytes("pw"));
  b.AddU32(AttrPriority, 7);
  b.AddFingerprint();
  auto m = Parse(b.Bytes());
  ASSERT_TRUE(m);
  // The bytes are still in the message and covered by the CRC, but Parse leaves the attribute out
  // of the list.
  EXPECT_FALSE(m->Has(AttrPriority));
  EXPECT_TRUE(m->VerifyFingerprint());
  EXPECT_TRUE(m->VerifyIntegrity(common::AsBytes("pw")));
}

TEST(Message, Malformed) {
  // Takes the bytes by value, so the shared fixture is not altered.
  auto with = [](common::Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // Corrects the length after the cut; otherwise IsMessage would refuse the bytes before any
  // attribute is looked at. Only the low length byte is written, which suits these short messages
  // whose high byte is 0.
  auto truncated = [](const common::Bytes& b, size_t n) {
    common::Bytes out(b.begin(), b.begin() + static_cast<long>(n));
    out[3] = static_cast<uint8_t>(n - HeaderSize);
    return out;
  };
  // Builder does not stop additions after FINGERPRINT, which makes it handy for producing this
  // case.
  Builder after(MethodBinding, Class::Request, {});
  after.AddFingerprint();
  after.AddFlag(AttrUseCandidate);
  struct Case {
    const char* name;
    common::Bytes bytes;
    std::string error;
  };
  // The messages print types in decimal: 32802 is 0x8022, 32 is 0x0020, 32808 is 0x8028. Setting
  // byte 22 to 1 turns the SOFTWARE length 11 into 267, far beyond the 56 bytes left. A length of
  // 19 still pads to 20 and fits, so the integrity size check answers. A FINGERPRINT length of 8
  // exceeds the 4 bytes left, so the bounds check answers before the fingerprint size check.
  const Case cases[] = {
      {"short", common::Bytes(19), "not a STUN message"},
      // kResponseV4: SOFTWARE at 20, XOR-MAPPED-ADDRESS at 36, MESSAGE-INTEGRITY at 48, FINGERPRINT at 72.
      {"top bits", with(kResponseV4, 0, 0x40), "not a STUN message"},
      {"cookie", with(kResponseV4, 4, 0x22), "not a STUN message"},
      {"length not a multiple of 4", with(kResponseV4, 3, 0x3b), "not a STUN message"},
      {"length beyond the bytes", with(kResponseV4, 3, 0x40), "not a STUN message"},
      {"attribute beyond the message", with(kResponseV4, 22, 0x01), "STUN attribute 32802 exceeds the message"},
      {"cut attribute", truncated(kResponseV4, 40), "STUN attribute 32 exceeds the message"},
      {"integrity of 19 bytes", with(kResponseV4, 51, 19), "invalid MESSAGE-INTEGRITY"},
      {"fingerprint of 8 bytes", with(kResponseV4, 75, 8), "STUN attribute 32808 exceeds the message"},
      {"attribute after FINGERPRINT", after.Bytes(), "STUN attribute after FINGERPRINT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Parse(c.bytes)), c.error) << c.name;
  }
  // A wrong fingerprint reads, and says so.
  const common::Bytes wrong = with(kResponseV4, kResponseV4.size() - 1, 0);
  // Parse succeeds here because it checks only the framing; comparing the CRC is left to the
  // caller.
  auto m = Parse(wrong);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->VerifyFingerprint());
}

TEST(Message, AttributeCap) {
  Builder b(MethodBinding, Class::Request, {});
  // Each flag is a 4-byte header, so the 64 of them make a body of 256 bytes, the first length
  // that needs the high byte of the field.
  for (size_t i = 0; i < MaxAttributes; ++i) b.AddFlag(0x8031);
  EXPECT_TRUE(Parse(b.Bytes()));
  // One more than Parse will store; the limit is enforced on reading, not in Builder.
  b.AddFlag(0x8031);
  EXPECT_EQ(ErrorOf(Parse(b.Bytes())), "too many STUN attributes");
}

TEST(Message, IsMessageSeparatesTheMultiplexedProtocols) {
  EXPECT_TRUE(IsMessage(kResponseV4));
  // This and the two samples below are shorter than the 20-byte header, so IsMessage answers
  // before it reads the cookie.
  const common::Bytes dtls = Fixture("16fefd0000000000000000002f");  // a DTLS record
  const common::Bytes rtp = Fixture("80e0000100000000deadbeef");
  const common::Bytes channel = Fixture("40000004deadbeef");  // TURN channel data
  EXPECT_FALSE(IsMessage(dtls));
  EXPECT_FALSE(IsMessage(rtp));
  EXPECT_FALSE(IsMessage(channel));
}

TEST(CRC32, KnownValue) {
  // Tests the plain checksum; the XOR constant of FINGERPRINT is applied outside CRC32.
  EXPECT_EQ(CRC32(common::AsBytes("123456789")), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
}

}  // namespace
}  // namespace webrtclib::stun
