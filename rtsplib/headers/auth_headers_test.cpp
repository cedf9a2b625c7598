/*
 * Checks reading and writing of the Authenticate and Authorization headers for the Basic and
 * Digest methods. Reading rows pass a header value, which is a list of strings, through Read and
 * compare the error text, then the parsed struct if there is one. The writing tests compare the
 * exact text from Marshal and then read it back, so the two directions have to agree.
 */
#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "rtsplib/headers/authenticate.hpp"
#include "rtsplib/headers/authorization.hpp"
#include "rtsplib/headers/test_util.hpp"

namespace rivelka::headers {
namespace {

using common::testing::ErrorOf;

using testing::Read;

TEST(Authenticate, Read) {
  struct Case {
    base::HeaderValue value;
    std::string error;
    // Failing rows leave this at its default, as it is compared only after a successful read.
    Authenticate want = {};
  };
  // The fields in order are method, realm, nonce, opaque, stale, qop and algorithm; {} leaves one
  // of the last four unset.
  Authenticate basic{AuthMethodBasic, "ipcam", "", {}, {}, {}, {}};
  Authenticate digest{AuthMethodDigest, "ipcam", "abc", {}, {}, {}, {}};
  Authenticate full{AuthMethodDigest, "r", "n", "o", "FALSE", "auth,auth-int", AuthAlgorithmSHA256};
  // Method names must match in case, so "basic" fails, but the algorithm need not: an unquoted
  // sha-256 is read as SHA-256. The unknown key domain is skipped, and stale keeps its text
  // "FALSE" as sent. Digest needs both realm and nonce, and lacking either gives the same error.
  const Case cases[] = {
      {{"Basic realm=\"ipcam\""}, "", basic},
      // Basic reads the realm only.
      {{"Basic realm=\"ipcam\", algorithm=\"bogus\""}, "", basic},
      {{"Basic realm=\"ipcam\", nonce=\"n\", opaque=\"o\""}, "", basic},
      {{"Digest realm=\"ipcam\", nonce=\"abc\""}, "", digest},
      {{"Digest realm=\"r\",nonce=\"n\", opaque=\"o\", stale=\"FALSE\", qop=\"auth,auth-int\", algorithm=sha-256, "
        "domain=\"x\""},
       "",
       full},
      {{}, "value not provided"},
      {{"Basic realm=\"a\"", "Basic realm=\"b\""}, "value provided multiple times ([Basic realm=\"a\" Basic realm=\"b\"])"},
      {{"Basic"}, "unable to split between method and keys (Basic)"},
      {{"basic realm=\"x\""}, "invalid method (basic)"},
      {{"Bearer realm=\"x\""}, "invalid method (Bearer)"},
      {{"Basic charset=\"UTF-8\""}, "realm is missing"},
      {{"Digest realm=\"x\""}, "one or more digest fields are missing"},
      {{"Digest nonce=\"x\""}, "one or more digest fields are missing"},
      {{"Digest realm=\"x\", nonce=\"y\", algorithm=\"SHA-512\""}, "unrecognized algorithm: SHA-512"},
      {{"Digest realm=\"x"}, "apexes not closed (realm=\"x)"},
  };
  for (const auto& c : cases) {
    auto a = Read<Authenticate>(c.value);
    // The row without strings has no first element to print, and indexing it would be out of
    // range.
    EXPECT_EQ(ErrorOf(a), c.error) << (c.value.empty() ? "" : c.value[0]);
    if (a) {
      EXPECT_EQ(*a, c.want);
    }
  }
}

TEST(Authenticate, Write) {
  struct Case {
    Authenticate a;
    std::string want;
  };
  // Unset fields leave no key behind. The algorithm is written in quotes, although reading takes
  // it without them too.
  const Case cases[] = {
      {{AuthMethodBasic, "ipcam", "", {}, {}, {}, {}}, "Basic realm=\"ipcam\""},
      {{AuthMethodDigest, "ipcam", "n", {}, {}, {}, AuthAlgorithmMD5},
       "Digest realm=\"ipcam\", nonce=\"n\", algorithm=\"MD5\""},
      {{AuthMethodDigest, "r", "n", "o", "s", "auth", AuthAlgorithmSHA256},
       "Digest realm=\"r\", nonce=\"n\", opaque=\"o\", stale=\"s\", qop=\"auth\", algorithm=\"SHA-256\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Marshal(), base::HeaderValue{c.want});
    auto back = Read<Authenticate>(c.a.Marshal());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.a);
  }
}

TEST(Authorization, Read) {
  struct Case {
    base::HeaderValue value;
    std::string error;
    Authorization want = {};
  };
  // Method is not set here or in the two structs below, so these rows also rely on the default
  // being Basic.
  Authorization basic;
  basic.Username = "u";
  basic.BasicPass = "p";
  // RFC 7617 section 2: the user name ends at the first colon; the password
  // may hold more.
  Authorization colon;
  colon.Username = "admin";
  colon.BasicPass = "pa:ss:";
  // BasicPass stays empty: "u:" has its colon and is valid, whereas "up" has none and fails.
  Authorization empty_pass;
  empty_pass.Username = "u";
  Authorization digest;
  digest.Method = AuthMethodDigest;
  digest.Username = "u";
  digest.Realm = "ipcam";
  digest.Nonce = "n";
  digest.URI = "rtsp://h/p";
  digest.Response = "r";
  // Copied from digest, so that the two expected values differ in the optional fields only.
  Authorization qop = digest;
  qop.Opaque = "o";
  qop.Algorithm = AuthAlgorithmSHA256;
  qop.Qop = "auth";
  qop.Cnonce = "c";
  qop.Nc = "00000001";
  // qop, nc and algorithm may come without quotes, and the unknown userhash is skipped.
  // "Digestusername" has no blank after the method, so there is no place to split it. A Digest
  // value without response is incomplete.
  const Case cases[] = {
      {{"Basic dTpw"}, "", basic},                   // u:p
      {{"Basic YWRtaW46cGE6c3M6"}, "", colon},       // admin:pa:ss:
      {{"Basic dTo="}, "", empty_pass},              // u:
      {{"Basic dXA="}, "invalid value"},             // up
      {{"Basic !!"}, "invalid value"},
      {{"Digest username=\"u\", realm=\"ipcam\", nonce=\"n\", uri=\"rtsp://h/p\", response=\"r\""}, "", digest},
      {{"Digest username=\"u\", realm=\"ipcam\", nonce=\"n\", uri=\"rtsp://h/p\", response=\"r\", opaque=\"o\", "
        "qop=auth, nc=00000001, cnonce=\"c\", algorithm=\"SHA-256\", userhash=false"},
       "",
       qop},
      {{"Digest username=\"u\", realm=\"ipcam\", nonce=\"n\", uri=\"rtsp://h/p\""},
       "one or more digest fields are missing"},
      {{"Digest username=\"u\", realm=\"ipcam\", nonce=\"n\", uri=\"x\", response=\"r\", algorithm=x"},
       "unrecognized algorithm: x"},
      {{"Digestusername=\"u\""}, "unable to split between method and keys (Digestusername=\"u\")"},
      {{"digest username=\"u\""}, "invalid method (digest)"},
      {{}, "value not provided"},
  };
  for (const auto& c : cases) {
    auto a = Read<Authorization>(c.value);
    EXPECT_EQ(ErrorOf(a), c.error) << (c.value.empty() ? "" : c.value[0]);
    if (a) {
      EXPECT_EQ(*a, c.want);
    }
  }
}

TEST(Authorization, Write) {
  Authorization basic;
  basic.Username = "u";
  // The colon in the password must survive: the encoded text is u:p:x, and reading splits it at
  // the first colon.
  basic.BasicPass = "p:x";
  EXPECT_EQ(basic.Marshal(), base::HeaderValue{"Basic dTpwOng="});

  Authorization digest;
  digest.Method = AuthMethodDigest;
  digest.Username = "u";
  digest.Realm = "r";
  digest.Nonce = "n";
  digest.URI = "rtsp://h/p";
  digest.Response = "x";
  EXPECT_EQ(digest.Marshal(),
            base::HeaderValue{"Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/p\", response=\"x\""});
  // Adds the optional fields to the same struct; qop and nc are written bare, the other values in
  // quotes.
  digest.Opaque = "o";
  digest.Qop = "auth";
  digest.Nc = "00000002";
  digest.Cnonce = "c";
  digest.Algorithm = AuthAlgorithmMD5;
  EXPECT_EQ(digest.Marshal(), base::HeaderValue{"Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"rtsp://h/p\", "
                                                "response=\"x\", opaque=\"o\", qop=auth, nc=00000002, cnonce=\"c\", "
                                                "algorithm=\"MD5\""});

  // By now digest holds its optional fields, so reading back covers them too.
  for (const Authorization& a : {basic, digest}) {
    auto back = Read<Authorization>(a.Marshal());
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, a);
  }
}

}  // namespace
}  // namespace rivelka::headers
