// The inside of the library's RTSP client (client.hpp): the task that owns
// the connection and the session (`ClientCore`), the media it set up
// (`ClientMedia`, one `ClientFormat` per format), their UDP sockets
// (`ClientUDPListener`) and the event box through which the connection's
// reader, the write queue and the callers reach the task.
//
// Tasks and strands:
//   - the client's task, on the strand of its actor: requests, the
//     exchange, the timers (ClientEngine decides, one Timer waits);
//   - the connection's reader, on the connection's strand: responses and
//     requests go to the event box, interleaved frames straight to the
//     media's handlers;
//   - per UDP socket, a reading task on the media's strand, which also runs
//     the receiver-report timers of the media's formats;
//   - the write queue's task.
// The RTP receiver of a format is called from the reading tasks, the report
// timer and the statistics, under the format's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/asyncprocessor/processor.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/client_engine.hpp"
#include "rtsplib/conn/socket_conn.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/media_receive.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtpsender/sender.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {

class ClientCore;
class ClientMedia;

// The handler of one datagram or interleaved frame: the first `n` bytes of
// `buf`. True when it kept the bytes (moved the buffer out).
using ClientReadFunc = std::function<bool(common::Bytes& buf, size_t n)>;

// The plain dialer: the system's resolver (for names) and a TCP socket on
// `ex`; fails with "dial tcp <address>: <reason>".
[[nodiscard]] ClientDialFunc DefaultClientDial(boost::asio::any_io_executor ex);

// A bounded box of events for one receiving task, filled from any task.
// The receiver looks and takes without ever losing an event to a wait that
// was given up.
template <typename T>
class ClientInbox {
 public:
  explicit ClientInbox(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // Waits for room; false once the box is closed, or when *abort becomes
  // true (the sender then gives up; Kick tells the waiting sender).
  common::Task<bool> Send(T v, const std::atomic<bool>* abort) {
    while (true) {
      bool sent = false;
      bool give_up = false;
      waiters_.Update([&] {
        if (closed_ || (abort != nullptr && abort->load())) {
          give_up = true;
        } else if (items_.size() < capacity_) {
          items_.push_back(std::move(v));
          sent = true;
        }
      });
      if (sent) co_return true;
      if (give_up) co_return false;
      auto ready = [this, abort] { return closed_ || (abort != nullptr && abort->load()) || items_.size() < capacity_; };
      co_await waiters_.WaitUntil(std::move(ready));
    }
  }

  // Never waits and ignores the capacity: for events of which there is at
  // most one at a time. False once closed.
  bool Push(T v) {
    bool sent = false;
    waiters_.Update([&] {
      if (!closed_) {
        items_.push_back(std::move(v));
        sent = true;
      }
    });
    return sent;
  }

  std::optional<T> TryReceive() {
    std::optional<T> v;
    waiters_.Update([&] {
      if (!items_.empty()) {
        v.emplace(std::move(items_.front()));
        items_.pop_front();
      }
    });
    return v;
  }

  // Completes when an event is there (or the box is closed); takes nothing.
  common::Task<void> WaitReady() {
    co_await waiters_.WaitUntil([this] { return closed_ || !items_.empty(); });
  }

  // Lets waiting senders look at their abort flag again.
  void Kick() {
    waiters_.Update([] {});
  }

  // Senders fail from now on; what is in the box is dropped.
  void Close() {
    waiters_.Update([this] {
      closed_ = true;
      items_.clear();
    });
  }

 private:
  const size_t capacity_;
  std::deque<T> items_;  // guarded by the waiter list's lock
  bool closed_ = false;
  common::WaiterList waiters_;
};

// A request handed to the client's task, and its answer.
struct ClientCall {
  enum class Op { Options, Describe, Announce, Setup, Play, Record, Pause };
  Op Operation = Op::Options;
  base::URL URL;
  std::optional<base::URL> BaseURL;
  std::shared_ptr<description::Media> Media;
  int RTPPort = 0;
  int RTCPPort = 0;
  std::optional<headers::Range> Range;
  std::shared_ptr<description::Session> Desc;  // ANNOUNCE

  // Set by the task before Done.
  std::shared_ptr<description::Session> Session;
  std::optional<base::Response> Response;
  std::optional<common::Error> Error;
  common::Signal Done;
};

struct ClientEvResponse {
  uint64_t Gen = 0;  // of the reader
  base::Response Res;
};
struct ClientEvRequest {
  uint64_t Gen = 0;
  base::Request Req;
};
struct ClientEvReadError {
  uint64_t Gen = 0;
  common::Error Err;
};
struct ClientEvWriteError {
  uint64_t Gen = 0;  // of the write queue
  common::Error Err;
};
using ClientEvent =
    std::variant<std::shared_ptr<ClientCall>, ClientEvResponse, ClientEvRequest, ClientEvReadError, ClientEvWriteError>;

// One UDP socket of a media with its reading task.
class ClientUDPListener {
 public:
  // Filled by the client from the SETUP answer before Start.
  ClientReadFunc ReadFunc;
  // Only datagrams from this address are taken (IPv4 as mapped IPv6).
  std::optional<boost::asio::ip::address_v6> ReadIP;
  // Only datagrams from this port; 0 until known (with AnyPortEnable, the
  // first datagram's port).
  int ReadPort = 0;
  // Where Write sends.
  std::optional<multicast::UDPEndpoint> WriteAddr;
  // Whole seconds of the client's clock of the last datagram taken; 0: none.
  std::atomic<int64_t> LastPacketTime{0};

  ClientUDPListener(ClientCore* c, std::string address);
  ~ClientUDPListener();
  ClientUDPListener(const ClientUDPListener&) = delete;
  ClientUDPListener& operator=(const ClientUDPListener&) = delete;

  // Opens the socket (ListenPacket of the client) and sets its receive
  // buffer; the socket's error is returned, and nothing stays open.
  [[nodiscard]] common::Status Initialize();
  // Instead of Initialize: a socket on the group and port of the address
  // ("group:port"), joined on the interface.
  [[nodiscard]] common::Status InitializeMulticast(const multicast::Interface& intf);
  // Starts and stops the reading task; they may alternate. On the client's
  // task.
  void Start();
  common::Task<void> Stop();
  // Stops and closes the socket.
  common::Task<void> Close();
  // Sends one datagram to WriteAddr (from the write queue's task).
  [[nodiscard]] common::Status Write(common::ByteView data);
  [[nodiscard]] int Port() const;
  [[nodiscard]] bool Running() const noexcept { return running_; }

 private:
  common::Task<void> Run();

  ClientCore* c_;  // not owned
  std::string address_;
  std::unique_ptr<multicast::Conn> pc_;
  common::Strand strand_;
  bool running_ = false;  // the client's task
  bool stop_ = false;     // the reading task's strand
  std::shared_ptr<common::Signal> done_;
  std::unique_ptr<boost::asio::cancellation_signal> cancel_;
};

// The multicast pair of a SETUP answer: sockets on the group at both
// ports, joined on the interface; nothing stays open on failure.
[[nodiscard]] common::Result<std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>>
CreateClientMulticastListenerPair(ClientCore* c, const multicast::Interface& intf,
                                  const boost::asio::ip::address& group, int rtp_port, int rtcp_port);

// The interface that holds a local address: the first, in the system's
// order, with an address equal to it. Fails with "no interface found for
// IP %s".
[[nodiscard]] common::Result<multicast::Interface> InterfaceOfAddress(const boost::asio::ip::address& local);

// The two sockets of a media: on the given local addresses, or (with
// rtp_address ":0") on an even and odd pair drawn from the client's
// UDPSourcePortRange, starting at a random pair and trying each once.
[[nodiscard]] common::Result<std::pair<std::unique_ptr<ClientUDPListener>, std::unique_ptr<ClientUDPListener>>>
CreateClientUDPListenerPair(ClientCore* c, const std::string& rtp_address, const std::string& rtcp_address);

// One format of a set-up media: the receive step's format (client side:
// its receiver or sender keeps its report timer on the media's strand).
class ClientFormat final : public ReceiveFormat {
 public:
  ClientFormat(ClientMedia* cm, std::shared_ptr<format::Format> f, uint32_t local_ssrc);
  ~ClientFormat() override;

  // Starts the receiver (or, for a format that sends, the sender) and its
  // report timer.
  void Initialize(bool receives);
  // Stops the report timer and forgets the receiver and sender.
  common::Task<void> Close();

  // Sends an RTP packet of a sending format (the caller's task): its SSRC
  // becomes the local one; ErrClientWriteQueueFull, the marshaller's error.
  [[nodiscard]] common::Status WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp);

 private:
  ClientMedia* cm_;  // the owner
  std::unique_ptr<common::DeadlineTask> reports_;
};

// One set-up media: its transport (two UDP sockets, or a pair of
// interleaved channels), its formats and RTCP handling, over the receive
// step of media_receive.hpp.
class ClientMedia final : public ReceiveMedia {
 public:
  // Set by SETUP before Initialize: the context that protects what the
  // client sends (none: plain packets); ReceiveMedia::SRTPIn unprotects
  // what the server sends.
  std::shared_ptr<WrappedSRTPContext> SRTPOut;

  ClientMedia(ClientCore* c, std::shared_ptr<description::Media> media, std::unique_ptr<ClientUDPListener> rtp,
              std::unique_ptr<ClientUDPListener> rtcp, int tcp_channel, std::map<uint8_t, uint32_t> local_ssrcs);
  ~ClientMedia() override;
  ClientMedia(const ClientMedia&) = delete;
  ClientMedia& operator=(const ClientMedia&) = delete;

  // Builds the formats and installs the transport handlers (on the sockets,
  // or in the client's table of interleaved channels).
  void Initialize();
  // UDP only: start and stop the sockets' tasks.
  void Start();
  common::Task<void> Stop();
  common::Task<void> Close();

  [[nodiscard]] const std::shared_ptr<description::Media>& Media() const noexcept { return media_; }
  [[nodiscard]] ClientCore* Client() const noexcept { return c_; }
  [[nodiscard]] const common::Strand& Strand() const noexcept { return strand_; }
  [[nodiscard]] ClientUDPListener* RTPListener() const noexcept { return udp_rtp_.get(); }
  [[nodiscard]] ClientUDPListener* RTCPListener() const noexcept { return udp_rtcp_.get(); }
  [[nodiscard]] int TCPChannel() const noexcept { return tcp_channel_; }
  [[nodiscard]] const std::map<uint8_t, std::unique_ptr<ClientFormat>>& Formats() const noexcept { return formats_; }
  [[nodiscard]] ClientFormat* FormatByPayloadType(uint8_t pt) const;
  // The media sends (a back channel) rather than receives.
  [[nodiscard]] bool Sends() const noexcept { return sends_; }
  // Receiver reports go out: over UDP, once the server's RTCP port is known.
  [[nodiscard]] bool SendsReceiverReports() const;

  // Marshals and queues an RTCP packet (ErrClientWriteQueueFull, "packet is
  // too big", the marshaller's error).
  [[nodiscard]] common::Status WritePacketRTCP(const rtcp::Packet& pkt);
  // An RTP packet of a sending media, to the format of its payload type.
  [[nodiscard]] common::Status WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp);
  // The write queue's part for RTP over UDP.
  [[nodiscard]] common::Status WriteRTPInQueueUDP(const common::Bytes& data);
  // The write queue's part: one packet to the socket or the connection.
  [[nodiscard]] common::Status WriteRTCPInQueueUDP(const common::Bytes& data);

 private:
  void OnDecodeError(const common::Error& e) override;
  void OnPacketsLost(uint64_t lost) override;

  ClientCore* c_;  // not owned
  std::shared_ptr<description::Media> media_;
  std::unique_ptr<ClientUDPListener> udp_rtp_;
  std::unique_ptr<ClientUDPListener> udp_rtcp_;
  int tcp_channel_;
  std::map<uint8_t, uint32_t> local_ssrcs_;
  bool sends_ = false;
  common::Strand strand_;
  std::map<uint8_t, std::unique_ptr<ClientFormat>> formats_;
};

// The task of a client and the state it owns.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  // The settings with their defaults filled in; never changed afterwards,
  // except Scheme and Host by a redirect (on the task).
  ClientConf Conf;

  ClientCore(ClientConf conf, common::Clock& clock, std::chrono::nanoseconds receiver_report_period);
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  void Start();
  // Ends the task and waits for it (and every task it started).
  common::Task<void> AsyncClose();
  void Close();
  common::Task<common::Status> AsyncWait();
  common::Status Wait();

  // Hands a request to the task and waits for its answer (in the call), or
  // gives the end error once the task has ended.
  common::Task<void> Submit(std::shared_ptr<ClientCall> call);

  // ---- For the public operations (any task) ----

  void SetOnPacketRTPAny(const ClientOnPacketRTPAnyFunc& cb);
  void SetOnPacketRTCPAny(const ClientOnPacketRTCPAnyFunc& cb);
  void SetOnPacketRTP(const std::shared_ptr<description::Media>& media, const std::shared_ptr<format::Format>& f,
                      ClientOnPacketRTPFunc cb);
  void SetOnPacketRTCP(const std::shared_ptr<description::Media>& media, ClientOnPacketRTCPFunc cb);
  [[nodiscard]] common::Status WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt,
                                              ntp::Time ntp);
  [[nodiscard]] common::Status WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                               const rtcp::Packet& pkt);
  [[nodiscard]] std::optional<int64_t> PacketPTS(const std::shared_ptr<description::Media>& media,
                                                 const rtp::Packet& pkt) const;
  [[nodiscard]] std::optional<ntp::Time> PacketNTP(const std::shared_ptr<description::Media>& media,
                                                   const rtp::Packet& pkt) const;
  [[nodiscard]] ClientTransport Transport() const;
  [[nodiscard]] ClientStats Stats() const;
  [[nodiscard]] std::shared_ptr<conn::SocketConn> NetConn() const;

  // ---- For the media and sockets ----

  [[nodiscard]] common::Runtime& Runtime() const noexcept { return *Conf.Runtime; }
  [[nodiscard]] common::Clock& Clock() const noexcept { return *clock_; }
  [[nodiscard]] std::chrono::nanoseconds ReceiverReportPeriod() const noexcept { return receiver_report_period_; }
  [[nodiscard]] std::chrono::nanoseconds SenderReportPeriod() const noexcept { return sender_report_period_; }
  [[nodiscard]] ClientState State() const noexcept { return state_.load(std::memory_order_acquire); }
  // Queues a job on the write queue: ErrClientWriteQueueFull when full; Ok
  // (nothing queued) when there is no queue.
  [[nodiscard]] common::Status PushWrite(std::function<common::Status()> job);
  // Queues an interleaved frame of a media (TCP).
  // `rtcp` counts the frame among the media's RTCP packets once written.
  [[nodiscard]] common::Status PushFrame(ClientMedia* cm, int channel, common::Bytes payload, bool rtcp = true);
  // Installs the handler of an interleaved channel.
  void SetTCPCallback(int channel, ClientReadFunc f);
  void OnDecodeError(const common::Error& e) const { Conf.OnDecodeError(e); }
  void OnPacketsLost(uint64_t n) const { Conf.OnPacketsLost(n); }
  [[nodiscard]] bool Ended() const noexcept { return task_done_.IsSet(); }
  [[nodiscard]] common::Error CloseError() const;

 private:
  friend struct rivelka::detail::ClientTestAccess;

  struct Reader {
    std::shared_ptr<conn::SocketConn> Conn;
    uint64_t Gen = 0;
    std::atomic<bool> Abort{false};
    common::Signal Done;
  };
  struct Writer {
    asyncprocessor::Processor<> Processor;
    uint64_t Gen = 0;
    std::shared_ptr<conn::SocketConn> Conn;  // TCP
    // Frames of the current run (TCP), written by the flush; with their
    // media for RTCP frames, null for RTP.
    std::vector<std::pair<ClientMedia*, common::Bytes>> Pending;
  };

  // The task.
  common::Task<void> Run();
  common::Task<common::Error> RunInner();
  // Waits until an event is there, a timer deadline passes or Close.
  common::Task<void> Sleep(std::optional<common::SteadyTime> deadline);
  common::Task<std::optional<common::Error>> HandleEvent(ClientEvent ev);
  common::Task<void> HandleCall(std::shared_ptr<ClientCall> call);

  // The exchange.
  common::Task<common::Result<base::Response>> Do(base::Request req, bool skip_response);
  common::Task<common::Result<base::Response>> WaitResponse(std::string cseq);
  common::Task<common::Status> HandleServerRequest(base::Request req);

  // The connection.
  // Opens the connection (plain or tunnelled) unless it is open; `u` is the
  // URL of the request about to be sent, if any.
  common::Task<common::Status> ConnOpen(const base::URL* u);
  // One stream to the server (TCP, or TLS for "rtsps"), given up at
  // `deadline` or Close.
  common::Task<common::Result<std::unique_ptr<conn::NetConn>>> Dial(std::string address, common::SteadyTime deadline);
  // Completes at `deadline` or Close.
  common::Task<void> WaitConnOpenEnd(common::SteadyTime deadline);
  void StartReader(std::shared_ptr<conn::SocketConn> sc);
  common::Task<void> ReaderRun(std::shared_ptr<Reader> r);
  common::Task<void> StopReader();
  void SetAllowInterleavedFrames(bool v);

  // The requests.
  common::Task<common::Result<base::Response>> DoOptions(const base::URL& u, bool check_state);
  common::Task<common::Result<ClientDescribeAnswer>> DoDescribe(base::URL u);
  // The SRTP context that protects what a secure media sends, its key
  // announced in SETUP.
  [[nodiscard]] common::Result<std::shared_ptr<WrappedSRTPContext>> OutboundSRTP(
      const std::shared_ptr<description::Media>& media, const std::map<uint8_t, uint32_t>& local_ssrcs);
  // The SRTP context that unprotects what the server sends.
  [[nodiscard]] common::Result<std::shared_ptr<WrappedSRTPContext>> InboundSRTP(
      const base::Response& res, const description::Media& media, const std::shared_ptr<WrappedSRTPContext>& out,
      headers::TransportProfile profile);
  common::Task<common::Result<base::Response>> DoSetup(std::optional<base::URL> base_url,
                                                       std::shared_ptr<description::Media> media, int rtp_port,
                                                       int rtcp_port);
  common::Task<common::Result<base::Response>> DoPlay(std::optional<headers::Range> range);
  common::Task<common::Result<base::Response>> DoPause();
  common::Task<common::Result<base::Response>> DoAnnounce(base::URL u, std::shared_ptr<description::Session> desc);
  common::Task<common::Result<base::Response>> DoRecord();
  common::Task<common::Status> DoKeepAlive();
  common::Task<common::Status> DoCheckTimeout();
  common::Task<common::Status> TrySwitchingProtocol();

  // Media flow.
  void StartTransportRoutines();
  common::Task<void> StopTransportRoutines();
  common::Status CreateWriter();
  void StartWriter();
  common::Task<void> DestroyWriter();
  common::Status SendOpeningPackets();

  common::Task<void> DoClose();
  common::Task<void> Reset();

  [[nodiscard]] std::shared_ptr<ClientMedia> FindMedia(const std::shared_ptr<description::Media>& m) const;
  // The source address of a SETUP answer, resolved when it is a name;
  // nothing without a source or for a source that names no single host
  // (unspecified, multicast, broadcast). Fails with "unable to solve source
  // host: %w".
  [[nodiscard]] common::Result<std::optional<boost::asio::ip::address>> SourceIP(const headers::Transport& th) const;

  // Internal settings, replaced by tests.
  common::Clock* clock_;
  std::chrono::nanoseconds receiver_report_period_;
  std::chrono::nanoseconds check_timeout_period_ = std::chrono::seconds(1);
  std::chrono::nanoseconds sender_report_period_ = std::chrono::seconds(10);

  common::Actor actor_;
  ClientInbox<ClientEvent> inbox_{16};
  common::Signal terminate_;
  common::Signal task_done_;
  bool started_ = false;
  // Set once AsyncClose has seen every task end: the blocking Close (the
  // destructor's, possibly on a pool thread) has nothing left to wait for.
  std::atomic<bool> closed_{false};
  mutable std::mutex close_mutex_;
  std::optional<common::Error> close_error_;

  // The task's own state.
  std::atomic<ClientState> state_{ClientStateInitial};
  ClientExchange exchange_;
  ClientTimers timers_;
  std::unique_ptr<common::Timer> timer_;
  std::deque<ClientEvent> deferred_;  // taken while a request waited, for later
  bool must_close_ = false;
  std::shared_ptr<Reader> reader_;
  uint64_t reader_gen_ = 0;
  uint64_t writer_gen_ = 0;
  std::optional<base::URL> last_describe_url_;
  std::shared_ptr<description::Session> last_describe_desc_;
  std::optional<headers::Range> last_range_;
  // The local SSRCs of every format of every announced media, by payload
  // type; kept for the client's life.
  std::map<std::shared_ptr<description::Media>, std::map<uint8_t, uint32_t>> announce_data_;
  // The SRTP master key drawn for each media of an encrypted announce.
  std::map<std::shared_ptr<description::Media>, common::Bytes> announce_keys_;
  // After a server refused our key management (463), the client sends its
  // own key with an MKI and expects the server to use it both ways.
  bool client_managed_keys_ = false;
  bool back_channel_setupped_ = false;
  bool std_channel_setupped_ = false;

  // Read by other tasks under props_mutex_.
  mutable std::shared_mutex props_mutex_;
  std::shared_ptr<conn::SocketConn> conn_;
  std::map<std::shared_ptr<description::Media>, std::shared_ptr<ClientMedia>> medias_;
  std::optional<base::URL> base_url_;
  std::optional<SessionTransport> setupped_transport_;

  mutable std::shared_mutex writer_mutex_;
  std::unique_ptr<Writer> writer_;

  mutable std::mutex decoder_mutex_;
  std::shared_ptr<rtptime::GlobalDecoder> time_decoder_;

  // Interleaved frames: allowed while media flows over TCP; handlers by
  // channel. Guarded by tcp_mutex_, held while a frame is handled.
  mutable std::mutex tcp_mutex_;
  bool allow_frames_ = false;
  std::map<int, ClientReadFunc> tcp_callbacks_;

  std::atomic<int64_t> tcp_last_inbound_{0};
  // Bytes of the connections already closed.
  std::atomic<uint64_t> bytes_received_closed_{0};
  std::atomic<uint64_t> bytes_sent_closed_{0};
};

// What the tests change inside a client before Start.
struct ClientTestAccess {
  static void SetClock(Client& c, common::Clock& clock) { c.clock_ = &clock; }
  static void SetReceiverReportPeriod(Client& c, std::chrono::nanoseconds d) { c.receiver_report_period_ = d; }
  static void SetCheckTimeoutPeriod(ClientCore& c, std::chrono::nanoseconds d) { c.check_timeout_period_ = d; }
  static ClientCore* Core(Client& c) { return c.core_.get(); }
};

}  // namespace rivelka::detail
