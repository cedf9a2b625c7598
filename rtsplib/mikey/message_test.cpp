#include "rtsplib/mikey/message.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"

namespace rivelka::mikey {
namespace {

using common::testing::ErrorOf;

common::Bytes Key() {
  common::Bytes key(30);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xa0 + i);
  return key;
}

// The message that an SRTP sender publishes for a context of two SSRCs (RFC
// 3830 with the SRTP policy of RFC 3711's default transform), with fixed
// values where the sender takes the clock and the random source.
Message ReferenceMessage(bool with_mki) {
  Message m;
  m.Header.Version = 1;
  m.Header.DataType = DataTypeInitiatorPSK;
  m.Header.CSBID = 0x12345678;
  m.Header.CSIDMapType = CSIDMapTypeSRTPID;
  m.Header.CSIDMapInfo = {{0, 0x11223344, 0}, {0, 0x55667788, 5}};

  m.Payloads.emplace_back(PayloadT{0, 0xe8f3a4b1'80000000});

  PayloadRAND rand;
  for (uint8_t i = 0; i < 16; ++i) rand.Data.push_back(i);
  m.Payloads.emplace_back(rand);

  PayloadSP sp;
  sp.PolicyNo = 0;
  sp.ProtType = PayloadSPProtTypeSRTP;
  sp.PolicyParams = {
      {PayloadSPPolicyParamTypeEncrAlg, {1}},           {PayloadSPPolicyParamTypeSessionEncrKeyLen, {16}},
      {PayloadSPPolicyParamTypeAuthAlg, {1}},           {PayloadSPPolicyParamTypeSessionAuthKeyLen, {20}},
      {PayloadSPPolicyParamTypeSRTPEncrOffOn, {1}},     {PayloadSPPolicyParamTypeSRTCPEncrOffOn, {1}},
      {PayloadSPPolicyParamTypeSRTPAuthOffOn, {1}},     {PayloadSPPolicyParamTypeAuthTagLen, {10}},
  };
  m.Payloads.emplace_back(sp);

  SubPayloadKeyData key;
  key.Type = SubPayloadKeyDataTypeTEK;
  key.KeyData = Key();
  if (with_mki) {
    key.KV = SubPayloadKeyDataKVSPI;
    key.SPI = {0xde, 0xad, 0xbe, 0xef};
  }
  m.Payloads.emplace_back(PayloadKEMAC{PayloadKEMACEncrAlgNULL, {key}, PayloadKEMACMacAlgNULL});
  return m;
}

common::Bytes ReferenceBytes(bool with_mki) {
  common::Bytes b = {
      // common header, 28 bytes
      0x01,                    // version
      0x00,                    // data type: initiator's pre-shared key
      0x05,                    // next payload: T
      0x00,                    // V = 0, PRF function = 0
      0x12, 0x34, 0x56, 0x78,  // CSB ID
      0x02,                    // number of CS ID map entries
      0x00,                    // CS ID map type: SRTP-ID
      0x00, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x00,  // policy 0, SSRC, ROC 0
      0x00, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x05,  // policy 0, SSRC, ROC 5
      // T, 10 bytes
      0x0b,                                            // next payload: RAND
      0x00,                                            // timestamp type: NTP-UTC
      0xe8, 0xf3, 0xa4, 0xb1, 0x80, 0x00, 0x00, 0x00,  // NTP timestamp
      // RAND, 18 bytes
      0x0a,  // next payload: SP
      0x10,  // RAND length
      0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
      // SP, 29 bytes
      0x01,        // next payload: KEMAC
      0x00,        // policy number
      0x00,        // protocol type: SRTP
      0x00, 0x18,  // policy parameters length
      0x00, 0x01, 0x01,  // encryption algorithm: AES-CM
      0x01, 0x01, 0x10,  // session encryption key length: 16
      0x02, 0x01, 0x01,  // authentication algorithm: HMAC-SHA-1
      0x03, 0x01, 0x14,  // session authentication key length: 20
      0x07, 0x01, 0x01,  // SRTP encryption: on
      0x08, 0x01, 0x01,  // SRTCP encryption: on
      0x0a, 0x01, 0x01,  // SRTP authentication: on
      0x0b, 0x01, 0x0a,  // authentication tag length: 10
      // KEMAC, 39 or 44 bytes
      0x00,  // next payload: last
      0x00,  // encryption algorithm: NULL
  };
  if (!with_mki) {
    b.insert(b.end(), {
                          0x00, 0x22,  // encrypted data length
                          0x00,        // key data: next payload: last
                          0x20,        // key data: type TEK, KV null
                          0x00, 0x1e,  // key data length
                      });
  } else {
    b.insert(b.end(), {
                          0x00, 0x27,  // encrypted data length
                          0x00,        // key data: next payload: last
                          0x21,        // key data: type TEK, KV SPI
                          0x00, 0x1e,  // key data length
                      });
  }
  const auto key = Key();
  b.insert(b.end(), key.begin(), key.end());  // master key and salt
  if (with_mki) b.insert(b.end(), {0x04, 0xde, 0xad, 0xbe, 0xef});  // SPI length, SPI (MKI)
  b.push_back(0x00);  // MAC algorithm: NULL
  return b;
}

TEST(Message, ReferenceMessages) {
  for (const bool with_mki : {false, true}) {
    SCOPED_TRACE(with_mki ? "with MKI" : "without MKI");
    const auto want = ReferenceBytes(with_mki);
    ASSERT_EQ(want.size(), with_mki ? 129u : 124u);

    const Message m = ReferenceMessage(with_mki);
    EXPECT_EQ(m.MarshalSize(), want.size());
    auto bytes = m.Marshal();
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(*bytes, want);

    Message back;
    ASSERT_TRUE(back.Unmarshal(want));
    EXPECT_EQ(back, m);
    ASSERT_EQ(back.Payloads.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<PayloadT>(back.Payloads[0]));
    EXPECT_TRUE(std::holds_alternative<PayloadRAND>(back.Payloads[1]));
    EXPECT_TRUE(std::holds_alternative<PayloadSP>(back.Payloads[2]));
    EXPECT_TRUE(std::holds_alternative<PayloadKEMAC>(back.Payloads[3]));
  }
}

TEST(Message, Truncated) {
  // Every prefix of the reference message fails, with the error of the part
  // that it cuts.
  const auto full = ReferenceBytes(false);
  struct Region {
    size_t end;  // prefixes shorter than this...
    const char* error;
  };
  const Region regions[] = {
      {28, "header too short"},
      {38, "unable to parse payload 5: buffer too short"},
      {56, "unable to parse payload 11: buffer too short"},
      {85, "unable to parse payload 10: buffer too short"},
      {124, "unable to parse payload 1: buffer too short"},
  };
  size_t len = 0;
  for (const auto& r : regions) {
    for (; len < r.end; ++len) {
      Message m;
      EXPECT_EQ(ErrorOf(m.Unmarshal(common::ByteView(full).first(len))), r.error) << "length " << len;
    }
  }

  // The same for the KEMAC with an MKI, where the SPI is cut.
  const auto mki = ReferenceBytes(true);
  for (size_t l = 85; l < mki.size(); ++l) {
    Message m;
    EXPECT_EQ(ErrorOf(m.Unmarshal(common::ByteView(mki).first(l))), "unable to parse payload 1: buffer too short")
        << "length " << l;
  }
}

TEST(Message, ReadErrors) {
  // The reference message with `bytes` written at `at` and `tail` appended.
  const auto edit = [](size_t at, std::initializer_list<uint8_t> bytes, std::initializer_list<uint8_t> tail = {}) {
    common::Bytes b = ReferenceBytes(false);
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    b.insert(b.end(), tail);
    return b;
  };
  // A header without map entries, then `payloads`, the first of type `first`.
  const auto header_then = [](uint8_t first, std::initializer_list<uint8_t> payloads) {
    common::Bytes b = {0x01, 0x00, first, 0x00, 0, 0, 0, 0, 0x00, 0x00};
    b.insert(b.end(), payloads);
    return b;
  };

  // Offsets in the reference message: header 0, T 28, RAND 38, SP 56 (its
  // parameters from 61), KEMAC 85 (E at 87, key data sub-payload at 89, MAC
  // algorithm at 123).
  struct Case {
    const char* name;
    common::Bytes input;
    const char* error;
  };
  const Case cases[] = {
      {"one trailing byte", edit(0, {}, {0xff}), ""},
      {"trailing bytes after a zero", edit(0, {}, {0x00, 0xff, 0xff}), ""},
      {"two trailing bytes", edit(0, {}, {0x01, 0x00}), "detected 2 unparsed bytes"},
      {"version 2", edit(0, {0x02}), "unsupported version: 2"},
      {"data type 1", edit(1, {0x01}), "unsupported data type: 1"},
      {"V bit", edit(3, {0x80}), "unsupported V: true"},
      {"PRF function 1", edit(3, {0x01}), "unsupported PRFFunc: 1"},
      {"map type 1", edit(9, {0x01}), "unsupported map type: 1"},
      {"payload code 4", edit(2, {0x04}), "unsupported payload type: 4"},
      {"timestamp type 1", edit(29, {0x01}), "unable to parse payload 5: unsupported TSType: 1"},
      {"RAND of 15 bytes", edit(39, {0x0f}), "unable to parse payload 11: invalid data len: 15"},
      {"SP protocol type 1", edit(58, {0x01}), "unable to parse payload 10: unsupported prot type: 1"},
      {"SP parameter beyond P", edit(59, {0x00, 0x17}), "unable to parse payload 10: policy param overflowed"},
      {"KEMAC encryption", edit(86, {0x01}), "unable to parse payload 1: unsupported encr alg: 1"},
      {"KEMAC MAC", edit(123, {0x01}), "unable to parse payload 1: unsupported mac alg: 1"},
      {"key type 1", edit(90, {0x10}), "unable to parse payload 1: unsupported key type: 1"},
      {"KV 2", edit(90, {0x22}), "unable to parse payload 1: unsupported KV: 2"},
      {"sub-payload code 7", edit(89, {0x07}), "unable to parse payload 1: unsupported payload type: 7"},
      {"another sub-payload missing", edit(89, {0x14}), "unable to parse payload 1: buffer too short"},
      {"KV 1 without SPI length", edit(90, {0x21}), "unable to parse payload 1: buffer too short"},
      // E one larger than its sub-payload: the old MAC byte joins the chain
      // and a new one follows.
      {"E one larger", edit(87, {0x00, 0x23}, {0x00}), "unable to parse payload 1: detected unread bytes"},
      {"SP with P = 0", header_then(10, {0x00, 0x07, 0x00, 0x00, 0x00}), ""},
      {"KEMAC without key data", header_then(1, {0x00, 0x00, 0x00, 0x00, 0x00}),
       "unable to parse payload 1: buffer too short"},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(ErrorOf(m.Unmarshal(c.input)), c.error) << c.name;
  }

  // An SP payload with P = 0 reads with no parameters and takes 5 bytes.
  Message m;
  ASSERT_TRUE(m.Unmarshal(header_then(10, {0x00, 0x07, 0x00, 0x00, 0x00})));
  ASSERT_EQ(m.Payloads.size(), 1u);
  EXPECT_EQ(std::get<PayloadSP>(m.Payloads[0]).PolicyNo, 7);
  EXPECT_TRUE(std::get<PayloadSP>(m.Payloads[0]).PolicyParams.empty());
}

TEST(Message, WriteRefusesFieldOverflow) {
  // Lengths that do not fit their fields would give a message that does not
  // read back.
  Message m = ReferenceMessage(false);
  std::get<PayloadRAND>(m.Payloads[1]).Data.resize(256);
  EXPECT_EQ(m.Marshal().error().String(), "RAND length is 256, maximum is 255");

  m = ReferenceMessage(true);
  std::get<PayloadKEMAC>(m.Payloads[3]).SubPayloads[0].SPI.resize(300);
  EXPECT_EQ(m.Marshal().error().String(), "SPI length is 300, maximum is 255");

  m = ReferenceMessage(false);
  m.Header.CSIDMapInfo.resize(256);
  EXPECT_EQ(m.Marshal().error().String(), "number of CS ID map entries is 256, maximum is 255");

  m = ReferenceMessage(false);
  std::get<PayloadSP>(m.Payloads[2]).PolicyParams[0].Value.resize(256);
  EXPECT_EQ(m.Marshal().error().String(), "policy param length is 256, maximum is 255");

  m = ReferenceMessage(false);
  std::get<PayloadKEMAC>(m.Payloads[3]).SubPayloads[0].KeyData.resize(70000);
  EXPECT_EQ(m.Marshal().error().String(), "encrypted data length is 70004, maximum is 65535");

  // An empty message is a header whose next payload is 0.
  Message empty;
  empty.Header.Version = 1;
  auto bytes = empty.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (common::Bytes{0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00}));
  Message back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  EXPECT_EQ(back, empty);
}

}  // namespace
}  // namespace rivelka::mikey
