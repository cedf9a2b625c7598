// An SCTP association over DTLS (RFC 8261) carrying WebRTC data channels
// (RFC 8831, opened with DCEP, RFC 8832), on usrsctp: the one module of the
// code base that includes usrsctp.h.
//
// The association's packets go through the owner: every SCTP packet to send
// comes out of `OnPacket`, to be written as one DTLS record, and every
// record of application data that DTLS receives goes in through
// `ReceivePacket`. Both sides use port 5000 and connect at once (SCTP's
// simultaneous open), as WebRTC peers do.
//
//   sctp::Config cfg;
//   cfg.DTLSClient = dtls->Role() == dtls::Role::Client;  // even stream ids, else odd
//   cfg.Post = [strand](auto fn) { asio::post(strand, std::move(fn)); };
//   cfg.OnPacket = [&](common::Bytes p) { (void)dtls->Write(p); flush(); };
//   cfg.OnChannelOpen = ...; cfg.OnMessage = ...;
//   auto a = sctp::Association::New(std::move(cfg));   // on the strand, once DTLS is connected
//   auto id = (*a)->OpenChannel({.Label = "KLV", .Ordered = false});
//   (*a)->Send(*id, bytes, true);
//
// Threads. usrsctp is started once per process, without threads of its
// own (its receive threads would open raw SCTP sockets on the host when
// the program runs as root): a timer thread of this module runs its timers
// every 10 ms while any association exists. Whatever usrsctp hands over,
// from that thread or from inside a call of the owner, is posted to the
// owner's strand through `Post`, which must queue the function and never
// run it inline; the callbacks of the config run there, never after the
// association was destroyed. Every other call comes from the strand.
//
// A channel's stream id follows the DTLS role (RFC 8832 section 6): even
// for the DTLS client, odd for the server. The peer's channels are
// accepted. An unordered channel sends ordered until the peer's
// DATA_CHANNEL_ACK, so that no message overtakes the DATA_CHANNEL_OPEN.
// Buffers are bounded: a message larger than `MaxMessageSize` is refused
// when sent and ends the association when received; a full send buffer
// refuses a message ("sctp: send buffer full"). A malformed DCEP message
// ends the association (ABORT); usrsctp ends it on a malformed chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace webrtclib::sctp {

inline constexpr uint16_t DefaultPort = 5000;
// Streams each way: the most channels an association carries.
inline constexpr uint16_t MaxStreams = 1024;

// Payload protocol identifiers of data channels (RFC 8831 section 8).
enum class PPID : uint32_t {
  DCEP = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
};

struct ChannelOptions {
  std::string Label;
  std::string Protocol;
  bool Ordered = true;
  // Partial reliability: at most one of the two.
  std::optional<uint32_t> MaxRetransmits;
  std::optional<uint32_t> MaxPacketLifeTime;  // milliseconds
  uint16_t Priority = 256;
};

struct Channel {
  uint16_t ID = 0;  // the SCTP stream id
  ChannelOptions Options;
  bool OpenedByPeer = false;
};

struct Message {
  uint16_t Channel = 0;
  bool Binary = true;
  common::Bytes Data;
};

enum class State : uint8_t { Connecting, Connected, Closed };

struct Config {
  // The DTLS role of this side: even stream ids for the client, odd ones
  // for the server.
  bool DTLSClient = false;
  uint16_t LocalPort = DefaultPort;
  uint16_t RemotePort = DefaultPort;
  // The largest message sent or received (the a=max-message-size default
  // of RFC 8841).
  size_t MaxMessageSize = 262144;
  // Bytes queued for sending (unsent or unacknowledged) at most.
  size_t SendBuffer = 1 << 20;
  // The SCTP packet size: with DTLS's record overhead a packet stays within
  // a 1,200-byte datagram.
  uint32_t PathMTU = 1136;

  // Queues a function onto the owner's strand; required.
  std::function<void(std::function<void()>)> Post;
  // Called on the strand:
  std::function<void(common::Bytes)> OnPacket;  // an SCTP packet to send over DTLS; required
  std::function<void()> OnConnected;
  std::function<void(const Channel&)> OnChannelOpen;  // the peer opened a channel, or acknowledged ours
  std::function<void(Message)> OnMessage;
  std::function<void(uint16_t)> OnChannelClosed;
  // The association ended otherwise than by Close: the peer aborted or shut
  // down, or a protocol error.
  std::function<void(const common::Error&)> OnClosed;
};

class Association {
 public:
  // Creates the association and starts its handshake (the first packet
  // comes out of OnPacket). On the owner's strand. Fails with "sctp: no
  // Post or OnPacket" or usrsctp's error.
  [[nodiscard]] static common::Result<std::unique_ptr<Association>> New(Config cfg);
  // Aborts a running association; no callback runs afterwards.
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // One SCTP packet received over DTLS.
  void ReceivePacket(common::ByteView packet);

  // Opens a channel: its DATA_CHANNEL_OPEN goes out now, or once connected.
  // Returns its stream id. Fails with "sctp: association closed" or "sctp:
  // no free stream".
  [[nodiscard]] common::Result<uint16_t> OpenChannel(ChannelOptions options);
  // Sends one message on an open channel. Fails with "sctp: not connected",
  // "sctp: unknown channel %d", "sctp: message too long", "sctp: send
  // buffer full" or usrsctp's error.
  [[nodiscard]] common::Status Send(uint16_t channel, common::ByteView data, bool binary);
  // Closes a channel by resetting its outgoing stream (RFC 8831 section
  // 6.7); OnChannelClosed follows once the peer reset its side.
  void CloseChannel(uint16_t channel);
  // Ends the association at once (ABORT). Idempotent.
  void Close();

  [[nodiscard]] State GetState() const;

  // The association's state, which usrsctp's callbacks reach through a
  // registry (association.cpp).
  struct Core;

 private:
  explicit Association(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace webrtclib::sctp
