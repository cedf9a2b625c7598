/*
 * Tests both ends of RTSP authentication: a Sender picks one of the server's challenges and adds
 * an Authorization header to a request, and Verify checks that header against the expected user,
 * password, realm, nonce and URL. Many tests are round trips, in which the header is read back or
 * handed to Verify. A round trip alone would not show a mistake shared by both ends, so others
 * compare the digest with published values or rebuild it from nested hashes.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/test_util.hpp"
#include "rtsplib/auth/digest.hpp"
#include "rtsplib/auth/sender.hpp"
#include "rtsplib/auth/verify.hpp"
#include "rtsplib/headers/authorization.hpp"

namespace rivelka::auth {
namespace {

using common::testing::ErrorOf;

// The parse result is dereferenced unchecked, so `url` must be valid.
base::Request MakeRequest(const base::Method& method, const std::string& url) {
  base::Request req;
  req.Method = method;
  req.URL = *base::ParseURL(url);
  req.Header["CSeq"] = {"1"};
  return req;
}

// Reads back what a Sender wrote. A missing header makes `at` throw, which fails the test. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
headers::Authorization AuthorizationOf(const base::Request& req) {
  headers::Authorization a;
  EXPECT_TRUE(a.Unmarshal(req.Header.at("Authorization")));
  return a;
}

// The fifth argument of DigestResponse is the text between the two inner hashes: nonce, count,
// client nonce and qop joined by colons here, or the bare nonce when no qop is used.
TEST(Digest, PublishedExamples) {
  // RFC 2617 section 3.5 (MD5, qop auth).
  EXPECT_EQ(detail::DigestResponse(headers::AuthAlgorithmMD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                   "dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth", "GET",
                                   "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1");
  // RFC 7616 section 3.9.1 (SHA-256 and MD5, qop auth).
  const std::string middle =
      "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v:00000001:f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ:auth";
  // The password has a small "of" here, unlike the first example, and the digest depends on it.
  // This call and the next differ only in the algorithm.
  EXPECT_EQ(detail::DigestResponse(headers::AuthAlgorithmSHA256, "Mufasa", "http-auth@example.org", "Circle of Life",
                                   middle, "GET", "/dir/index.html"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  EXPECT_EQ(detail::DigestResponse(headers::AuthAlgorithmMD5, "Mufasa", "http-auth@example.org", "Circle of Life",
                                   middle, "GET", "/dir/index.html"),
            "8ca523f5e9506fed4657c9700eebdbec");
}

TEST(Sender, ChoosesChallenge) {
  const std::string basic = "Basic realm=\"b\"";
  const std::string basic2 = "Basic realm=\"b2\"";
  const std::string md5 = "Digest realm=\"m\", nonce=\"n\"";
  const std::string md5b = "Digest realm=\"m2\", nonce=\"n\", algorithm=\"MD5\"";
  const std::string sha = "Digest realm=\"s\", nonce=\"n\", algorithm=\"SHA-256\"";
  struct Case {
    base::HeaderValue challenges;
    std::string want;  // the realm of the answer; empty: "Basic"
  };
  // The order of the challenges does not decide between kinds: Digest beats Basic, and SHA-256
  // beats MD5. Among equals, the first MD5 challenge wins, whether or not it names its algorithm.
  // A value that cannot be read is skipped and does not spoil the rest.
  const Case cases[] = {
      {{basic, md5}, "m"},
      {{md5, basic}, "m"},
      {{md5, sha}, "s"},
      {{sha, md5}, "s"},
      {{md5, md5b}, "m"},
      {{basic, basic2}, ""},
      {{"garbage", md5}, "m"},
  };
  for (const auto& c : cases) {
    Sender s;
    s.WWWAuth = c.challenges;
    s.User = "u";
    s.Pass = "p";
    ASSERT_TRUE(s.Initialize());
    auto req = MakeRequest(base::Describe, "rtsp://h/p");
    s.AddAuthorization(req);
    const auto a = AuthorizationOf(req);
    // A Basic answer carries no realm, so this case is recognized by its method and the exact
    // header value.
    if (c.want.empty()) {
      EXPECT_EQ(a.Method, headers::AuthMethodBasic);
      // Of two Basic challenges, the last is taken: the answer is the same.
      EXPECT_EQ(req.Header["Authorization"], base::HeaderValue{"Basic dTpw"});
    } else {
      EXPECT_EQ(a.Realm, c.want);
    }
  }

  Sender none;
  // Neither can be answered: the first scheme is not supported, and the Digest challenge lacks a
  // nonce. Initialize then fails just as it does with no challenges at all.
  none.WWWAuth = {"Bearer x", "Digest realm=\"x\""};
  EXPECT_EQ(ErrorOf(none.Initialize()), "no authentication methods available");
  Sender empty;
  EXPECT_EQ(ErrorOf(empty.Initialize()), "no authentication methods available");
}

TEST(Sender, DigestWithoutQop) {
  Sender s;
  // No qop and no algorithm are offered. The answer must leave both out, along with the request
  // count, but return the opaque value unchanged.
  s.WWWAuth = {"Digest realm=\"ipcam\", nonce=\"abc\", opaque=\"op\""};
  s.User = "u";
  s.Pass = "p";
  ASSERT_TRUE(s.Initialize());
  // The digest URI never carries user information.
  auto req = MakeRequest(base::Setup, "rtsp://u:p@h:8554/p/trackID=0?x=1");
  s.AddAuthorization(req);
  const auto a = AuthorizationOf(req);
  EXPECT_EQ(a.URI, "rtsp://h:8554/p/trackID=0?x=1");
  EXPECT_EQ(a.Opaque, "op");
  // MD5 is still what the response is computed with; it is just not named, because the challenge
  // did not name it.
  EXPECT_EQ(a.Algorithm, std::nullopt);
  EXPECT_EQ(a.Qop, std::nullopt);
  EXPECT_EQ(a.Nc, std::nullopt);
  // Built by hand as MD5(MD5(user:realm:pass):nonce:MD5(method:uri)). The URI in it has no "u:p@",
  // so the test also fails if user information gets into the hash while the header looks right.
  EXPECT_EQ(a.Response, detail::MD5Hex(detail::MD5Hex("u:ipcam:p") + ":abc:" +
                                       detail::MD5Hex("SETUP:rtsp://h:8554/p/trackID=0?x=1")));
}

TEST(Sender, QopAuthCountsRequests) {
  struct Case {
    std::string qop;
    bool used;
  };
  // The qop value is a comma-separated list. Spaces around an entry are ignored, but the entry
  // must be exactly "auth": neither "auth-int" nor "Auth" counts. Without a match the Sender still
  // answers, in the form without qop.
  const Case cases[] = {{"auth,auth-int", true}, {" auth-int , auth ", true}, {"auth-int", false}, {"Auth", false}};
  for (const auto& c : cases) {
    Sender s;
    s.WWWAuth = {"Digest realm=\"r\", nonce=\"n\", qop=\"" + c.qop + "\", algorithm=\"SHA-256\""};
    s.User = "u";
    s.Pass = "p";
    ASSERT_TRUE(s.Initialize());
    // Both requests go through the same Sender, since it is the Sender that counts them: eight
    // digits, starting at 1.
    for (const char* nc : {"00000001", "00000002"}) {
      auto req = MakeRequest(base::Play, "rtsp://h/p");
      s.AddAuthorization(req);
      const auto a = AuthorizationOf(req);
      EXPECT_EQ(a.Algorithm, headers::AuthAlgorithmSHA256);
      if (!c.used) {
        EXPECT_EQ(a.Qop, std::nullopt) << c.qop;
        continue;
      }
      EXPECT_EQ(a.Qop, "auth");
      EXPECT_EQ(a.Nc, nc);
      // The client nonce is not known beforehand, so the expected response below is computed with
      // the one found in the header. The ASSERT guards the dereferences that follow.
      ASSERT_TRUE(a.Cnonce);
      EXPECT_EQ(a.Cnonce->size(), 32u);
      EXPECT_EQ(a.Response, detail::SHA256Hex(detail::SHA256Hex("u:r:p") + ":n:" + nc + ":" + *a.Cnonce + ":auth:" +
                                              detail::SHA256Hex("PLAY:rtsp://h/p")));
    }
  }
}

// Credentials made by our Sender pass our Verify, for every method.
TEST(Verify, AcceptsSenderCredentials) {
  const VerifyMethod all[] = {VerifyMethodBasic, VerifyMethodDigestMD5, VerifyMethodDigestSHA256};
  for (const VerifyMethod m : all) {
    std::string nonce;
    ASSERT_TRUE(EnsureNonce(nonce));
    // The same single method is offered and accepted, so the Sender cannot settle on another one
    // and each method is really tested.
    const VerifyMethod only[] = {m};
    Sender s;
    s.WWWAuth = GenerateWWWAuthenticate(only, "ipcam", nonce);
    s.User = "user";
    // Basic joins user and password with a colon, so a password containing one shows that Verify
    // splits only at the first.
    s.Pass = "pa:ss";
    ASSERT_TRUE(s.Initialize());
    auto req = MakeRequest(base::Describe, "rtsp://127.0.0.1:8554/cam");
    s.AddAuthorization(req);
    EXPECT_EQ(ErrorOf(Verify(req, "user", "pa:ss", only, "ipcam", nonce)), "") << m;
    // The same request is checked again, now against another password, so only the password can
    // cause the refusal.
    EXPECT_EQ(ErrorOf(Verify(req, "user", "wrong", only, "ipcam", nonce)), "authentication failed") << m;
  }
}

TEST(Verify, Errors) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // `alg` is raw text appended after the nonce and brings its own comma, as in `,
  // algorithm="MD5"`; an empty string leaves the algorithm out. A realm or nonce other than the
  // one given to Verify provokes the matching error.
  auto digest = [&](const std::string& alg, const std::string& realm, const std::string& n) {
    Sender s;
    s.WWWAuth = {"Digest realm=\"" + realm + "\", nonce=\"" + n + "\"" + alg};
    s.User = "u";
    s.Pass = "p";
    EXPECT_TRUE(s.Initialize());
    auto req = MakeRequest(base::Describe, "rtsp://h/p");
    s.AddAuthorization(req);
    return req;
  };
  auto basic = [](const std::string& user, const std::string& pass) {
    Sender s;
    s.WWWAuth = {"Basic realm=\"ipcam\""};
    s.User = user;
    s.Pass = pass;
    EXPECT_TRUE(s.Initialize());
    auto req = MakeRequest(base::Describe, "rtsp://h/p");
    s.AddAuthorization(req);
    return req;
  };
  auto with_uri = [&](const std::string& uri) {
    auto req = digest("", "ipcam", nonce);
    auto a = AuthorizationOf(req);
    a.URI = uri;
    req.Header["Authorization"] = a.Marshal();
    return req;
  };
  const std::vector<VerifyMethod> md5_only = {VerifyMethodDigestMD5};
  // An empty list stands for Basic and Digest with MD5; the cases below show SHA-256 being refused
  // under it.
  const std::vector<VerifyMethod> defaults;
  struct Case {
    const char* name;
    base::Request req;
    std::vector<VerifyMethod> methods;
    // Empty when Verify must accept.
    std::string error;
  };
  // Each refused case differs from an accepted one in a single respect, so the message shows which
  // check stopped it. A digest that names no algorithm counts as MD5: it passes where MD5 is
  // allowed and is refused when only Basic and SHA-256 are.
  const Case cases[] = {
      {"missing", MakeRequest(base::Describe, "rtsp://h/p"), defaults, "value not provided"},
      {"basic ok", basic("u", "p"), defaults, ""},
      {"basic wrong user", basic("x", "p"), defaults, "authentication failed"},
      {"basic wrong pass", basic("u", "x"), defaults, "authentication failed"},
      {"basic not allowed", basic("u", "p"), md5_only, "no supported authentication methods found"},
      {"md5 ok", digest("", "ipcam", nonce), defaults, ""},
      {"md5 named", digest(", algorithm=\"MD5\"", "ipcam", nonce), md5_only, ""},
      {"sha256 not allowed", digest(", algorithm=\"SHA-256\"", "ipcam", nonce), defaults,
       "no supported authentication methods found"},
      {"md5 not allowed", digest("", "ipcam", nonce), {VerifyMethodBasic, VerifyMethodDigestSHA256},
       "no supported authentication methods found"},
      {"nonce", digest("", "ipcam", "other"), defaults, "wrong nonce"},
      {"realm", digest("", "other", nonce), defaults, "wrong realm"},
      {"uri path", with_uri("/p"), defaults, "authentication failed"},  // the URI passes, the digest differs
      {"uri other", with_uri("rtsp://h/q"), defaults, "wrong URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Verify(c.req, "u", "p", c.methods, "ipcam", nonce)), c.error) << c.name;
  }
  // Without a drawn nonce, even a Digest answer to an empty nonce is refused.
  EXPECT_EQ(ErrorOf(Verify(digest("", "ipcam", ""), "u", "p", defaults, "ipcam", "")), "wrong nonce");
}

TEST(Verify, URLMatching) {
  const std::string nonce = "n";
  // Credentials computed by a client for `uri`, sent with a request on `url`.
  auto check = [&](const base::Method& method, const std::optional<std::string>& url, const std::string& uri) {
    base::Request req;
    req.Method = method;
    if (url) req.URL = *base::ParseURL(*url);
    // Filled in by hand because a Sender would take the URI from the request. The response is
    // correct for `uri`, so a refusal can only come from comparing it with the request's URL.
    headers::Authorization a;
    a.Method = headers::AuthMethodDigest;
    a.Username = "u";
    a.Realm = "ipcam";
    a.Nonce = nonce;
    a.URI = uri;
    a.Response = detail::DigestResponse(headers::AuthAlgorithmMD5, "u", "ipcam", "p", nonce, method, uri);
    req.Header["Authorization"] = a.Marshal();
    return ErrorOf(Verify(req, "u", "p", {}, "ipcam", nonce));
  };
  struct Case {
    base::Method method;
    std::optional<std::string> url;
    std::string uri;
    std::string error;
  };
  // The URI may be the full URL or just its path and query, with the leading slash. SETUP may also
  // name the stream's URL without the track, with or without the final slash, but only when the
  // track is a number: "trackID=x" gets no such allowance, and neither does PLAY. A request
  // without a URL accepts only "*".
  const Case cases[] = {
      {base::Describe, "rtsp://h:8554/cam?x=1", "rtsp://h:8554/cam?x=1", ""},
      {base::Describe, "rtsp://h:8554/cam?x=1", "/cam?x=1", ""},
      {base::Describe, "rtsp://h:8554/cam", "cam", "wrong URL"},
      {base::Setup, "rtsp://h:8554/cam/trackID=1", "rtsp://h:8554/cam/trackID=1", ""},
      {base::Setup, "rtsp://h:8554/cam/trackID=1", "rtsp://h:8554/cam/", ""},
      {base::Setup, "rtsp://h:8554/cam/trackID=1", "rtsp://h:8554/cam", ""},
      {base::Setup, "rtsp://h:8554/cam/trackID=1", "rtsp://h:8554/other", "wrong URL"},
      {base::Setup, "rtsp://h:8554/cam/trackID=x", "rtsp://h:8554/cam", "wrong URL"},
      {base::Play, "rtsp://h:8554/cam/trackID=1", "rtsp://h:8554/cam", "wrong URL"},
      // A request whose target is "*" (OPTIONS) has no URL.
      {base::Options, std::nullopt, "*", ""},
      {base::Options, std::nullopt, "rtsp://h:8554/cam", "wrong URL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.method, c.url, c.uri), c.error) << c.method << " " << c.url.value_or("*") << " " << c.uri;
  }
}

TEST(GenerateWWWAuthenticate, Lists) {
  // An empty list gives the same two methods that Verify accepts for an empty list, so a server
  // can pass the same list to both.
  EXPECT_EQ(GenerateWWWAuthenticate({}, "R", "N"),
            (base::HeaderValue{"Basic realm=\"R\"", "Digest realm=\"R\", nonce=\"N\", algorithm=\"MD5\""}));
  // The challenges come out in the order given, with the stronger one in either place.
  const VerifyMethod order[] = {VerifyMethodDigestSHA256, VerifyMethodBasic};
  EXPECT_EQ(GenerateWWWAuthenticate(order, "R", "N"),
            (base::HeaderValue{"Digest realm=\"R\", nonce=\"N\", algorithm=\"SHA-256\"", "Basic realm=\"R\""}));
}

TEST(GenerateNonce, RandomHex) {
  std::set<std::string> seen;
  // Eight draws without a repeat show that the value is not fixed; each has 32 lowercase hex
  // digits, which is 16 bytes.
  for (int i = 0; i < 8; ++i) {
    auto n = GenerateNonce();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 32u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 8u);

  // A connection's nonce is drawn once and then kept.
  std::string nonce;
  ASSERT_TRUE(EnsureNonce(nonce));
  const std::string first = nonce;
  // The second call must leave a nonce that is already set alone. If it drew a new one, an answer
  // to the earlier challenge would fail with "wrong nonce".
  ASSERT_TRUE(EnsureNonce(nonce));
  EXPECT_EQ(nonce, first);
  EXPECT_EQ(first.size(), 32u);
}

}  // namespace
}  // namespace rivelka::auth
