/*
 * Tests the authentication manager through internal users, JSON Web Tokens, stream keys, refusals
 * and address text. The larger tests walk a table of cases and compare the user or the exact
 * refusal text, so a change of wording fails here too. Asynchronous calls go through RunTask,
 * which starts them on a Runtime and blocks the test thread for the result. For tokens, Signer
 * makes a key, its key set and signed tokens, while KeySetServer serves that set over loopback
 * HTTP and counts the fetches.
 */
#include "internal/auth/manager.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "common/runtime.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::auth {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;
using tcp = asio::ip::tcp;

// A stand-in for a key-set server: answers every GET with the current
// status and body, and counts the requests.
class KeySetServer {
 public:
  // Port 0 lets the system pick a free port, which URL reads back. The accept loop is spawned
  // before the thread starts, because run() returns at once when the context has no work.
  KeySetServer() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ioc_, Accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return although the accept loop still waits. The join has to come before
  // the members are destroyed, since the thread uses them.
  ~KeySetServer() {
    ioc_.stop();
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/jwks";
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  int Requests() const { return requests_; }

 private:
  common::Task<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, Serve(std::move(socket)), asio::detached);
    }
  }
  common::Task<void> Serve(tcp::socket socket) {
    asio::streambuf in;
    auto [ec, n] = co_await asio::async_read_until(socket, in, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Counted before the answer is sent, so once a client has its answer, Requests() already
    // includes it.
    ++requests_;
    std::string out;
    {
      std::lock_guard lock(mutex_);
      out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
            "\r\nConnection: close\r\n\r\n" + body_;
    }
    co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  std::string body_;
  std::atomic<int> requests_{0};
};

// Runs a task to its end on a new strand of rt and returns its value; get() rethrows an exception
// that left the task. It blocks, so call it from the test thread: on a runtime thread it would
// hold up the thread that the task may need.
template <typename T>
T RunTask(common::Runtime& rt, common::Task<T> task) {
  return asio::co_spawn(rt.MakeStrand(), std::move(task), asio::use_future).get();
}

// Encodes without padding, as JWTs need. Bytes enter acc at the bottom and groups of 6 bits leave
// from the top: for "a" (0x61) the loop emits 0x61 >> 2 = 24, 'Y', and keeps 2 bits, which the
// tail fills up with zeros to 16, 'Q', giving "YQ". Empty input gives empty text.
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// An Ed25519 signer of test tokens and its key set.
class Signer {
 public:
  // Makes a new random key, so two Signers use the same kid for different keys; the
  // wrong-signature case relies on that.
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~Signer() { EVP_PKEY_free(key_); }

  // The default kid equals the one in Token's default header, which lets a token find its key in
  // this one-key set.
  std::string JWKS(std::string_view kid = "k1") const {
    unsigned char pub[32];
    size_t len = sizeof(pub);
    EVP_PKEY_get_raw_public_key(key_, pub, &len);
    return R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":")" + std::string(kid) + R"(","x":")" +
           Base64URL(std::string_view(reinterpret_cast<const char*>(pub), len)) + R"("}]})";
  }

  // Signs header and claims as given, without looking into them. The signature is an Ed25519 one
  // whatever alg says, so a header naming HS256 or ES256 gives the mismatch that the refusal cases
  // need.
  std::string Token(std::string_view claims, std::string_view header = R"({"alg":"EdDSA","kid":"k1"})") const {
    const std::string signing_input = Base64URL(header) + "." + Base64URL(claims);
    unsigned char sig[64];
    size_t len = sizeof(sig);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest stays null because Ed25519 hashes internally; for the same reason the message is
    // signed in one EVP_DigestSign call, not in updates.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
    EVP_MD_CTX_free(md);
    return signing_input + "." + Base64URL(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  EVP_PKEY* key_;
};

conf::AuthInternalUserPermission Perm(std::string action, std::string path = "") {
  conf::AuthInternalUserPermission p;
  p.Action = std::move(action);
  p.Path = std::move(path);
  return p;
}

Request Req(std::string action, std::string path, Credentials creds = {}, std::string protocol = "rtsp",
            std::string query = "") {
  Request r;
  r.Action = std::move(action);
  r.Path = std::move(path);
  r.Protocol = std::move(protocol);
  r.Query = std::move(query);
  r.Credentials = std::make_shared<const Credentials>(std::move(creds));
  r.IP = {127, 0, 0, 1};
  return r;
}

// A permission without a path grants the action on any path. A plain path has to match whole, so
// cam1 does not cover cam12, while after ~ an expression is searched: ~cam finds mycam1, as no ^
// or $ anchors it. An invalid expression such as ~( matches nothing. For api and metrics the path
// is ignored, and one matching entry in the list is enough.
TEST(Permission, Matching) {
  struct Case {
    std::vector<conf::AuthInternalUserPermission> perms;
    std::string action, path;
    bool want;
  };
  const std::vector<Case> cases = {
      {{Perm("read")}, "read", "any/path", true},
      {{Perm("read", "cam1")}, "read", "cam1", true},
      {{Perm("read", "cam1")}, "read", "cam12", false},
      {{Perm("read", "cam1")}, "publish", "cam1", false},
      {{Perm("read", "~^cam[0-9]+$")}, "read", "cam12", true},
      {{Perm("read", "~^cam[0-9]+$")}, "read", "cam12b", false},
      {{Perm("read", "~cam")}, "read", "mycam1", true},
      {{Perm("read", "~(")}, "read", "(", false},
      {{Perm("playback", "~^rec/")}, "playback", "rec/a", true},
      {{Perm("api", "x")}, "api", "", true},
      {{Perm("metrics", "x")}, "metrics", "y", true},
      {{Perm("read", "a"), Perm("read", "b")}, "read", "b", true},
      {{}, "read", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesPermission(c.perms, Req(c.action, c.path)), c.want) << c.action << " " << c.path;
  }
}

// An empty ips list sets no limit on the address. Each text must parse as a network, as the result
// is dereferenced at once.
conf::AuthInternalUser User(std::string user, std::string pass, std::vector<std::string> ips,
                            std::vector<conf::AuthInternalUserPermission> perms) {
  conf::AuthInternalUser u;
  u.User = std::move(user);
  u.Pass = std::move(pass);
  for (const auto& ip : ips) u.IPs.push_back(*conf::IPNetwork::Parse(ip));
  u.Permissions = std::move(perms);
  return u;
}

// A wrong password, network, action or path is refused with the same text, so the answer doesn't
// tell which one failed. The user named any takes clients with or without credentials, and the
// result is the name the client offered, not "any".
TEST(Manager, InternalMethod) {
  common::Runtime rt(1);
  Manager m;
  m.Method = "internal";
  m.InternalUsers = {
      User("any", "", {}, {Perm("read", "~^public/")}),
      User("plain", "pw", {}, {Perm("publish", "cam1"), Perm("read")}),
      User("sha", "sha256:WxFhjC5EAnh30M0JIe0Wa58Xb1BYf8kedTTdKUbbd9Y=", {}, {Perm("publish")}),
      User("argon", "argon2:$argon2id$v=19$m=1024,t=1,p=1$c29tZXNhbHRzYWx0$7Sgx2VyDUGIHge5XsyNzJx1VtP2qFYZOlkAKqHcLK+8",
           {}, {Perm("playback")}),
      User("local", "pw", {"10.0.0.0/8", "::1/128"}, {Perm("api")}),
  };
  struct Case {
    std::string name;
    Request req;
    std::string want_user;  // on success
    std::string want_err;   // cause text; empty on success
    // Compared only on refusal. It is true where the request enables asking and carries neither
    // user nor password: a wrong password gets a plain refusal, and a bearer token alone still
    // counts as nothing offered, since this method doesn't use tokens.
    bool want_ask = false;
  };
  auto from = [](Request r, common::Bytes ip) {
    r.IP = std::move(ip);
    return r;
  };
  // The verifier is given the configured user and password, not the client's, which is why the
  // rows that use it leave the client's password empty.
  auto digest = [](Request r, std::string user, std::string pass) {
    r.CustomVerifyFunc = [user, pass](std::string_view u, std::string_view p) { return u == user && p == pass; };
    return r;
  };
  auto ask = [](Request r) {
    r.EnableAskCredentials = true;
    return r;
  };
  const std::vector<Case> cases = {
      {"any reads without credentials", Req("read", "public/x"), "", ""},
      {"any gives the offered user", Req("read", "public/x", {"bob", "whatever", ""}), "bob", ""},
      {"any does not publish", Req("publish", "public/x"), "", "authentication failed"},
      {"plain user", Req("publish", "cam1", {"plain", "pw", ""}), "plain", ""},
      {"plain user, other path", Req("publish", "cam2", {"plain", "pw", ""}), "", "authentication failed"},
      {"plain user, wrong password", Req("read", "x", {"plain", "bad", ""}), "", "authentication failed"},
      {"sha256 credential", Req("publish", "x", {"sha", "secret1", ""}), "sha", ""},
      {"sha256 credential, wrong", Req("publish", "x", {"sha", "secret2", ""}), "", "authentication failed"},
      {"argon2 credential", Req("playback", "x", {"argon", "secret2", ""}), "argon", ""},
      {"argon2 credential, wrong", Req("playback", "x", {"argon", "secret1", ""}), "", "authentication failed"},
      {"network allows IPv4", from(Req("api", "", {"local", "pw", ""}), {10, 1, 2, 3}), "local", ""},
      {"network allows IPv6", from(Req("api", "", {"local", "pw", ""}), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       "local", ""},
      {"network refuses", from(Req("api", "", {"local", "pw", ""}), {192, 168, 1, 1}), "", "authentication failed"},
      {"custom verify accepts", digest(Req("publish", "cam1", {"plain", "", ""}), "plain", "pw"), "plain", ""},
      {"custom verify refuses", digest(Req("publish", "cam1", {"plain", "", ""}), "plain", "nope"), "",
       "authentication failed"},
      {"nothing offered, can ask", ask(Req("publish", "cam1")), "", "authentication failed", true},
      {"wrong password, can ask", ask(Req("publish", "cam1", {"plain", "bad", ""})), "", "authentication failed",
       false},
      {"token does not count for internal", ask(Req("publish", "cam1", {"", "", "tok"})), "",
       "authentication failed", true},
  };
  for (const auto& c : cases) {
    const auto res = RunTask(rt, m.Authenticate(c.req));
    if (c.want_err.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().String();
      EXPECT_EQ(*res, c.want_user) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().String(), "failed to authenticate: " + c.want_err) << c.name;
      EXPECT_EQ(res.error().AskCredentials, c.want_ask) << c.name;
    }
  }

  // The reload replaces the whole list: publishing to cam9 is now open to a client without
  // credentials, and the earlier read on public/ is gone.
  m.ReloadInternalUsers({User("any", "", {}, {Perm("publish")})});
  EXPECT_TRUE(RunTask(rt, m.Authenticate(Req("publish", "cam9"))));
  EXPECT_FALSE(RunTask(rt, m.Authenticate(Req("read", "public/x"))));
}

// The Token field wins over the password. The query is read for rtsp and rtmp without the flag;
// hls, webrtc and the actions without a protocol need it, and srt doesn't use the query even then.
// In the query, token goes before jwt, the first of two equal keys counts, and a bad escape or a
// pair holding ";" gives no token.
TEST(Token, Sources) {
  struct Case {
    Credentials creds;
    std::string protocol, action, query;
    bool flag;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"u", "p", "t"}, "hls", "read", "", false, "t"},
      {{"u", "p", ""}, "hls", "read", "token=q", false, "p"},
      {{}, "rtsp", "read", "jwt=j&token=t", false, "t"},
      {{}, "rtmp", "publish", "jwt=j", false, "j"},
      {{}, "rtsp", "read", "token=a&token=b", false, "a"},
      {{}, "rtsp", "read", "token=%zz", false, ""},
      {{}, "rtsp", "read", "a=1;token=t", false, ""},
      {{}, "hls", "read", "token=t", false, ""},
      {{}, "hls", "read", "token=t", true, "t"},
      {{}, "webrtc", "read", "jwt=j", true, "j"},
      {{}, "srt", "read", "token=t", true, ""},
      {{}, "", "api", "token=t", true, "t"},
      {{}, "", "api", "token=t", false, ""},
      {{}, "", "playback", "jwt=j", true, "j"},
      {{}, "", "metrics", "jwt=j", true, "j"},
      {{}, "", "pprof", "jwt=j", true, "j"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetToken(Req(c.action, "p", c.creds, c.protocol, c.query), c.flag), c.want)
        << c.protocol << " " << c.action << " " << c.query << " " << c.flag;
  }
}

// The candidates are the key values of the query, the password and the token; one equal to the
// stream key is enough. The full text is compared, so a key with one extra byte fails.
TEST(PublishKey, Check) {
  struct Case {
    std::string name;
    Credentials creds;
    std::string query;
    bool ask_enabled;
    bool custom;  // a Digest-like verifier that accepts the key as password
    std::string want_err;
    // True only where nothing was offered and asking is enabled. A user name without a password
    // counts as an offer, and so does a wrong key, but a query that can't be decoded (key=%zz)
    // doesn't.
    bool want_ask;
  };
  const std::vector<Case> cases = {
      {"query key", {}, "key=s3cret", false, false, "", false},
      {"one of several query keys", {}, "key=a&key=s3cret&key=b", false, false, "", false},
      {"password", {"u", "s3cret", ""}, "", false, false, "", false},
      {"token", {"", "", "s3cret"}, "", false, false, "", false},
      {"one byte differs", {}, "key=s3creT", true, false, "wrong or missing stream key", false},
      {"longer", {}, "key=s3cret1", false, false, "wrong or missing stream key", false},
      {"nothing offered, can ask", {}, "", true, false, "wrong or missing stream key", true},
      {"nothing offered, cannot ask", {}, "", false, false, "wrong or missing stream key", false},
      {"user without candidate", {"u", "", ""}, "", true, false, "wrong or missing stream key", false},
      {"bad query gives no candidate", {}, "key=%zz", true, false, "wrong or missing stream key", true},
      {"custom verify with a user", {"anyone", "", ""}, "", true, true, "", false},
  };
  for (const auto& c : cases) {
    auto req = Req("publish", "cam1", c.creds, "rtsp", c.query);
    req.EnableAskCredentials = c.ask_enabled;
    if (c.custom) req.CustomVerifyFunc = [](std::string_view, std::string_view p) { return p == "s3cret"; };
    const auto err = CheckPublishKey("s3cret", req);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->Wrapped.Message(), c.want_err) << c.name;
      EXPECT_EQ(err->AskCredentials, c.want_ask) << c.name;
    }
  }
}

TEST(Manager, JWTMethod) {
  common::Runtime rt(1);
  KeySetServer server;
  Signer signer;
  server.Answer(200, signer.JWKS());

  // The manager keeps a pointer to this clock, so it is declared before m and outlives it. The
  // test moves it with Advance, which lets the lifetime be tested to the second without waiting.
  common::ManualClock clock;
  Manager m;
  m.Method = "jwt";
  m.JWTJWKS = server.URL();
  m.JWTClaimKey = "perms";
  m.ReadTimeout = 5s;
  m.Clock = &clock;
  m.JWTExclude = {Perm("read", "open")};

  // The claim comes in two forms: list_token holds a JSON array, text_token the same array as a
  // string, because Dump of a JSON string quotes and escapes it. exp 4102444800 is the first
  // second of 2100 in UTC.
  const std::string perms = R"([{"action":"publish","path":"cam1"},{"action":"read"}])";
  const std::string list_token = signer.Token(R"({"sub":"alice","exp":4102444800,"perms":)" + perms + "}");
  const std::string text_token =
      signer.Token(R"({"sub":"bob","perms":)" + conf::jsonwrapper::Dump(conf::jsonwrapper::JSON(perms)) + "}");
  struct Case {
    std::string name;
    Request req;
    std::string want_user;
    std::string want_err;
  };
  // ES256 is an allowed algorithm but refused here because k1 selects an Ed25519 key, while none
  // and HS256 are refused by name. An unknown kid doesn't fall back to the one key in the set, yet
  // a header without kid is accepted with it. The hls row with jwt in the query counts as having
  // no token, as this manager doesn't read it there.
  const std::vector<Case> cases = {
      {"permissions as a list", Req("publish", "cam1", {"", "", list_token}, "webrtc"), "alice", ""},
      {"permissions as JSON text", Req("publish", "cam1", {"", "", text_token}, "webrtc"), "bob", ""},
      {"token as RTSP password", Req("read", "x", {"user", list_token, ""}), "alice", ""},
      {"token in the RTMP query", Req("read", "x", {}, "rtmp", "jwt=" + list_token), "alice", ""},
      {"no permission", Req("publish", "cam2", {"", "", list_token}), "",
       "user doesn't have permission to perform action"},
      {"excluded", Req("read", "open", {}, "hls"), "", ""},
      {"no token", Req("read", "x", {}, "hls", "jwt=" + list_token), "", "JWT not provided"},
      {"claim missing", Req("read", "x", {"", "", signer.Token(R"({"other":[]})")}), "",
       "claim 'perms' not found inside JWT"},
      {"unknown key in a permission", Req("read", "x", {"", "", signer.Token(R"({"perms":[{"action":"read","x":1}]})")}),
       "", "json: cannot unmarshal array into value of type string"},
      {"unknown key in a permission given as text",
       Req("read", "x", {"", "", signer.Token(R"({"perms":"[{\"action\":\"read\",\"x\":1}]"})")}), "",
       R"(json: unknown field "[0].x")"},
      {"expired", Req("read", "x", {"", "", signer.Token(R"({"exp":1000,"perms":[]})")}), "",
       "token has invalid claims: token is expired"},
      {"not valid yet", Req("read", "x", {"", "", signer.Token(R"({"nbf":4102444800,"perms":[]})")}), "",
       "token has invalid claims: token is not valid yet"},
      {"wrong signature", Req("read", "x", {"", "", Signer().Token(R"({"perms":[]})")}), "",
       "token signature is invalid"},
      {"none", Req("read", "x", {"", "", Base64URL(R"({"alg":"none"})") + "." + Base64URL(R"({"perms":[]})") + "."}),
       "", "token is unverifiable: signing method none is not allowed"},
      {"HS256", Req("read", "x", {"", "", signer.Token(R"({"perms":[]})", R"({"alg":"HS256","kid":"k1"})")}), "",
       "token is unverifiable: signing method HS256 is not allowed"},
      {"algorithm that does not fit the key",
       Req("read", "x", {"", "", signer.Token(R"({"perms":[]})", R"({"alg":"ES256","kid":"k1"})")}), "",
       R"(token is unverifiable: signing method ES256 does not fit the OKP Ed25519 key "k1")"},
      {"unknown key id", Req("read", "x", {"", "", signer.Token(R"({"perms":[]})", R"({"alg":"EdDSA","kid":"k2"})")}),
       "", R"(token is unverifiable: key "k2" is not in the key set)"},
      {"no key id", Req("read", "x", {"", "", signer.Token(R"({"sub":"c","perms":[{"action":"read"}]})", R"({"alg":"EdDSA"})")}),
       "c", ""},
      {"malformed", Req("read", "x", {"", "", "a.b"}), "",
       "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    const auto res = RunTask(rt, m.Authenticate(c.req));
    if (c.want_err.empty()) {
      ASSERT_TRUE(res) << c.name << ": " << res.error().String();
      EXPECT_EQ(*res, c.want_user) << c.name;
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error().Wrapped.Message(), c.want_err) << c.name;
    }
  }
  // Every check of the table within the hour used one fetch.
  EXPECT_EQ(server.Requests(), 1);

  const auto ok = Req("read", "x", {"", "", list_token}, "hls");
  // Refreshing drops the stored set without fetching. The first check after it fetches and the
  // second uses that result, so both together add one request.
  m.RefreshJWTJWKS();
  EXPECT_TRUE(RunTask(rt, m.Authenticate(ok)));
  EXPECT_TRUE(RunTask(rt, m.Authenticate(ok)));
  EXPECT_EQ(server.Requests(), 2);

  // One second short of its lifetime the set still serves; at exactly KeySetLifetime it has
  // expired, and the next check raises the count from 2 to 3.
  clock.Advance(KeySetLifetime - 1s);
  EXPECT_TRUE(RunTask(rt, m.Authenticate(ok)));
  EXPECT_EQ(server.Requests(), 2);
  clock.Advance(1s);
  EXPECT_TRUE(RunTask(rt, m.Authenticate(ok)));
  EXPECT_EQ(server.Requests(), 3);

  // A failed fetch stores nothing: the earlier set is not used, and the next
  // check tries again.
  m.RefreshJWTJWKS();
  server.Answer(500, "");
  auto res = RunTask(rt, m.Authenticate(ok));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Wrapped.Message(), "JWKS server replied with code 500");
  // A body of MaxAnswerSize blanks is already refused for its size. The two failing checks made
  // requests 4 and 5, since a failure is not remembered.
  server.Answer(200, std::string(MaxAnswerSize, ' '));
  res = RunTask(rt, m.Authenticate(ok));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Wrapped.Message(), "size exceeds maximum allowed");
  EXPECT_EQ(server.Requests(), 5);
  server.Answer(200, signer.JWKS());
  EXPECT_TRUE(RunTask(rt, m.Authenticate(ok)));
  EXPECT_EQ(server.Requests(), 6);
}

// A missing iss is refused like a wrong one, and aud may be one text or a list holding the wanted
// one. The refused rows carry an empty permission list, so their texts also show that issuer and
// audience are tested before permissions.
TEST(Manager, JWTIssuerAndAudience) {
  common::Runtime rt(1);
  KeySetServer server;
  Signer signer;
  server.Answer(200, signer.JWKS());
  Manager m;
  m.Method = "jwt";
  m.JWTJWKS = server.URL();
  m.JWTClaimKey = "p";
  m.JWTIssuer = "me";
  m.JWTAudience = "velm";
  m.ReadTimeout = 5s;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"iss":"me","aud":"velm","p":[{"action":"api"}]})", ""},
      {R"({"iss":"me","aud":["x","velm"],"p":[{"action":"api"}]})", ""},
      {R"({"iss":"other","aud":"velm","p":[]})", "token has invalid claims: token has invalid issuer"},
      {R"({"aud":"velm","p":[]})", "token has invalid claims: token has invalid issuer"},
      {R"({"iss":"me","aud":["x"],"p":[]})", "token has invalid claims: token has invalid audience"},
      {R"({"iss":"me","aud":5,"p":[]})", "token has invalid claims: aud is not a text or a list of texts"},
  };
  for (const auto& [claims, want] : cases) {
    const auto res = RunTask(rt, m.Authenticate(Req("api", "", {"", "", signer.Token(claims)}, "")));
    EXPECT_EQ(res ? std::string() : std::string(res.error().Wrapped.Message()), want) << claims;
  }
}

// The missing token is noticed before a key set is needed, so no server runs here and JWTJWKS
// stays unset.
TEST(Manager, AskCredentialsForTokenMethods) {
  common::Runtime rt(1);
  Manager m;
  m.Method = "jwt";
  m.JWTClaimKey = "p";
  auto req = Req("read", "x", {}, "hls");
  req.EnableAskCredentials = true;
  auto res = RunTask(rt, m.Authenticate(req));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().AskCredentials);
  EXPECT_EQ(res.error().String(), "failed to authenticate: JWT not provided");
}

// Accepts every level and keeps the lines for comparison. The lock covers writes from a runtime
// thread; the test reads lines without it, after RunTask has returned.
class Captured : public logger::Writer {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level level, std::string_view text) override {
    std::lock_guard lock(mutex_);
    lines.emplace_back(level, std::string(text));
  }
  std::mutex mutex_;
  std::vector<std::pair<logger::Level, std::string>> lines;
};

// The text holds %d and %s to prove that it is logged as data, not used as a format. The delay is
// passed in as 1 ms to keep the test short.
TEST(LogAndDelayError, LogsLiterally) {
  common::Runtime rt(1);
  Captured log;
  RunTask(rt, LogAndDelayError(log, Error{common::Error("bad %d %s"), false}, 1ms));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, logger::Level::Warn);
  EXPECT_EQ(log.lines[0].second, "failed to authenticate: bad %d %s");
  // The delay may differ from call to call, so 100 results are held against the range, which
  // includes 0 and excludes 4 s.
  for (int i = 0; i < 100; ++i) {
    const auto d = ErrorDelay();
    EXPECT_GE(d, 0ns);
    EXPECT_LT(d, 4s);
  }
}

// The 16-byte address with ff ff before its last four bytes is IPv4-mapped and prints as IPv4; no
// bytes at all give a fixed text instead of an error.
TEST(Request, IPString) {
  EXPECT_EQ(IPString(common::Bytes{192, 168, 1, 2}), "192.168.1.2");
  EXPECT_EQ(IPString(common::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(IPString(common::Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1");
  EXPECT_EQ(IPString(common::Bytes{}), "<nil>");
}

}  // namespace
}  // namespace velm::auth
