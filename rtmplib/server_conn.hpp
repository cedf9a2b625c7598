// The server side of one accepted RTMP connection, from the first handshake
// byte until the peer has said whether it publishes or plays, and under
// which URL; afterwards a plain message connection.
//
//   ServerConn c(stream);                       // the accepted socket's stream
//   co_await c.Initialize();                    // handshake, "connect"
//   co_await c.AcceptConn();                    // answers, until publish/play
//   c.URL, c.Publish, c.FlashVer
//   co_await c.AcceptAction();                  // or RejectAction()
//   co_await c.Read(); co_await c.Write(m);
//
// The owner keeps the stream (and its deadlines: a socket deadline bounds
// every read and write of the connection) and closes it; the connection owns
// no task. After Initialize one task reads while others write.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "rtmplib/bytecounter/stream.hpp"
#include "rtmplib/conn.hpp"
#include "rtmplib/message/read_writer.hpp"
#include "rtmplib/rc4.hpp"

namespace marvoth {

// The Adobe response: base64(md5(base64(md5(user + salt + password)) +
// (opaque, or else challenge) + clientChallenge)), standard base64 with
// padding.
std::string authResponse(std::string_view user, std::string_view password, std::string_view salt,
                         std::string_view opaque, std::string_view challenge, std::string_view clientChallenge);

// The server challenges of the Adobe authentication exchange. Each attempt
// that asks for credentials gets its own salt and challenge; they are kept
// per user for a short time, at most a few at once, and each response is
// accepted once: a response seen on the wire cannot log in again.
class AdobeChallenges {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto expiry = std::chrono::seconds(60);
  static constexpr size_t maxPerUser = 8;
  static constexpr size_t maxTotal = 4096;

  // `now` is replaced by tests.
  explicit AdobeChallenges(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  struct Issued {
    std::string Salt;       // 8 lowercase letters
    std::string Challenge;  // 13 lowercase letters
  };

  // Draws a salt and a challenge for a user.
  Issued Issue(const std::string& user);

  // True when the response matches one of the user's live challenges, which
  // is then used up.
  bool Consume(const std::string& user, const std::string& password, const std::string& clientChallenge,
               const std::string& response);

  // The store shared by the process's connections.
  static AdobeChallenges& Default();

 private:
  struct Entry {
    Issued issued;
    Clock::time_point at;
  };
  void Expire(Clock::time_point now);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>> byUser_;
  size_t total_ = 0;
};

// Query text of the system's simple form: pairs split at "&" and at the first
// "="; no percent-decoding; a later key replaces an earlier one.
std::map<std::string, std::string> queryDecode(std::string_view q);
std::string queryEncode(const std::map<std::string, std::string>& q);

class ServerConn : public Conn {
 public:
  // `rw` is the accepted socket's stream; it outlives the connection.
  explicit ServerConn(netconn::Stream& rw) : RW(rw) {}

  netconn::Stream& RW;
  // Set by Initialize.
  amf0::StrictArray FourCcList;
  std::string FlashVer;
  // Set by AcceptConn.
  common::URL URL;
  bool Publish = false;
  // The Adobe challenges; the process's store unless replaced.
  AdobeChallenges* Challenges = &AdobeChallenges::Default();

  // Handshake (encrypted when the client chose version 6), message layer,
  // and the "connect" command, checked; sends nothing after the handshake.
  // Errors: the handshake's and the stream's, "unexpected command: %+v",
  // "invalid connect command: %+v".
  common::Task<common::Status> Initialize();

  // Answers "connect", then the commands until "publish" or "play"; fills URL
  // and Publish. Errors: write and read errors, "invalid publish command
  // arguments", "invalid play command arguments", the URL parser's.
  common::Task<common::Status> AcceptConn();
  common::Task<common::Status> Accept() { return AcceptConn(); }

  // The Adobe authentication check on the "tcUrl"; between Initialize and
  // AcceptConn. Errors: "need auth", "user not provided", "authentication
  // failed", "need auth 2" (the refusal was sent before, but for "user not
  // provided"), or the write's error.
  common::Task<common::Status> CheckCredentials(std::string expectedUser, std::string expectedPass);
  common::Task<common::Status> AcceptConnIfCredentialsMatch(std::string expectedUser, std::string expectedPass);
  common::Task<common::Status> AcceptIfCredentialsMatch(std::string expectedUser, std::string expectedPass) {
    return AcceptConnIfCredentialsMatch(std::move(expectedUser), std::move(expectedPass));
  }

  // The acceptance or refusal of the publish or play.
  common::Task<common::Status> AcceptAction();
  common::Task<common::Status> RejectAction();
  [[nodiscard]] bool ActionAccepted() const { return actionAccepted_; }
  // The "tcUrl" of "connect" (cleaned of the authentication keys by
  // AcceptConn).
  [[nodiscard]] const std::string& TCURL() const { return tcURL_; }
  [[nodiscard]] const std::string& App() const { return app_; }

  [[nodiscard]] uint64_t BytesReceived() const override { return counters_.Reader.Count(); }
  [[nodiscard]] uint64_t BytesSent() const override { return counters_.Writer.Count(); }
  common::Task<common::Result<message::Message>> Read() override;
  common::Task<common::Status> WaitReadable() override;
  // Waits on the socket itself, with no task (`ex` is the stream's
  // executor).
  void StartWaitReadable(const boost::asio::any_io_executor& ex, std::function<void(common::Status)> done) override;
  [[nodiscard]] bool Buffered() const override;
  common::Task<common::Status> Write(message::Message m) override;
  common::Status Queue(message::Message m) override;
  common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p) override;
  common::Task<common::Status> Flush() override;
  common::Result<bool> TryFlush() override;

 private:
  common::Task<common::Result<message::CommandAMF0>> readCommand();
  common::Task<common::Status> writeConnectError(std::string description);

  bytecounter::ReadWriter counters_;
  std::unique_ptr<bytecounter::Stream> counted_;
  std::unique_ptr<RC4ReadWriter> rc4_;
  std::unique_ptr<message::ReadWriter> mrw_;
  uint8_t connectChunkStreamID_ = 0;
  int64_t connectCommandID_ = 0;
  std::string app_;
  std::string tcURL_;
  // The transaction number of "publish" or "play" (the command itself is
  // not kept: a connection lives long after it).
  int64_t actionCommandID_ = 0;
  bool actionAccepted_ = false;
};

}  // namespace marvoth
