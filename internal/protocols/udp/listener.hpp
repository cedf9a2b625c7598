// A UDP port read as one connection: the datagrams that senders push to a
// unicast address or to an IPv4 multicast group, handed out one per read.
//
//   udp::Listener l;
//   auto p = udp::URLToParams(*common::ParseURL("udp://238.0.0.1:1234?source=10.0.0.5&interface=eth1"));
//   l.Address = p.Address; l.Source = p.Source; l.IntfName = p.IntfName;
//   if (auto st = l.Initialize(); !st) ...
//   l.SetReadDeadline(now + 10s);
//   auto n = l.Read(buf);              // one datagram, never an empty one
//   ... l.Close();                     // from any thread: a pending Read fails
//
// Reading blocks, so the reading is done on a thread of its own (an MPEG-TS
// reader reads through the `common::Reader` interface); `Close` may come
// from any other thread. One reader at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "common/url.hpp"
#include "rtsplib/multicast/conn.hpp"

namespace velm::protocols::udp {

// A read whose deadline passed.
inline constexpr common::ErrorKind ErrDeadlineExceeded{"i/o timeout"};
// A read on a listener that was closed (before or during the read).
inline constexpr common::ErrorKind ErrClosed{"use of closed network connection"};

// The listener's settings taken from a source URL.
struct Params {
  std::string Address;   // "host:port"
  std::string Source;    // the only sender's IP, or empty
  std::string IntfName;  // the interface of a multicast group, or empty
};

// Address: the URL's host with its port; Source and IntfName: the first
// values of the query keys "source" and "interface" (empty when absent or
// when the query cannot be read).
[[nodiscard]] Params URLToParams(const common::URL& u);

class CapturedConn;

class Listener final : public common::Reader {
 public:
  // Set before Initialize.
  std::string Address;
  std::string Source;
  std::string IntfName;
  int UDPReadBufferSize = 0;  // 0 keeps the system's default
  // Opens a packet socket; the plain one of the multicast module when
  // absent. Callers put wrappers (captures) in between.
  rivelka::multicast::ListenPacketFunc ListenPacket;
  // With a prefix, the socket opened through ListenPacket is captured
  // (capture.hpp): every datagram that it receives, also one that Read
  // drops (another sender than Source), goes to a pcapng file whose name
  // begins with the prefix.
  std::string CapturePrefix;

  Listener();
  ~Listener() override;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens the socket: for an IPv4 multicast address, bound to the group and
  // a member of it on IntfName's interface (or the interface through which
  // the group is reached); otherwise bound to Address ("0.0.0.0" meaning
  // IPv4 only). Fails with "invalid source IP", the resolver's error,
  // "could not find any interface for using multicast address %s", the
  // interface, socket, group or buffer-size error; nothing stays open then.
  [[nodiscard]] common::Status Initialize();

  // One datagram, from Source when it is set, never an empty one. A
  // datagram longer than `buf` is not cut: the following reads hand out the
  // rest of it before the next datagram. Fails with ErrDeadlineExceeded,
  // ErrClosed or the socket's error.
  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override;

  // The deadline of later and pending reads; nullopt for none.
  void SetReadDeadline(std::optional<common::SteadyTime> at);

  // Closes the socket; a pending Read fails with ErrClosed. Idempotent, any
  // thread.
  common::Status Close();

 private:
  // Waits until the socket is readable; false with the error otherwise.
  [[nodiscard]] common::Status WaitReadable();
  // Hands out what is left of the last datagram.
  size_t TakePending(std::span<uint8_t> buf);

  static constexpr size_t kMaxDatagram = 65536;

  std::unique_ptr<struct ListenerContext> ctx_;  // the executor of the socket, never run
  std::unique_ptr<rivelka::multicast::Conn> conn_;
  CapturedConn* captured_ = nullptr;  // within conn_, with CapturePrefix
  common::Bytes source_ip_;  // 4 or 16 bytes when Source is set
  int wake_ = -1;            // an eventfd that Close signals
  common::Bytes pending_;    // the last datagram, when read through our buffer
  size_t pending_pos_ = 0;   // what of it was handed out

  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  bool reading_ = false;
  std::optional<common::SteadyTime> deadline_;
};

namespace detail {

// The interface that holds the local address the system would use to reach
// `group` ("ip:port"). Fails with "could not find any interface for using
// multicast address %s" when none does.
[[nodiscard]] common::Result<rivelka::multicast::Interface> DefaultInterfaceForMulticast(std::string_view group);

}  // namespace detail

}  // namespace velm::protocols::udp
