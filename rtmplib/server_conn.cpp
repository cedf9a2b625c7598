/*
 * Runs the server side of an RTMP connection from handshake to accepted publish or play action,
 * then forwards messages to the layer below. Initialize must come first: it builds the stream
 * layers and stores the ids and URL of the client's connect command. CheckCredentials, if used,
 * has to run before AcceptConn, which strips the authentication keys from that URL. AcceptConn
 * waits for publish or play and records its command id for the reply of AcceptAction or
 * RejectAction. Challenges live outside the connection, since a client answers one in the connect
 * command of a later connection.
 */
#include "rtmplib/server_conn.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "rtmplib/conn_settings.hpp"
#include "rtmplib/crypto/crypto.hpp"
#include "rtmplib/handshake/handshake_driver.hpp"

namespace marvoth {

namespace {

constexpr const char* serverVersion = "LNX 9,0,124,2";
constexpr uint8_t statusChunkStreamID = 5;

// Lowercase letters need no escaping, which matters because salt and challenge are sent inside a
// query text that is neither escaped nor unescaped here.
std::string RandomLetters(size_t n) {
  std::string s(n, 'a');
  for (auto& c : s) c = static_cast<char>('a' + common::RandomBelow(26));
  return s;
}

// Constant-time comparison of two texts of public length.
bool Equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff instead of ending the loop, so a mismatch in the first byte takes
  // as many steps as one in the last.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Lets a command argument be either of the two AMF0 key-value types. The result points into v, so
// it is valid only as long as v is; any other type gives null.
const amf0::Entries* AsEntries(const amf0::Value& v) {
  if (const auto* o = std::get_if<amf0::Object>(&v)) return o;
  if (const auto* a = std::get_if<amf0::ECMAArray>(&v)) return a;
  return nullptr;
}

}  // namespace

// Two rounds of MD5, each written as Base64: the first over user, salt and password, the second
// over that text, the opaque value (or the server's challenge if opaque is empty) and the client's
// challenge. The order of the parts is fixed by the scheme; both ends must use the same one.
std::string authResponse(std::string_view user, std::string_view password, std::string_view salt,
                         std::string_view opaque, std::string_view challenge, std::string_view clientChallenge) {
  const auto first = crypto::MD5({common::AsBytes(user), common::AsBytes(salt), common::AsBytes(password)});
  const std::string b1 = common::Base64Encode(first);
  const auto second = crypto::MD5(
      {common::AsBytes(b1), common::AsBytes(opaque.empty() ? challenge : opaque), common::AsBytes(clientChallenge)});
  return common::Base64Encode(second);
}

// --- challenges ---

AdobeChallenges& AdobeChallenges::Default() {
  // One store for the whole process, built on first use, so that a challenge issued on one
  // connection can be found from the next.
  static AdobeChallenges store;
  return store;
}

// The caller must hold mutex_. Users left without entries are removed as well, which keeps the
// rule that a listed user has at least one challenge; Issue relies on it when it looks at front().
void AdobeChallenges::Expire(Clock::time_point now) {
  for (auto it = byUser_.begin(); it != byUser_.end();) {
    auto& v = it->second;
    const auto before = v.size();
    v.erase(std::remove_if(v.begin(), v.end(), [&](const Entry& e) { return now - e.at >= expiry; }), v.end());
    // total_ has to equal the sum of all list lengths, as the overall limit is checked against it
    // alone.
    total_ -= before - v.size();
    it = v.empty() ? byUser_.erase(it) : std::next(it);
  }
}

AdobeChallenges::Issued AdobeChallenges::Issue(const std::string& user) {
  Issued is{RandomLetters(8), RandomLetters(13)};
  std::lock_guard lock(mutex_);
  const auto now = now_();
  Expire(now);
  // Checked after Expire, so a live challenge is dropped only when outdated ones did not make
  // enough room.
  if (total_ >= maxTotal) {
    // Drop the oldest challenge of all.
    auto oldest = byUser_.begin();
    for (auto it = byUser_.begin(); it != byUser_.end(); ++it) {
      // New entries go to the back of a user's list, so comparing the front ones is enough to find
      // the oldest overall.
      if (it->second.front().at < oldest->second.front().at) oldest = it;
    }
    oldest->second.erase(oldest->second.begin());
    --total_;
    if (oldest->second.empty()) byUser_.erase(oldest);
  }
  // Looked up only after the eviction above, which may have erased this same user's list; a
  // reference taken earlier could then dangle.
  auto& v = byUser_[user];
  if (v.size() >= maxPerUser) {
    // At the user's own limit the earliest challenge makes way for the new one, so total_ ends up
    // unchanged.
    v.erase(v.begin());
    --total_;
  }
  v.push_back(Entry{is, now});
  ++total_;
  return is;
}

bool AdobeChallenges::Consume(const std::string& user, const std::string& password, const std::string& clientChallenge,
                              const std::string& response) {
  // Search and removal happen under one lock, so two connections that present the same response
  // can't both succeed.
  std::lock_guard lock(mutex_);
  Expire(now_());
  auto it = byUser_.find(user);
  if (it == byUser_.end()) return false;
  auto& v = it->second;
  for (auto e = v.begin(); e != v.end(); ++e) {
    // Salt and server challenge come from the store, not from the request; the request supplies
    // only the client's challenge and the response. The empty opaque makes authResponse use the
    // stored challenge.
    if (Equal(authResponse(user, password, e->issued.Salt, "", e->issued.Challenge, clientChallenge), response)) {
      // Removing the entry makes the challenge single-use. It also invalidates e, and erasing the
      // user invalidates v, so the function has to return without touching either again.
      v.erase(e);
      --total_;
      if (v.empty()) byUser_.erase(it);
      return true;
    }
  }
  return false;
}

// --- query text ---

std::map<std::string, std::string> queryDecode(std::string_view q) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // With <= an empty last piece is visited too and then ignored. For "a=1&b=2", 7 characters long,
  // start goes 0, 4, 8 and the loop ends.
  while (start <= q.size()) {
    const size_t end = std::min(q.find('&', start), q.size());
    const std::string_view piece = q.substr(start, end - start);
    const size_t eq = piece.find('=');
    // Only the first '=' separates, so Base64 padding survives: "response=ab==" gives the value
    // "ab==". A repeated key keeps its last value, and a piece without '=' is dropped.
    if (eq != std::string_view::npos) out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

// Keys come out in the map's order, not in the order received: "b=2&a=1" decoded and encoded again
// is "a=1&b=2".
std::string queryEncode(const std::map<std::string, std::string>& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// --- the connection ---

common::Task<common::Result<message::CommandAMF0>> ServerConn::readCommand() {
  while (true) {
    auto m = co_await mrw_->Read();
    if (!m) co_return common::Fail(m.error());
    // Messages of other types are read and discarded until an AMF0 command arrives, so a caller
    // sees nothing of what came in between.
    if (auto* c = std::get_if<message::CommandAMF0>(&*m)) co_return std::move(*c);
  }
}

common::Task<common::Status> ServerConn::Initialize() {
  // The counter sits directly on the raw stream, so handshake bytes are counted too. The layers
  // are members because each one built later works on the one before it.
  counted_ = std::make_unique<bytecounter::Stream>(RW, counters_);
  auto keys = co_await handshake::DoServer(*counted_, false);
  if (!keys) co_return common::Fail(keys.error());
  netconn::Stream* rw = counted_.get();
  // Empty keys mean a plain handshake. Otherwise RC4 goes between the byte counter and the message
  // layer, with one cipher for each direction.
  if (!keys->In.empty()) {
    auto ciphers = newRC4Ciphers(keys->In, keys->Out);
    if (!ciphers) co_return common::Fail(ciphers.error());
    rc4_ = std::make_unique<RC4ReadWriter>(*counted_, std::move(ciphers->first), std::move(ciphers->second));
    rw = rc4_.get();
  }
  mrw_ = std::make_unique<message::ReadWriter>(*rw, counters_, false);

  auto cmd = co_await readCommand();
  if (!cmd) co_return common::Fail(cmd.error());
  if (cmd->Name != "connect") co_return common::Fail(common::Sprintf("unexpected command: %+v", *cmd));
  // Kept because the reply to connect, "_result" or "_error", is sent later by other methods and
  // has to name the same chunk stream and command.
  connectChunkStreamID_ = cmd->ChunkStreamID;
  connectCommandID_ = cmd->CommandID;

  const amf0::Entries* obj = AsEntries(cmd->Arguments[0]);
  const auto invalid = [&] { return common::Fail(common::Sprintf("invalid connect command: %+v", *cmd)); };
  if (obj == nullptr) co_return invalid();
  auto app = obj->GetString("app");
  if (!app) co_return invalid();
  auto tcUrl = obj->GetString("tcUrl");
  // Both spellings of the key are accepted; only if neither is present does the command count as
  // invalid.
  if (!tcUrl) tcUrl = obj->GetString("tcurl");
  if (!tcUrl) co_return invalid();
  // Copied into a member because the text belongs to cmd, which is gone when this coroutine ends.
  app_ = std::string(*app);
  // Single quotes around the URL are stripped, however many there are at either end; quotes inside
  // it stay.
  std::string_view t = *tcUrl;
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  tcURL_ = std::string(t);
  // An optional key: if it is absent or not a strict array, FourCcList keeps the value it had.
  if (const auto* v = obj->Get("fourCcList")) {
    if (const auto* list = std::get_if<amf0::StrictArray>(v)) FourCcList = *list;
  }
  FlashVer = std::string(obj->GetString("flashVer").value_or(""));
  co_return common::Ok();
}

// Completes the connect exchange, then serves commands until the client asks to publish or play.
// The replies are written in order and the first failed write ends the call.
common::Task<common::Status> ServerConn::AcceptConn() {
  const std::vector<message::Message> answer = {
      message::SetWindowAckSize{windowAndBandwidth},
      message::SetPeerBandwidth{windowAndBandwidth, 2},
      message::SetChunkSize{chunkSize},
      message::CommandAMF0{connectChunkStreamID_, 0, "_result", connectCommandID_,
                           amf0::Data{amf0::Object{{"fmsVer", serverVersion}, {"capabilities", 31.0}},
                                      amf0::Object{{"level", "status"},
                                                   {"code", "NetConnection.Connect.Success"},
                                                   {"description", "Connection succeeded."},
                                                   {"objectEncoding", 0.0}}}},
  };
  for (const auto& m : answer) {
    if (auto ok = co_await mrw_->Write(m); !ok) co_return ok;
  }

  // The authentication keys are not part of the URL of the action.
  if (const size_t at = tcURL_.find("?authmod=adobe"); at != std::string::npos) {
    // Cuts the URL at the '?' and puts back only foreign keys: "x?authmod=adobe&user=u&k=v"
    // becomes "x?k=v", and without other keys the '?' goes as well.
    auto q = queryDecode(std::string_view(tcURL_).substr(at + 1));
    for (const char* k : {"authmod", "user", "challenge", "response"}) q.erase(k);
    tcURL_.resize(at);
    if (!q.empty()) tcURL_ += "?" + queryEncode(q);
  }

  while (true) {
    auto cmd = co_await readCommand();
    if (!cmd) co_return common::Fail(cmd.error());
    if (cmd->Name == "createStream") {
      // The answer is always stream 1, the same stream that the play messages in AcceptAction
      // announce, so a repeated createStream gets the same id.
      const message::Message r = message::CommandAMF0{cmd->ChunkStreamID, 0, "_result", cmd->CommandID,
                                                      amf0::Data{amf0::Null{}, 1.0}};
      if (auto ok = co_await mrw_->Write(r); !ok) co_return ok;
      continue;
    }
    // Other commands are skipped without a reply, and the wait goes on.
    if (cmd->Name != "publish" && cmd->Name != "play") continue;
    const bool publish = cmd->Name == "publish";
    // The name is the second argument. The size check has to come first, since the list may be
    // shorter; a value that is not a string is treated like a missing one.
    const std::string* name = cmd->Arguments.size() >= 2 ? std::get_if<std::string>(&cmd->Arguments[1]) : nullptr;
    if (name == nullptr) {
      co_return common::Fail(publish ? "invalid publish command arguments" : "invalid play command arguments");
    }
    std::string text = tcURL_;
    // With the name "cam", "base/app" becomes "base/app/cam"; an empty name leaves the URL as it
    // is.
    if (!name->empty() && (*name)[0] != '?') text += "/" + *name;
    auto u = common::ParseURL(text);
    if (!u) co_return common::Fail(u.error());
    // Stored only after the URL has parsed, so a failed parse leaves URL, Publish and the command
    // id untouched.
    URL = std::move(*u);
    Publish = publish;
    actionCommandID_ = cmd->CommandID;
    co_return common::Ok();
  }
}

// Refuses the pending connect command. The description carries the authentication text that the
// client parses, and the caller still has to fail the connection itself.
common::Task<common::Status> ServerConn::writeConnectError(std::string description) {
  const message::Message m = message::CommandAMF0{
      connectChunkStreamID_, 0, "_error", connectCommandID_,
      amf0::Data{amf0::Null{}, amf0::Object{{"level", "error"},
                                            {"code", "NetConnection.Connect.Rejected"},
                                            {"description", std::move(description)}}}};
  co_return co_await mrw_->Write(m);
}

// Handles one step of a three-step exchange, told apart by what the stored URL contains: no
// authmod key, a user only, or a user with challenge and response. Only a matching response
// returns Ok; the first two steps also end in an error, because the client goes on with a new
// connection.
common::Task<common::Status> ServerConn::CheckCredentials(std::string expectedUser, std::string expectedPass) {
  const size_t at = tcURL_.find("?authmod=adobe");
  if (at == std::string::npos) {
    if (auto ok = co_await writeConnectError("code=403 need auth; authmod=adobe"); !ok) co_return ok;
    co_return common::Fail("need auth");
  }
  auto q = queryDecode(std::string_view(tcURL_).substr(at + 1));
  // A missing key yields an empty string here, which the checks below treat as not sent.
  const std::string user = q["user"];
  const std::string challenge = q["challenge"];
  const std::string response = q["response"];
  if (user.empty()) co_return common::Fail("user not provided");
  if (!challenge.empty() && !response.empty()) {
    // Only the expected user's challenges can match, and each one once.
    if (Equal(user, expectedUser) && Challenges->Consume(user, expectedPass, challenge, response)) {
      co_return common::Ok();
    }
    if (auto ok = co_await writeConnectError("authmod=adobe ?reason=authfailed"); !ok) co_return ok;
    co_return common::Fail("authentication failed");
  }
  // Issued for the user the client named; the comparison with expectedUser comes only with the
  // response.
  const auto issued = Challenges->Issue(user);
  if (auto ok = co_await writeConnectError(common::Sprintf("authmod=adobe ?reason=needauth&user=%s&salt=%s&challenge=%s",
                                                           user, issued.Salt, issued.Challenge));
      !ok) {
    co_return ok;
  }
  co_return common::Fail("need auth 2");
}

common::Task<common::Status> ServerConn::AcceptConnIfCredentialsMatch(std::string expectedUser,
                                                                      std::string expectedPass) {
  // The check needs the authentication keys still in the URL, so it can't be moved after
  // AcceptConn. On failure the connect command has no "_result" and no action is awaited.
  if (auto ok = co_await CheckCredentials(std::move(expectedUser), std::move(expectedPass)); !ok) co_return ok;
  co_return co_await AcceptConn();
}

common::Task<common::Status> ServerConn::AcceptAction() {
  actionAccepted_ = true;
  // Builds each reply on the stream given out by createStream, with the command id that AcceptConn
  // recorded.
  const auto status = [&](const char* code, const char* description) -> message::Message {
    return message::CommandAMF0{
        statusChunkStreamID, messageStream1, "onStatus", actionCommandID_,
        amf0::Data{amf0::Null{}, amf0::Object{{"level", "status"}, {"code", code}, {"description", description}}}};
  };
  std::vector<message::Message> msgs;
  if (Publish) {
    msgs.push_back(status("NetStream.Publish.Start", "publish start"));
  } else {
    // A player first gets the two stream events and then the status replies in this order; a
    // publisher gets a single status.
    msgs.push_back(message::UserControlStreamIsRecorded{1});
    msgs.push_back(message::UserControlStreamBegin{1});
    msgs.push_back(status("NetStream.Play.Reset", "play reset"));
    msgs.push_back(status("NetStream.Play.Start", "play start"));
    msgs.push_back(status("NetStream.Data.Start", "data start"));
    msgs.push_back(status("NetStream.Play.PublishNotify", "publish notify"));
  }
  for (const auto& m : msgs) {
    if (auto ok = co_await mrw_->Write(m); !ok) co_return ok;
  }
  co_return common::Ok();
}

// Answers the recorded action with an error status whose code depends on Publish. It leaves
// actionAccepted_ alone and does not close the connection.
common::Task<common::Status> ServerConn::RejectAction() {
  const message::Message m = message::CommandAMF0{
      statusChunkStreamID, messageStream1, "onStatus", actionCommandID_,
      amf0::Data{amf0::Null{},
                 amf0::Object{{"level", "error"},
                              {"code", Publish ? "NetStream.Publish.Unauthorized" : "NetStream.Play.Failed"},
                              {"description", "authentication failed"}}}};
  co_return co_await mrw_->Write(m);
}

// The read-writer's own tasks: no frame of their own (a reading player
// waits in its Read for the whole connection).
common::Task<common::Result<message::Message>> ServerConn::Read() { return mrw_->Read(); }

common::Task<common::Status> ServerConn::WaitReadable() { return mrw_->WaitReadable(); }

// The executor is ignored; the message layer takes only the callback.
void ServerConn::StartWaitReadable(const boost::asio::any_io_executor& /*ex*/,
                                   std::function<void(common::Status)> done) {
  mrw_->StartWaitReadable(std::move(done));
}

// Like the other forwarding methods, this uses mrw_, which exists only after Initialize has
// finished the handshake.
bool ServerConn::Buffered() const { return mrw_->Buffered(); }

common::Task<common::Status> ServerConn::Write(message::Message m) { return mrw_->Write(std::move(m)); }

common::Status ServerConn::Queue(message::Message m) { return mrw_->Queue(m); }

common::Status ServerConn::Queue(std::shared_ptr<const rawmessage::Prepared> p) { return mrw_->Queue(std::move(p)); }

// The read-writer's task itself (no frame of its own per flush).
common::Task<common::Status> ServerConn::Flush() { return mrw_->Flush(); }

common::Result<bool> ServerConn::TryFlush() { return mrw_->TryFlush(); }

}  // namespace marvoth
