/*
 * Wraps one connected libsrt socket as a byte stream with deadlines, statistics and both blocking
 * and coroutine calls. The socket is non-blocking: ReadAttempt and WriteAttempt each make one try
 * and return nullopt when libsrt would block, and the RunBlocking and RunAsync helpers drive them
 * using the connection's Events. Close and the deadline setters change an atomic first and then
 * bump those events, so that a waiting call wakes and sees the new state. Reads share the packet
 * buffer and its position without a lock, so reads on one connection must not overlap.
 */
#include <srt/srt.h>

#include <algorithm>
#include <cstring>

#include "internal/protocols/srt/library.hpp"

namespace velm::protocols::srt {

namespace {

// Room for the largest live payload whatever our own payload size: a peer
// may send packets larger than the ones we send.
constexpr size_t packetBufferSize = 1500;

// Deadlines are stored in atomics as nanosecond counts, with 0 standing for the default TimePoint.
// fromNanos reverses this, so setting and reading a deadline needs no mutex.
int64_t toNanos(Conn::TimePoint t) {
  return t == Conn::TimePoint{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Conn::TimePoint fromNanos(int64_t n) {
  return n == 0 ? Conn::TimePoint{} : Conn::TimePoint(std::chrono::nanoseconds(n));
}

// Negative counters become 0; a plain cast would turn -1 into 18446744073709551615.
uint64_t u64(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

Statistics fromPerfMon(const SRT_TRACEBSTATS& p) {
  // Totals come from the "Total" fields; libsrt keeps a few counters only
  // per interval, and since nothing in this process clears the interval,
  // those count from the start as well.
  Statistics s;
  s.PacketsSent = u64(p.pktSentTotal);
  s.PacketsReceived = u64(p.pktRecvTotal);
  s.PacketsSentUnique = u64(p.pktSentUniqueTotal);
  s.PacketsReceivedUnique = u64(p.pktRecvUniqueTotal);
  s.PacketsSendLoss = u64(p.pktSndLossTotal);
  s.PacketsReceivedLoss = u64(p.pktRcvLossTotal);
  s.PacketsRetrans = u64(p.pktRetransTotal);
  s.PacketsReceivedRetrans = u64(p.pktRcvRetrans);
  s.PacketsSentACK = u64(p.pktSentACKTotal);
  s.PacketsReceivedACK = u64(p.pktRecvACKTotal);
  s.PacketsSentNAK = u64(p.pktSentNAKTotal);
  s.PacketsReceivedNAK = u64(p.pktRecvNAKTotal);
  s.PacketsSentKM = 0;  // not counted by libsrt
  s.PacketsReceivedKM = 0;
  s.UsSndDuration = u64(p.usSndDurationTotal);
  s.PacketsReceivedBelated = u64(p.pktRcvBelated);
  s.PacketsSendDrop = u64(p.pktSndDropTotal);
  s.PacketsReceivedDrop = u64(p.pktRcvDropTotal);
  s.PacketsReceivedUndecrypt = u64(p.pktRcvUndecryptTotal);
  s.BytesReceived = p.byteRecvTotal;
  s.BytesSent = p.byteSentTotal;
  s.BytesSentUnique = p.byteSentUniqueTotal;
  s.BytesReceivedUnique = p.byteRecvUniqueTotal;
  s.BytesReceivedLoss = p.byteRcvLossTotal;
  s.BytesRetrans = p.byteRetransTotal;
  // libsrt counts these packets but not their bytes: estimated with the
  // average size of the packets received.
  const uint64_t avg = s.PacketsReceived == 0 ? 0 : s.BytesReceived / s.PacketsReceived;
  // With 1000 packets and 1316000 bytes received the average is 1316, so 3 retransmitted packets
  // are reported as 3948 bytes. The average is a whole number, and 0 as long as nothing has been
  // received.
  s.BytesReceivedRetrans = s.PacketsReceivedRetrans * avg;
  s.BytesReceivedBelated = s.PacketsReceivedBelated * avg;
  s.BytesSendDrop = p.byteSndDropTotal;
  s.BytesReceivedDrop = p.byteRcvDropTotal;
  s.BytesReceivedUndecrypt = p.byteRcvUndecryptTotal;
  s.UsPacketsSendPeriod = p.usPktSndPeriod;
  s.PacketsFlowWindow = u64(p.pktFlowWindow);
  s.PacketsFlightSize = u64(p.pktFlightSize);
  s.MsRTT = p.msRTT;
  s.MbpsSendRate = p.mbpsSendRate;
  s.MbpsReceiveRate = p.mbpsRecvRate;
  s.MbpsLinkCapacity = p.mbpsBandwidth;
  s.BytesAvailSendBuf = u64(p.byteAvailSndBuf);
  s.BytesAvailReceiveBuf = u64(p.byteAvailRcvBuf);
  s.MbpsMaxBW = p.mbpsMaxBW;
  s.ByteMSS = u64(p.byteMSS);
  s.PacketsSendBuf = u64(p.pktSndBuf);
  s.BytesSendBuf = u64(p.byteSndBuf);
  s.MsSendBuf = u64(p.msSndBuf);
  s.MsSendTsbPdDelay = u64(p.msSndTsbPdDelay);
  s.PacketsReceiveBuf = u64(p.pktRcvBuf);
  s.BytesReceiveBuf = u64(p.byteRcvBuf);
  s.MsReceiveBuf = u64(p.msRcvBuf);
  s.MsReceiveTsbPdDelay = u64(p.msRcvTsbPdDelay);
  s.PacketsReorderTolerance = u64(p.pktReorderTolerance);
  // The source is a floating-point value, and casting a negative one to an unsigned type is
  // undefined, hence the test before the cast. Fractions are cut off: 2.7 becomes 2.
  s.PacketsReceivedAvgBelatedTime = p.pktRcvAvgBelatedTime < 0 ? 0 : static_cast<uint64_t>(p.pktRcvAvgBelatedTime);
  // A percentage of the packets sent: 5 lost out of 200 give 2.5. The zero test avoids a division
  // by zero before the first packet.
  s.PacketsSendLossRate =
      s.PacketsSent == 0 ? 0 : 100.0 * static_cast<double>(s.PacketsSendLoss) / static_cast<double>(s.PacketsSent);
  // Lost packets are not among those received, so they are added to get the base: 95 received and
  // 5 lost make 100 expected and a rate of 5 percent.
  const uint64_t expected = s.PacketsReceived + s.PacketsReceivedLoss;
  s.PacketsReceivedLossRate =
      expected == 0 ? 0 : 100.0 * static_cast<double>(s.PacketsReceivedLoss) / static_cast<double>(expected);
  return s;
}

}  // namespace

// Takes over the socket, which is closed by Close or, if registration fails, right here.
// Addresses, stream ID and payload size are read once and kept in members, so they do not depend
// on the socket staying open.
Conn::Conn(std::shared_ptr<detail::Library> lib, int socket, const Addr* dialed)
    : lib_(std::move(lib)), socket_(socket), events_(std::make_shared<detail::Events>()), packet_(packetBufferSize) {
  sockaddr_storage sa{};
  int len = sizeof sa;
  if (srt_getpeername(socket_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && len > 0) {
    remote_ = detail::ToAddr(reinterpret_cast<sockaddr*>(&sa));
  } else if (dialed != nullptr) {
    remote_ = *dialed;
  }
  // The length is both input and output: srt_getpeername may have shortened it, so the full
  // capacity is set again before the next call.
  len = sizeof sa;
  if (srt_getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    local_ = detail::ToAddr(reinterpret_cast<sockaddr*>(&sa));
  }
  // The extra byte leaves room for a terminator after an ID of the maximum 512 bytes. The returned
  // length, not the terminator, decides how much is copied.
  char sid[MaxStreamIDLength + 1] = {};
  int sid_len = sizeof sid;
  if (srt_getsockflag(socket_, SRTO_STREAMID, sid, &sid_len) == 0 && sid_len > 0) {
    stream_id_.assign(sid, static_cast<size_t>(std::min<int>(sid_len, MaxStreamIDLength)));
  }
  // The payload size must end up above 0, because WriteAttempt advances by at most this much per
  // message and would loop forever on 0. A failed query or a value of 0 therefore falls back to
  // libsrt's live default.
  int payload = 0;
  int payload_len = sizeof payload;
  if (srt_getsockflag(socket_, SRTO_PAYLOADSIZE, &payload, &payload_len) == 0 && payload > 0) {
    payload_size_ = static_cast<size_t>(payload);
  } else {
    payload_size_ = SRT_LIVE_DEF_PLSIZE;
  }
  // With both modes off, calls that would block return SRT_EASYNCSND or SRT_EASYNCRCV, which the
  // attempts below translate into "wait and try again".
  const int off = 0;
  srt_setsockflag(socket_, SRTO_SNDSYN, &off, sizeof off);
  srt_setsockflag(socket_, SRTO_RCVSYN, &off, sizeof off);
  if (!lib_->Register(socket_, events_)) {
    // Without events every wait would last until its deadline: the
    // connection is of no use.
    closed_.store(true);
    // closed_ is already set, so the destructor's Close returns at once: the socket is not closed
    // twice, and an unregistered socket is not unregistered.
    srt_close(socket_);
  }
}

Conn::~Conn() { Close(); }

bool Conn::Waiting() const { return events_->Waiting() > 0; }

void Conn::Close() {
  // The exchange lets exactly one caller do the work, so Close may be repeated and the destructor
  // may follow an explicit Close. A second caller returns immediately, possibly before the first
  // has finished.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(stats_mutex_);
    SRT_TRACEBSTATS perf{};
    // The last counters have to be fetched while the socket still exists. The 0 leaves libsrt's
    // interval counters running, which fromPerfMon relies on.
    if (srt_bstats(socket_, &perf, 0) == 0) last_stats_ = fromPerfMon(perf);
    // From here on Stats returns the stored values and no longer asks libsrt about this socket
    // number.
    stats_final_ = true;
  }
  lib_->Unregister(socket_);
  srt_close(socket_);
  // Wakes waiting reads and writes, which then find closed_ set and end with ErrClosed.
  events_->Bump();
}

Statistics Conn::Stats() const {
  std::lock_guard lock(stats_mutex_);
  if (!stats_final_) {
    SRT_TRACEBSTATS perf{};
    // A broken socket that libsrt already collected keeps its last values.
    if (srt_bstats(socket_, &perf, 0) == 0) last_stats_ = fromPerfMon(perf);
  }
  return last_stats_;
}

Conn::TimePoint Conn::ReadDeadline() const { return fromNanos(read_deadline_.load(std::memory_order_acquire)); }
Conn::TimePoint Conn::WriteDeadline() const { return fromNanos(write_deadline_.load(std::memory_order_acquire)); }

void Conn::SetReadDeadline(TimePoint t) {
  read_deadline_.store(toNanos(t), std::memory_order_release);
  events_->Bump();  // waiting reads look at the new deadline
}

void Conn::SetWriteDeadline(TimePoint t) {
  write_deadline_.store(toNanos(t), std::memory_order_release);
  events_->Bump();
}

void Conn::SetDeadline(TimePoint t) {
  // Both deadlines are stored before the single bump, so a woken call cannot see one old and one
  // new value from this change.
  read_deadline_.store(toNanos(t), std::memory_order_release);
  write_deadline_.store(toNanos(t), std::memory_order_release);
  events_->Bump();
}

namespace {

// One try of a read: the rest of the current packet, or the next packet.
struct ReadAttempt {
  int socket;
  const std::atomic<bool>& closed;
  // These references point to the connection's members, so the unread rest of a packet outlives a
  // single read. A 1316-byte packet read with a 1000-byte buffer gives 1000 bytes now and 316 on
  // the next read.
  std::vector<uint8_t>& packet;
  size_t& pos;
  size_t& len;
  std::span<uint8_t> buf;

  // nullopt asks the caller to wait and try again; any value, including an error, ends the read.
  // The closed check comes first, so leftover bytes are not delivered after Close.
  std::optional<common::Result<size_t>> operator()() {
    if (closed.load(std::memory_order_acquire)) return common::Result<size_t>(common::Fail(ErrClosed));
    if (buf.empty()) return size_t{0};
    if (pos == len) {
      // libsrt reports a read that would block by throwing and catching an
      // exception inside, which costs more than the read: its event state
      // tells first whether there is anything to read (or an error to get).
      int ev = 0;
      int ev_len = sizeof ev;
      if (srt_getsockflag(socket, SRTO_EVENT, &ev, &ev_len) == 0 && (ev & (SRT_EPOLL_IN | SRT_EPOLL_ERR)) == 0) {
        return std::nullopt;
      }
      // The packet goes into the connection's own buffer and not into buf, which may be smaller
      // than the packet.
      const int n = srt_recvmsg2(socket, reinterpret_cast<char*>(packet.data()), static_cast<int>(packet.size()),
                                 nullptr);
      if (n < 0) {
        const int code = detail::LastErrorCode();
        if (code == SRT_EASYNCRCV) return std::nullopt;
        // Close may have run on another thread since the check at the top. Asking again reports
        // that as ErrClosed, instead of the end of stream that a lost connection gives.
        if (closed.load(std::memory_order_acquire)) return common::Result<size_t>(common::Fail(ErrClosed));
        if (code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK) {
          return common::Result<size_t>(common::Fail(common::ErrEOF));
        }
        return common::Result<size_t>(common::Fail(detail::LastError()));
      }
      if (n == 0) return common::Result<size_t>(common::Fail(common::ErrEOF));
      // Position and length change only after a successful receive. After a failed one they stay
      // equal, so the next try asks the socket again.
      pos = 0;
      len = static_cast<size_t>(n);
    }
    const size_t k = std::min(buf.size(), len - pos);
    std::memcpy(buf.data(), packet.data() + pos, k);
    pos += k;
    return k;
  }
};

// Tries of a write: as many payloads as libsrt takes now.
struct WriteAttempt {
  int socket;
  const std::atomic<bool>& closed;
  size_t payload_size;
  common::ByteView data;
  // Progress is kept between tries, so that a write resumed after a full send buffer continues
  // with the next payload and does not repeat earlier ones.
  size_t offset = 0;

  std::optional<common::Status> operator()() {
    while (offset < data.size()) {
      if (closed.load(std::memory_order_acquire)) return common::Status(common::Fail(ErrClosed));
      // 3000 bytes with a payload size of 1316 go out as messages of 1316, 1316 and 368 bytes.
      const size_t n = std::min(payload_size, data.size() - offset);
      const int r = srt_sendmsg2(socket, reinterpret_cast<const char*>(data.data() + offset), static_cast<int>(n),
                                 nullptr);
      if (r < 0) {
        const int code = detail::LastErrorCode();
        if (code == SRT_EASYNCSND) return std::nullopt;
        if (closed.load(std::memory_order_acquire)) return common::Status(common::Fail(ErrClosed));
        if (code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK) {
          // The same codes that end a read as EOF are an error for a write. Earlier payloads may
          // already have been handed to libsrt by then, and the status does not say how many.
          return common::Status(common::Fail(ErrBroken));
        }
        return common::Status(common::Fail(detail::LastError()));
      }
      offset += n;
    }
    return common::Ok();
  }
};

}  // namespace

common::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  ReadAttempt attempt{socket_, closed_, packet_, packet_pos_, packet_len_, buf};
  // Passed as a function and not as a value, so that each evaluation picks up the deadline set
  // most recently, even during a wait.
  auto deadline = [this] { return ReadDeadline(); };
  return detail::RunBlocking<size_t>(*events_, attempt, deadline);
}

common::Status Conn::Write(common::ByteView data) {
  WriteAttempt attempt{socket_, closed_, payload_size_, data};
  auto deadline = [this] { return WriteDeadline(); };
  return detail::RunBlocking<void>(*events_, attempt, deadline);
}

common::Task<common::Result<size_t>> Conn::AsyncRead(std::span<uint8_t> buf) {
  ReadAttempt attempt{socket_, closed_, packet_, packet_pos_, packet_len_, buf};
  auto deadline = [this] { return ReadDeadline(); };
  auto events = events_;  // alive while the task waits
  co_return co_await detail::RunAsync<size_t>(*events, std::ref(attempt), deadline);
}

common::Task<common::Status> Conn::AsyncWrite(common::ByteView data) {
  WriteAttempt attempt{socket_, closed_, payload_size_, data};
  auto deadline = [this] { return WriteDeadline(); };
  auto events = events_;
  // std::ref keeps the attempt in this coroutine's frame, so its offset is updated in place rather
  // than in a copy. The caller's data must stay valid until the task completes.
  co_return co_await detail::RunAsync<void>(*events, std::ref(attempt), deadline);
}

// Meant to be awaited before closing: first waits until the peer has acknowledged everything, then
// for the peer's latency, during which received data may still be held back for delivery. It also
// ends at the deadline, on a lost connection or when an option cannot be read, without telling the
// caller which.
common::Task<void> Conn::AsyncFlush(TimePoint deadline) {
  auto events = events_;  // alive while the task waits
  auto connected = [this] {
    return !closed_.load(std::memory_order_acquire) && srt_getsockstate(socket_) == SRTS_CONNECTED;
  };
  // libsrt signals no event when an acknowledgement empties the send
  // buffer: its size is looked at again every few milliseconds.
  constexpr auto recheck = std::chrono::milliseconds(5);
  while (connected()) {
    int unacknowledged = 0;
    int len = sizeof unacknowledged;
    if (srt_getsockflag(socket_, SRTO_SNDDATA, &unacknowledged, &len) != 0) co_return;
    if (unacknowledged == 0) break;
    const TimePoint now = common::SteadyClock().Now();
    if (now >= deadline) co_return;
    co_await events->Wait(events->generation.load(std::memory_order_acquire), std::min(deadline, now + recheck));
  }
  int latency = 0;
  int len = sizeof latency;
  if (srt_getsockflag(socket_, SRTO_PEERLATENCY, &latency, &len) != 0) co_return;
  // The deadline caps this second wait as well: with a latency of 120 ms and 50 ms left, it lasts
  // 50 ms.
  const TimePoint until = std::min(deadline, common::SteadyClock().Now() + std::chrono::milliseconds(latency));
  // An unrelated bump, such as a changed read deadline, can end the wait early, so the clock is
  // checked again each time.
  while (connected() && common::SteadyClock().Now() < until) {
    co_await events->Wait(events->generation.load(std::memory_order_acquire), until);
  }
}

}  // namespace velm::protocols::srt
