/*
 * Runs SCTP associations over usrsctp without sockets of the system: packets come in through
 * `ReceivePacket` and leave through `Config::OnPacket`, and data channels are opened, used and
 * closed on top. usrsctp's callbacks, which may come on the timer thread, know an association only
 * by a number; `Dispatch` looks it up in a process-wide registry and posts the work to the
 * association's strand, where `Core` handles it. `Core` goes from Connecting to Connected to
 * Closed and never back. The public methods touch the same state without a lock, so they must run
 * on that strand too.
 */
#include "webrtclib/sctp/association.hpp"

#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "webrtclib/sctp/dcep.hpp"

namespace webrtclib::sctp {
namespace {

inline constexpr common::ErrorKind ErrClosed{"sctp: association closed"};
inline constexpr common::ErrorKind ErrNotConnected{"sctp: not connected"};

// Writes the bytes most significant first whatever the host's order: 0x01020304 lies in memory as
// 01 02 03 04. usrsctp carries a payload protocol identifier as it is given, so both ends must
// agree on this order.
uint32_t ToNetwork(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  uint32_t out = 0;
  std::memcpy(&out, b, 4);
  return out;
}

uint32_t FromNetwork(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

}  // namespace

// What a callback of usrsctp hands to the association on its strand.
struct Association::Core {
  // One stream's channel, kept until the peer resets its side of the stream or the association
  // ends, or erased at once if closed before the association is connected. While it exists its
  // stream number is not given out again.
  struct ChannelState {
    Channel channel;
    bool acked = false;       // the peer knows the channel: unordered sends may be unordered
    bool open_sent = false;   // the DATA_CHANNEL_OPEN left
    bool reset_sent = false;  // our outgoing stream was reset (closing)
  };

  Config cfg;
  uintptr_t id = 0;
  struct socket* sock = nullptr;
  State state = State::Connecting;
  uint16_t outbound_streams = MaxStreams;
  std::map<uint16_t, ChannelState> channels;
  // Parts of a message that usrsctp delivered in pieces, per stream.
  std::unordered_map<uint16_t, common::Bytes> partial;

  void Output(common::Bytes packet) {
    if (cfg.OnPacket) cfg.OnPacket(std::move(packet));
  }
  void Incoming(common::Bytes data, uint16_t sid, uint32_t ppid, int flags);
  void Notification(const common::Bytes& data);
  void DCEP(uint16_t sid, const common::Bytes& data);
  void Connected(uint16_t streams);
  void SendOpen(ChannelState& c);
  common::Status SendRaw(uint16_t sid, PPID ppid, common::ByteView data, bool unordered,
                         const ChannelOptions* reliability);
  void ResetStream(uint16_t sid);
  void StreamsReset(const uint16_t* list, size_t n, uint16_t flags);
  // Closes the socket (ABORT); reports `why` unless the owner closed.
  void End(const std::optional<common::Error>& why);
};

namespace {

// Associations by the id usrsctp knows them by (their AF_CONN address and
// socket's upper-layer info), so that a callback of usrsctp never touches
// an association that is gone.
struct Registry {
  struct Entry {
    std::function<void(std::function<void()>)> post;
    // Weak, so that work still queued does not keep a destroyed association's core alive.
    std::weak_ptr<Association::Core> core;
  };
  std::mutex mutex;
  std::unordered_map<uintptr_t, Entry> entries;
  // Counts up and starts at 1, so that a late callback for an old number finds no newer
  // association under it and no address is null.
  uintptr_t next = 1;
  std::condition_variable changed;  // for the timer thread: associations appeared or stop
  bool stop = false;
  std::thread timers;

  ~Registry() {
    {
      // Set under the mutex, so that the timer thread cannot check `stop` just before and then
      // miss the wake-up. The join keeps the thread from using the members after they are gone.
      std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
    if (timers.joinable()) timers.join();
  }

  // Runs usrsctp's timers every 10 ms while an association exists.
  void RunTimers() {
    auto last = common::SteadyClock().Now();
    std::unique_lock lock(mutex);
    while (!stop) {
      if (entries.empty()) {
        changed.wait(lock, [&] { return stop || !entries.empty(); });
        // Time spent idle is not charged to the timers of the next association.
        last = common::SteadyClock().Now();
        continue;
      }
      changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop; });
      // Released because a timer may send a packet, and `OnOutput` takes this mutex in `Dispatch`;
      // holding it would deadlock.
      lock.unlock();
      const auto now = common::SteadyClock().Now();
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (elapsed.count() > 0) {
        usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
        // Moves on by the whole milliseconds reported, not to `now`: after 10.7 ms usrsctp is told
        // 10, and the 0.7 ms count in the next round.
        last += elapsed;
      }
      lock.lock();
    }
  }
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

// Posts `fn` to the strand of association `id` if it still exists.
void Dispatch(uintptr_t id, std::function<void(Association::Core&)> fn) {
  Registry& r = TheRegistry();
  Registry::Entry e;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(id);
    if (it == r.entries.end()) return;
    // Copied so that `post` runs without the mutex: work that creates or destroys an association
    // takes it again.
    e = it->second;
  }
  e.post([core = std::move(e.core), fn = std::move(fn)] {
    // Looked up again on the strand, since the association may be gone by then. The lock also
    // keeps the core alive to the end of `fn`, even if a callback in it destroys the association.
    if (auto c = core.lock()) fn(*c);
  });
}

int OnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  // `buffer` is usrsctp's own and valid only during the call, while the packet leaves later on the
  // strand.
  common::Bytes packet(p, p + length);
  Dispatch(reinterpret_cast<uintptr_t>(addr),
           [packet = std::move(packet)](Association::Core& c) mutable { c.Output(std::move(packet)); });
  return 0;
}

int OnReceive(struct socket*, union sctp_sockstore, void* data, size_t length, struct sctp_rcvinfo info, int flags,
              void* ulp_info) {
  const auto id = reinterpret_cast<uintptr_t>(ulp_info);
  if (data == nullptr) {  // the socket has no more to give: the association is over
    Dispatch(id, [](Association::Core& c) { c.End(common::Error("sctp: association ended")); });
    return 1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  common::Bytes bytes(p, p + length);
  std::free(data);  // usrsctp's allocation, handed over
  const uint16_t sid = info.rcv_sid;
  const uint32_t ppid = FromNetwork(info.rcv_ppid);
  Dispatch(id, [bytes = std::move(bytes), sid, ppid, flags](Association::Core& c) mutable {
    c.Incoming(std::move(bytes), sid, ppid, flags);
  });
  return 1;
}

// usrsctp's process-wide start, once: no threads of its own, no checksum
// offload (DTLS peers check the CRC32c), and neither AUTH nor ASCONF, which
// WebRTC peers do not speak.
void Start() {
  static const bool started = [] {
    // Without threads usrsctp has no clock of its own, hence the timer thread started below. The
    // zero is the UDP encapsulation port, unused as packets go out through `OnOutput`.
    usrsctp_init_nothreads(0, OnOutput, nullptr);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(MaxStreams);
    Registry& r = TheRegistry();
    r.timers = std::thread([&r] { r.RunTimers(); });
    return true;
  }();
  (void)started;
}

template <typename T>
bool SetOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof(value)) == 0;
}

sockaddr_conn Address(uintptr_t id, uint16_t port) {
  sockaddr_conn a{};
  a.sconn_family = AF_CONN;
  // Swaps the two bytes: 5000 is 0x1388 and becomes 0x8813, which a little-endian host stores as
  // 13 88.
  a.sconn_port = static_cast<uint16_t>((port >> 8) | (port << 8));  // network order
  a.sconn_addr = reinterpret_cast<void*>(id);
  return a;
}

}  // namespace

common::Result<std::unique_ptr<Association>> Association::New(Config cfg) {
  if (!cfg.Post || !cfg.OnPacket) return common::Fail("sctp: no Post or OnPacket");
  Start();
  auto core = std::make_shared<Core>();
  core->cfg = std::move(cfg);
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    core->id = r.next++;
    r.entries[core->id] = {core->cfg.Post, core};
  }
  r.changed.notify_all();
  // Made before the steps that can fail: each early return below destroys it, and the destructor
  // then takes back the registry entry, the address and the socket if there is one.
  std::unique_ptr<Association> a(new Association(core));
  auto fail = [&](const char* what) {
    return common::Fail(common::Errorf("sctp: %s: %w", what, common::Error(std::strerror(errno))));
  };

  usrsctp_register_address(reinterpret_cast<void*>(core->id));
  core->sock =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, OnReceive, nullptr, 0, reinterpret_cast<void*>(core->id));
  if (core->sock == nullptr) return fail("socket");
  if (usrsctp_set_non_blocking(core->sock, 1) != 0) return fail("non-blocking");
  // Closing aborts at once instead of lingering in a graceful shutdown.
  const linger abort_on_close{1, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  const uint32_t nodelay = 1;
  // RFC 6298's initial retransmission timeout of 1 s rather than SCTP's 3 s:
  // the peer is already known to answer (ICE and DTLS went through).
  sctp_rtoinfo rto{};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = 1000;
  sctp_initmsg init{};
  init.sinit_num_ostreams = MaxStreams;
  init.sinit_max_instreams = MaxStreams;
  const int sndbuf = static_cast<int>(core->cfg.SendBuffer);
  // The receive buffer holds a whole message of the largest size, so that
  // messages come up whole (partial delivery starts at half of it).
  const int rcvbuf = static_cast<int>(2 * core->cfg.MaxMessageSize + 65536);
  if (!SetOption(core->sock, SOL_SOCKET, SO_LINGER, abort_on_close) ||
      !SetOption(core->sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
      !SetOption(core->sock, IPPROTO_SCTP, SCTP_NODELAY, nodelay) ||
      !SetOption(core->sock, IPPROTO_SCTP, SCTP_RTOINFO, rto) ||
      !SetOption(core->sock, IPPROTO_SCTP, SCTP_INITMSG, init) ||
      !SetOption(core->sock, SOL_SOCKET, SO_SNDBUF, sndbuf) || !SetOption(core->sock, SOL_SOCKET, SO_RCVBUF, rcvbuf)) {
    return fail("options");
  }
  // Subscribed before connecting, so that the change to SCTP_COMM_UP, which drives `Connected`,
  // cannot be missed.
  for (const uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_STREAM_CHANGE_EVENT,
                              SCTP_PARTIAL_DELIVERY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    if (!SetOption(core->sock, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("events");
  }
  sockaddr_conn local = Address(core->id, core->cfg.LocalPort);
  if (usrsctp_bind(core->sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return fail("bind");
  sockaddr_conn remote = Address(core->id, core->cfg.RemotePort);
  // EINPROGRESS is the normal outcome on a non-blocking socket: the handshake goes on as packets
  // arrive, and `New` returns an association still in Connecting.
  if (usrsctp_connect(core->sock, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS) {
    return fail("connect");
  }
  // A fixed path MTU: no discovery through DTLS.
  sctp_paddrparams params{};
  // Applied after connecting, since the option names the peer's address, which the stack knows
  // only from then on.
  std::memcpy(&params.spp_address, &remote, sizeof(remote));
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = core->cfg.PathMTU;
  if (!SetOption(core->sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) return fail("path MTU");
  return a;
}

Association::Association(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Association::~Association() {
  // The entry goes first: from here on a callback, including one caused by the close below, finds
  // nothing in `Dispatch` and is dropped.
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mutex);
    r.entries.erase(core_->id);
  }
  if (core_->sock != nullptr) usrsctp_close(core_->sock);
  core_->sock = nullptr;
  usrsctp_deregister_address(reinterpret_cast<void*>(core_->id));
}

void Association::ReceivePacket(common::ByteView packet) {
  if (core_->sock == nullptr || packet.empty()) return;
  usrsctp_conninput(reinterpret_cast<void*>(core_->id), packet.data(), packet.size(), 0);
}

State Association::GetState() const { return core_->state; }

common::Result<uint16_t> Association::OpenChannel(ChannelOptions options) {
  Core& c = *core_;
  if (c.state == State::Closed) return common::Fail(ErrClosed);
  // The DTLS client takes even streams and the server odd ones, so that both sides can open
  // channels at once without a clash. A client with 0 and 2 in use gets 4.
  uint16_t sid = c.cfg.DTLSClient ? 0 : 1;
  while (sid < c.outbound_streams && c.channels.contains(sid)) sid = static_cast<uint16_t>(sid + 2);
  if (sid >= c.outbound_streams) return common::Fail("sctp: no free stream");
  Core::ChannelState& ch = c.channels[sid];
  ch.channel.ID = sid;
  ch.channel.Options = std::move(options);
  // Before the handshake is done the channel only waits in the map; `Connected` sends its
  // DATA_CHANNEL_OPEN.
  if (c.state == State::Connected) c.SendOpen(ch);
  return sid;
}

common::Status Association::Send(uint16_t channel, common::ByteView data, bool binary) {
  Core& c = *core_;
  if (c.state == State::Closed) return common::Fail(ErrClosed);
  if (c.state != State::Connected) return common::Fail(ErrNotConnected);
  auto it = c.channels.find(channel);
  // A channel being closed counts as unknown, though its entry stays until the peer has reset its
  // side.
  if (it == c.channels.end() || it->second.reset_sent) {
    return common::Fail(common::Sprintf("sctp: unknown channel %d", channel));
  }
  if (data.size() > c.cfg.MaxMessageSize) return common::Fail("sctp: message too long");
  const Core::ChannelState& ch = it->second;
  // An empty message goes as one byte with its own identifier (RFC 8831
  // section 6.6).
  static constexpr uint8_t kEmpty[1] = {0};
  const PPID ppid =
      data.empty() ? (binary ? PPID::BinaryEmpty : PPID::StringEmpty) : (binary ? PPID::Binary : PPID::String);
  // Until the peer is known to have the channel, messages go ordered even on an unordered one, as
  // an unordered message could overtake the DATA_CHANNEL_OPEN.
  return c.SendRaw(channel, ppid, data.empty() ? common::ByteView(kEmpty) : data,
                   !ch.channel.Options.Ordered && ch.acked, &ch.channel.Options);
}

void Association::CloseChannel(uint16_t channel) {
  Core& c = *core_;
  auto it = c.channels.find(channel);
  if (it == c.channels.end() || it->second.reset_sent) return;
  if (c.state != State::Connected) {
    c.channels.erase(it);
    return;
  }
  // The entry stays: `StreamsReset` removes it and reports the closing once the peer resets its
  // side, and until then the number is not reused.
  it->second.reset_sent = true;
  c.ResetStream(channel);
}

void Association::Close() { core_->End(std::nullopt); }

common::Status Association::Core::SendRaw(uint16_t sid, PPID ppid, common::ByteView data, bool unordered,
                                          const ChannelOptions* reliability) {
  if (sock == nullptr) return common::Fail(ErrClosed);
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = ToNetwork(static_cast<uint32_t>(ppid));
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
  // Tests whether a limit is set, not its value: 0 retransmissions is a limit too, and means one
  // attempt. If both limits are set, the retransmissions win and the lifetime is ignored.
  if (reliability != nullptr && (reliability->MaxRetransmits || reliability->MaxPacketLifeTime)) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = reliability->MaxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value =
        reliability->MaxRetransmits ? *reliability->MaxRetransmits : *reliability->MaxPacketLifeTime;
  }
  if (usrsctp_sendv(sock, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0) < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return common::Fail("sctp: send buffer full");
    return common::Fail(common::Errorf("sctp: send: %w", common::Error(std::strerror(errno))));
  }
  return common::Ok();
}

void Association::Core::SendOpen(ChannelState& c) {
  const ChannelOptions& o = c.channel.Options;
  dcep::Open open;
  // The low bits name the limit and 0x80 marks unordered: an unordered channel with limited
  // retransmissions gets 0x81. The order of the tests matches `SendRaw`, so that the peer is told
  // the limit that is applied.
  uint8_t type = o.MaxRetransmits ? 0x01 : o.MaxPacketLifeTime ? 0x02 : 0x00;
  if (!o.Ordered) type |= 0x80;
  open.Type = static_cast<dcep::ChannelType>(type);
  open.Priority = o.Priority;
  open.ReliabilityParameter = o.MaxRetransmits ? *o.MaxRetransmits : o.MaxPacketLifeTime ? *o.MaxPacketLifeTime : 0;
  open.Label = o.Label;
  open.Protocol = o.Protocol;
  // DCEP messages are ordered and reliable (RFC 8832 section 6).
  if (SendRaw(c.channel.ID, PPID::DCEP, dcep::Marshal(open), false, nullptr)) c.open_sent = true;
}

void Association::Core::Connected(uint16_t streams) {
  if (state != State::Connecting) return;
  // Set before the callback, so that a channel opened in `OnConnected` sends its DATA_CHANNEL_OPEN
  // at once.
  state = State::Connected;
  outbound_streams = std::min<uint16_t>(streams, MaxStreams);
  for (auto& [sid, c] : channels) {
    if (!c.open_sent && !c.channel.OpenedByPeer) SendOpen(c);
  }
  if (cfg.OnConnected) cfg.OnConnected();
}

void Association::Core::Incoming(common::Bytes data, uint16_t sid, uint32_t ppid, int flags) {
  if (state == State::Closed) return;
  if ((flags & MSG_NOTIFICATION) != 0) {
    Notification(data);
    return;
  }
  // Takes this path for a piece without the end mark and for the last piece, which has the mark
  // but finds earlier ones stored. A message that comes whole skips it.
  if ((flags & MSG_EOR) == 0 || partial.contains(sid)) {
    common::Bytes& part = partial[sid];
    // Checked before appending: with a limit of 65,536, 40,000 bytes stored and 30,000 more end
    // the association.
    if (part.size() + data.size() > cfg.MaxMessageSize) {
      End(common::Error("sctp: message too long"));
      return;
    }
    part.insert(part.end(), data.begin(), data.end());
    if ((flags & MSG_EOR) == 0) return;
    data = std::move(part);
    partial.erase(sid);
  }
  switch (static_cast<PPID>(ppid)) {
    case PPID::DCEP: DCEP(sid, data); return;
    case PPID::String:
    case PPID::Binary:
    case PPID::StringEmpty:
    case PPID::BinaryEmpty: break;
    default: return;  // not a data channel's
  }
  auto it = channels.find(sid);
  if (it == channels.end()) return;  // no channel on that stream: dropped
  // The peer's data proves it has our DATA_CHANNEL_OPEN (RFC 8832 section 6).
  it->second.acked = true;
  Message m;
  m.Channel = sid;
  m.Binary = ppid == static_cast<uint32_t>(PPID::Binary) || ppid == static_cast<uint32_t>(PPID::BinaryEmpty);
  if (ppid == static_cast<uint32_t>(PPID::String) || ppid == static_cast<uint32_t>(PPID::Binary)) {
    m.Data = std::move(data);
  }
  if (cfg.OnMessage) cfg.OnMessage(std::move(m));
}

void Association::Core::DCEP(uint16_t sid, const common::Bytes& data) {
  auto msg = dcep::Parse(data);
  if (!msg) {
    End(common::Errorf("sctp: malformed DCEP message on stream %d: %w", sid, msg.error()));
    return;
  }
  if (std::holds_alternative<dcep::Ack>(*msg)) {
    auto it = channels.find(sid);
    if (it == channels.end() || it->second.channel.OpenedByPeer || it->second.acked) return;
    it->second.acked = true;
    if (cfg.OnChannelOpen) cfg.OnChannelOpen(it->second.channel);
    return;
  }
  const dcep::Open& open = std::get<dcep::Open>(*msg);
  if (channels.contains(sid)) {
    End(common::Error(common::Sprintf("sctp: DATA_CHANNEL_OPEN on stream %d, which carries a channel", sid)));
    return;
  }
  ChannelState& c = channels[sid];
  c.channel.ID = sid;
  c.channel.OpenedByPeer = true;
  c.channel.Options.Label = open.Label;
  c.channel.Options.Protocol = open.Protocol;
  c.channel.Options.Ordered = !dcep::Unordered(open.Type);
  c.channel.Options.Priority = open.Priority;
  const uint8_t base = static_cast<uint8_t>(open.Type) & 0x7f;
  if (base == 0x01) c.channel.Options.MaxRetransmits = open.ReliabilityParameter;
  if (base == 0x02) c.channel.Options.MaxPacketLifeTime = open.ReliabilityParameter;
  // The peer opened the channel, so it knows it already: unordered sends may start, and
  // `Connected` has nothing to send for it.
  c.acked = true;
  c.open_sent = true;
  (void)SendRaw(sid, PPID::DCEP, dcep::Marshal(dcep::Ack{}), false, nullptr);
  if (cfg.OnChannelOpen) cfg.OnChannelOpen(c.channel);
}

void Association::Core::Notification(const common::Bytes& data) {
  using Header = decltype(sctp_notification::sn_header);
  if (data.size() < sizeof(Header)) return;
  Header header{};
  // Copied out rather than cast, as the byte buffer has no alignment guarantee for the struct; the
  // size checks come before each copy.
  std::memcpy(&header, data.data(), sizeof(header));
  switch (header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (data.size() < sizeof(sctp_assoc_change)) return;
      sctp_assoc_change ac{};
      std::memcpy(&ac, data.data(), sizeof(ac));
      switch (ac.sac_state) {
        case SCTP_COMM_UP: Connected(ac.sac_outbound_streams); break;
        case SCTP_COMM_LOST: End(common::Error("sctp: association lost")); break;
        case SCTP_SHUTDOWN_COMP: End(common::Error("sctp: association shut down")); break;
        case SCTP_CANT_STR_ASSOC: End(common::Error("sctp: association could not start")); break;
        default: break;
      }
      return;
    }
    case SCTP_SHUTDOWN_EVENT: End(common::Error("sctp: association shut down")); return;
    case SCTP_STREAM_RESET_EVENT: {
      if (data.size() < sizeof(sctp_stream_reset_event)) return;
      sctp_stream_reset_event ev{};
      std::memcpy(&ev, data.data(), sizeof(ev));
      const size_t n = (data.size() - sizeof(ev)) / sizeof(uint16_t);
      std::vector<uint16_t> list(n);
      if (n > 0) std::memcpy(list.data(), data.data() + sizeof(ev), n * sizeof(uint16_t));
      StreamsReset(list.data(), n, ev.strreset_flags);
      return;
    }
    case SCTP_STREAM_CHANGE_EVENT: {
      if (data.size() < sizeof(sctp_stream_change_event)) return;
      sctp_stream_change_event ev{};
      std::memcpy(&ev, data.data(), sizeof(ev));
      outbound_streams = std::min<uint16_t>(ev.strchange_outstrms, MaxStreams);
      return;
    }
    default: return;
  }
}

void Association::Core::StreamsReset(const uint16_t* list, size_t n, uint16_t flags) {
  if ((flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) return;
  // Our own outgoing reset is also reported; it closes nothing, as the channel waits for the
  // peer's.
  if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) == 0) return;
  // The peer reset its outgoing stream: the channel closes, after our
  // outgoing side is reset too.
  for (size_t i = 0; i < n; ++i) {
    const uint16_t sid = list[i];
    // Looked up anew for each stream, since `OnChannelClosed` may close other channels or the
    // whole association.
    auto it = channels.find(sid);
    if (it == channels.end()) continue;
    // If this side closed first, its reset has already gone out and this is the peer's answer.
    if (!it->second.reset_sent) ResetStream(sid);
    channels.erase(it);
    partial.erase(sid);
    if (cfg.OnChannelClosed) cfg.OnChannelClosed(sid);
  }
}

void Association::Core::ResetStream(uint16_t sid) {
  if (sock == nullptr) return;
  // The option's struct ends in a list of stream numbers without storage of its own, so it is
  // built in a buffer with room for one.
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  sctp_reset_streams rs{};
  rs.srs_assoc_id = SCTP_ALL_ASSOC;
  rs.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs.srs_number_streams = 1;
  std::memcpy(buf.data(), &rs, sizeof(rs));
  std::memcpy(buf.data() + sizeof(rs), &sid, sizeof(sid));
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(), static_cast<socklen_t>(buf.size()));
}

void Association::Core::End(const std::optional<common::Error>& why) {
  if (state == State::Closed) return;
  // Set first, so that a repeated or nested call returns above and `OnClosed` runs at most once.
  state = State::Closed;
  if (sock != nullptr) {
    // The registry entry is still there, so that the ABORT reaches `OnPacket` through the strand
    // if the association lives until then.
    usrsctp_close(sock);  // sends ABORT
    sock = nullptr;
  }
  channels.clear();
  partial.clear();
  if (why && cfg.OnClosed) cfg.OnClosed(*why);
}

}  // namespace webrtclib::sctp
