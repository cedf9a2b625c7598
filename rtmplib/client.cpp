/*
 * Opens an RTMP connection as a client and brings it to the point where media can be published or
 * played. `Initialize` repeats `attempt`, which dials, starts TLS if needed and runs `exchange`
 * for the handshake and the commands. Each authentication step uses a new connection, so its state
 * is kept in members between attempts. The streams are layered: `mrw_` works on `counted_`, which
 * works on `nconn_`. Once `Initialize` has succeeded, reads and writes go straight to `mrw_`.
 */
#include "rtmplib/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "rtmplib/conn_settings.hpp"
#include "rtmplib/handshake/handshake_driver.hpp"
#include "rtmplib/netconn/tls_stream.hpp"
#include "rtmplib/server_conn.hpp"

namespace marvoth {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace message;

constexpr const char* flashVer = "LNX 9,0,124,2";

// Raised when the server asks for the next authentication attempt; never
// returned by Initialize.
const common::ErrorKind errAuthAgain{"authentication needed again"};

std::string BadResult(const CommandAMF0& c) {
  return common::Sprintf("bad result: &{%d %d %s %d %s}", c.ChunkStreamID, c.MessageStreamID, c.Name, c.CommandID,
                         c.Arguments.String());
}

// The second argument of an answer, whether sent as an object or as an ECMA array; nullptr when it
// is absent or of another kind. The pointer refers into `c`, which must outlive it.
const amf0::Entries* Info(const CommandAMF0& c) {
  if (c.Arguments.size() < 2) return nullptr;
  if (const auto* o = std::get_if<amf0::Object>(&c.Arguments[1])) return o;
  if (const auto* a = std::get_if<amf0::ECMAArray>(&c.Arguments[1])) return a;
  return nullptr;
}

// The default dialer. The network name is ignored, and the address is taken by value so that it
// lives in the coroutine's frame across the awaits.
common::Task<common::Result<std::unique_ptr<netconn::Stream>>> DialTCP(std::string, std::string address) {
  auto socket = co_await netconn::DialSocket(co_await asio::this_coro::executor, std::move(address));
  if (!socket) co_return common::Fail(socket.error());
  co_return std::make_unique<netconn::TCPStream>(std::move(*socket));
}

}  // namespace

void Client::Close() {
  if (nconn_) nconn_->Close();
}

common::Task<common::Status> Client::Initialize(common::Signal& ctx) {
  if (!DialContext) DialContext = DialTCP;
  if (URL.Scheme != "rtmp" && URL.Scheme != "rtmps") {
    co_return common::Fail(common::Sprintf("unsupported scheme: %s", URL.Scheme));
  }
  // `exchange` asks for another attempt only in states 0 (no credentials sent) and 1 (user name
  // sent). In state 2 (response sent) it gives a final result, so the loop ends.
  while (true) {
    auto ok = co_await attempt(ctx);
    if (!ok && ok.error().Is(errAuthAgain)) {
      ++authState_;
      continue;
    }
    co_return ok;
  }
}

common::Task<common::Status> Client::attempt(common::Signal& ctx) {
  // Previous attempt's connection, if any, is gone.
  mrw_.reset();
  // Users go before what they refer to: `mrw_`, then `counted_`, then `nconn_`.
  counted_.reset();
  nconn_.reset();
  // The totals cover one connection, so those of a refused attempt are dropped.
  bc_.Reader.SetCount(0);
  bc_.Writer.SetCount(0);

  std::string address = URL.Host;
  std::string host = URL.Hostname();
  // Without a port the scheme's default is added. An IPv6 host needs its brackets back first:
  // "::1" becomes "[::1]:1935" for rtmp.
  if (URL.Port().empty()) {
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    address = host + (URL.Scheme == "rtmps" ? ":443" : ":1935");
  }
  const std::string serverName = URL.Hostname();

  // The dial ends with the context as well (the closer below starts once
  // there is a stream to close).
  common::Result<std::unique_ptr<netconn::Stream>> dialled = common::Fail("not dialled");
  {
    // A stream from `DialTLSContext` is used as it is; without that dialer an rtmps connection is
    // dialled plainly and wrapped in TLS below.
    auto dial = (URL.Scheme == "rtmps" && DialTLSContext) ? DialTLSContext : DialContext;
    // Whichever ends first wins and the other is cancelled; index 1 means that the context ended
    // before the dial.
    auto which = co_await (dial("tcp", address) || ctx.Wait());
    if (which.index() == 1) co_return common::Fail(common::Error("terminated"));
    dialled = std::move(std::get<0>(which));
  }
  if (!dialled) co_return common::Fail(dialled.error());
  if (URL.Scheme == "rtmps" && !DialTLSContext) {
    // The TLS stream takes over the raw socket, which only a `TCPStream` can give up here.
    auto* tcp = dynamic_cast<netconn::TCPStream*>(dialled->get());
    if (tcp == nullptr) co_return common::Fail("rtmps over a custom dialer needs DialTLSContext");
    nconn_ = std::make_unique<netconn::TLSStream>(std::move(tcp->Socket()), TLSConfig, serverName);
  } else {
    nconn_ = std::move(*dialled);
  }

  // The closer: the end of the context closes the socket, which ends the
  // pending read or write of the exchange.
  auto attemptDone = std::make_shared<common::Signal>();
  auto closerDone = std::make_shared<common::Signal>();
  netconn::Stream* stream = nconn_.get();
  auto closer = [&ctx, attemptDone, closerDone, stream]() -> common::Task<void> {
    co_await (ctx.Wait() || attemptDone->Wait());
    // The closer also wakes when the attempt is over; then the stream must stay open, as a
    // successful attempt keeps using it.
    if (!attemptDone->IsSet()) stream->Close();
  };
  auto closerEnded = [closerDone](std::exception_ptr) { closerDone->Set(); };
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, std::move(closer), std::move(closerEnded));

  common::Status result = common::Ok();
  if (!ctx.IsSet()) result = co_await nconn_->Start();
  if (result) result = co_await exchange();
  attemptDone->Set();
  // The closer holds a raw pointer to the stream and a reference to `ctx`. Waiting for its end
  // keeps both valid until it is done, in particular before `nconn_` is destroyed below.
  co_await closerDone->Wait();
  if (!result) {
    mrw_.reset();
    counted_.reset();
    nconn_.reset();  // closes the socket
  }
  co_return result;
}

// Reads until a command answers request `id`, dropping every other message on the way. A command
// with id 0 counts as well, but only under one of the two given names. With the matching id any
// name is returned, so callers must check the name themselves.
common::Task<common::Result<CommandAMF0>> Client::waitAnswer(int64_t id, const char* zeroName, const char* zeroName2) {
  while (true) {
    auto m = co_await mrw_->Read();
    if (!m) co_return common::Fail(m.error());
    auto* c = std::get_if<CommandAMF0>(&*m);
    if (c == nullptr) continue;
    if (c->CommandID == id || (c->CommandID == 0 && (c->Name == zeroName || c->Name == zeroName2))) {
      co_return std::move(*c);
    }
  }
}

common::Task<common::Status> Client::exchange() {
  // The counting layer goes in before the handshake so that the handshake bytes are counted too.
  counted_ = std::make_unique<bytecounter::Stream>(*nconn_, bc_);
  auto keys = co_await handshake::DoClient(*counted_, false, false);
  if (!keys) co_return common::Fail(keys.error());
  mrw_ = std::make_unique<message::ReadWriter>(*counted_, bc_, false);

  const std::vector<Message> setup = {SetWindowAckSize{windowAndBandwidth},
                                      SetPeerBandwidth{windowAndBandwidth, 2}, SetChunkSize{chunkSize}};
  for (const auto& m : setup) {
    if (auto ok = co_await mrw_->Write(m); !ok) co_return ok;
  }

  common::URL tc = URL;
  tc.User.reset();
  tc.Fragment.clear();
  tc.RawFragment.clear();
  std::string tcUrl = tc.String();
  std::string app = tc.RequestURI();
  if (!app.empty() && app[0] == '/') app.erase(0, 1);
  const std::string streamKey = URL.Fragment;
  const std::string user = URL.User ? URL.User->Username : "";
  const std::string pass = URL.User ? URL.User->Password : "";

  std::string suffix;
  // State 1 sends only the user name, to obtain the server's salt and challenge; state 2 answers
  // them.
  if (authState_ == 1) {
    suffix = "?authmod=adobe&user=" + user;
  } else if (authState_ == 2) {
    // The client's challenge is a new UUID without its dashes, 32 hex digits. The salt and the
    // server's challenge were saved by the previous attempt.
    auto uuid = common::UUID::New().String();
    std::string clientChallenge;
    for (char c : uuid) {
      if (c != '-') clientChallenge += c;
    }
    suffix = "?authmod=adobe&user=" + user + "&challenge=" + clientChallenge +
             "&response=" + authResponse(user, pass, authSalt_, "", authChallenge_, clientChallenge);
  }
  // Both the application name and the URL carry the authentication query.
  app += suffix;
  tcUrl += suffix;

  amf0::Object obj{{"app", app}, {"flashVer", flashVer}, {"tcUrl", tcUrl}, {"objectEncoding", 0.0}};
  if (!Publish) {
    obj.push_back({"fpad", false});
    obj.push_back({"capabilities", 15.0});
    obj.push_back({"audioCodecs", 1413.0});
    obj.push_back({"videoCodecs", 128.0});
    obj.push_back({"videoFunction", 0.0});
    obj.push_back({"fourCcList", amf0::StrictArray{"av01", "vp09", "hvc1", "avc1", "Opus", "fLaC", "ac-3", "mp4a",
                                                   ".mp3"}});
  }
  // Each request gets its own command id, connect being 1; `waitAnswer` uses it to match the
  // answer.
  const Message connect = CommandAMF0{3, 0, "connect", 1, amf0::Data{obj}};
  if (auto ok = co_await mrw_->Write(connect); !ok) co_return ok;

  auto ans = co_await waitAnswer(1, "_result", "_error");
  if (!ans) co_return common::Fail(ans.error());
  if (ans->Name == "_error") {
    const amf0::Entries* info = Info(*ans);
    const auto description = info ? info->GetString("description") : std::nullopt;
    if (!description) co_return common::Fail(BadResult(*ans));
    // First refusal: the server wants credentials, so the next attempt sends the user name. The
    // same answer in a later state is final.
    if (*description == "code=403 need auth; authmod=adobe") {
      if (!URL.User) co_return common::Fail("credentials are required");
      if (authState_ == 0) co_return common::Fail(errAuthAgain);
      co_return common::Fail("authentication error");
    }
    const std::string_view prefix = "authmod=adobe ?";
    if (description->substr(0, prefix.size()) == prefix) {
      // What follows the prefix is a query string: from "reason=needauth&salt=ab&challenge=cd" the
      // salt is "ab" and the challenge "cd". Both go into members because the answer is sent on
      // the next connection. If either is empty, the whole answer is reported as a bad result.
      auto q = queryDecode(description->substr(prefix.size()));
      authSalt_ = q["salt"];
      authChallenge_ = q["challenge"];
      if (q["reason"] == "needauth" && !authSalt_.empty() && !authChallenge_.empty()) {
        if (authState_ == 1) co_return common::Fail(errAuthAgain);
        co_return common::Fail("authentication error");
      }
    }
    co_return common::Fail(BadResult(*ans));
  }
  // An answer with id 1 can have any name, so the name is checked here.
  if (ans->Name != "_result") co_return common::Fail(BadResult(*ans));

  // The new stream must have id 1, because the publish and play commands below are always sent on
  // `messageStream1`.
  const auto checkStream = [](const CommandAMF0& c) {
    if (c.Name != "_result" || c.Arguments.size() < 2) return false;
    const auto* n = std::get_if<double>(&c.Arguments[1]);
    return n != nullptr && *n == 1.0;
  };
  const auto checkStatus = [](const CommandAMF0& c) {
    if (c.Name != "onStatus") return false;
    const amf0::Entries* info = Info(c);
    // A missing level compares unequal as well, so only an explicit "status" passes.
    return info != nullptr && info->GetString("level") == "status";
  };

  int64_t statusID = 0;
  if (Publish) {
    // The answers to commands 2 and 3 are not awaited; `waitAnswer(4, ...)` skips those that carry
    // their own ids.
    const std::vector<Message> cmds = {
        CommandAMF0{3, 0, "releaseStream", 2, amf0::Data{amf0::Null{}, streamKey}},
        CommandAMF0{3, 0, "FCPublish", 3, amf0::Data{amf0::Null{}, streamKey}},
        CommandAMF0{3, 0, "createStream", 4, amf0::Data{amf0::Null{}}},
    };
    for (const auto& m : cmds) {
      if (auto ok = co_await mrw_->Write(m); !ok) co_return ok;
    }
    auto cs = co_await waitAnswer(4, "_result", "_error");
    if (!cs) co_return common::Fail(cs.error());
    if (!checkStream(*cs)) co_return common::Fail(BadResult(*cs));
    const Message publish =
        CommandAMF0{4, messageStream1, "publish", 5, amf0::Data{amf0::Null{}, streamKey, "live"}};
    if (auto ok = co_await mrw_->Write(publish); !ok) co_return ok;
    statusID = 5;
  } else {
    const Message create = CommandAMF0{3, 0, "createStream", 2, amf0::Data{amf0::Null{}}};
    if (auto ok = co_await mrw_->Write(create); !ok) co_return ok;
    // The stream must exist before play is sent on it, so this answer is awaited first.
    auto cs = co_await waitAnswer(2, "_result", "_error");
    if (!cs) co_return common::Fail(cs.error());
    if (!checkStream(*cs)) co_return common::Fail(BadResult(*cs));
    const std::vector<Message> cmds = {
        UserControlSetBufferLength{0, 100},
        CommandAMF0{4, messageStream1, "play", 3, amf0::Data{amf0::Null{}, streamKey}},
    };
    for (const auto& m : cmds) {
      if (auto ok = co_await mrw_->Write(m); !ok) co_return ok;
    }
    statusID = 3;
  }
  // Publish and play are confirmed by an `onStatus`, which may carry the command's id or 0.
  // Messages read before it are dropped.
  auto st = co_await waitAnswer(statusID, "onStatus", "onStatus");
  if (!st) co_return common::Fail(st.error());
  if (!checkStatus(*st)) co_return common::Fail(BadResult(*st));
  co_return common::Ok();
}

// The read-writer's own tasks: no frame of their own (a reading player
// waits in its Read for the whole connection).
common::Task<common::Result<Message>> Client::Read() { return mrw_->Read(); }

// This and the calls below use `mrw_` unchecked, so they need a successful `Initialize` first; a
// failed attempt leaves it null.
common::Task<common::Status> Client::Write(Message m) { return mrw_->Write(std::move(m)); }

common::Status Client::Queue(Message m) { return mrw_->Queue(m); }

common::Status Client::Queue(std::shared_ptr<const rawmessage::Prepared> p) { return mrw_->Queue(std::move(p)); }

// The read-writer's task itself (no frame of its own per flush).
common::Task<common::Status> Client::Flush() { return mrw_->Flush(); }

common::Result<bool> Client::TryFlush() { return mrw_->TryFlush(); }

}  // namespace marvoth
