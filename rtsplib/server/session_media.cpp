#include "rtsplib/server/session_media.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/ring_buffer.hpp"
#include "common/runtime.hpp"
#include "common/wake_batch.hpp"
#include "rtsplib/conn/socket_conn.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/session.hpp"
#include "rtsplib/server/udp_listener.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {
namespace {

namespace asio = common::asio;

}  // namespace

// A run of queued packets and its gathered interleaved frames. The thread
// that sends a run lends it its own (most runs go out at once, and the
// buffers serve the next writer); a writer keeps a run only while the
// connection still writes it, so an idle writer holds no run buffers, and
// none are kept at the size of the last burst.
struct SessionRun {
  std::vector<SessionWrite> writes;
  std::vector<std::array<uint8_t, 4>> headers;
  std::vector<common::ByteView> bufs;

  void Clear() {
    writes.clear();
    headers.clear();
    bufs.clear();
  }
  [[nodiscard]] size_t Capacity() const noexcept {
    return writes.capacity() * sizeof(SessionWrite) + headers.capacity() * sizeof(headers[0]) +
           bufs.capacity() * sizeof(common::ByteView);
  }
};

namespace {
thread_local SessionRun t_run;
}  // namespace

common::Result<common::SharedBytes> MarshalRTP(const rtp::Packet& pkt, size_t max) {
  const size_t size = pkt.MarshalSize();
  common::Bytes buf(std::min(size, max));
  auto n = pkt.MarshalTo(buf);
  if (!n) return common::Fail(n.error());
  buf.resize(*n);
  return common::SharedBytes(std::move(buf));
}

// ---- Writer -------------------------------------------------------------------

common::Status SessionWriteJob::operator()() {
  Writer->Append(std::move(W));
  return common::Ok();
}

// The TCP side of a writer. Its state is guarded by its send lock, under
// which it drains its queue into the connection: on the connection's strand
// (on a strand of its own for a connection without socket, which drops
// what it is given) or on the thread of a fan-out that woke it. It keeps
// itself alive while the queue may wake it or the connection writes for it.
class SessionWriter::Interleaved final : public std::enable_shared_from_this<Interleaved> {
 public:
  // `bound`: the most packets queued at once (a record of a run counts
  // each of its packets).
  Interleaved(std::unique_ptr<common::RingBuffer<SessionWrite>> queue, uint64_t bound,
              std::function<void(common::Error)> on_error)
      : queue_(std::move(queue)), bound_(bound), on_error_(std::move(on_error)) {}

  // Any thread: takes room for the record's packets (as many of a run's
  // first packets as there is room for) and queues it; the number refused.
  size_t Push(SessionWrite w) {
    const uint64_t n = w.Packets();
    uint64_t queued = queued_.load(std::memory_order_relaxed);
    uint64_t take = 0;
    do {
      take = queued >= bound_ ? 0 : std::min(n, bound_ - queued);
      if (take == 0) return n;
    } while (!queued_.compare_exchange_weak(queued, queued + take, std::memory_order_relaxed));
    if (take < n) w.Count = static_cast<uint32_t>(take);
    // The ring holds fewer records than the packets taken into account,
    // so it has room; the check stays for safety.
    if (!queue_->Push(std::move(w))) {
      queued_.fetch_sub(take, std::memory_order_relaxed);
      return n;
    }
    return n - take;
  }

  void Start(common::Runtime& runtime, std::shared_ptr<ServerConn> conn) {
    {
      std::lock_guard lock(mutex_);
      conn_ = std::move(conn);
      socket_ = conn_ != nullptr ? conn_->Socket() : nullptr;
    }
    strand_ = socket_ != nullptr ? socket_->GetStrand() : runtime.MakeStrand();
    started_ = true;
    asio::post(*strand_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex_);
      self->Drain();
    });
  }

  // Any task: the queue drops its packets; once this returns, the session
  // is never touched again.
  common::Task<void> AsyncClose() {
    queue_->Close();
    if (!started_) {
      closed_ = true;
      co_return;
    }
    auto close = [self = shared_from_this()](auto handler) {
      auto strand = *self->strand_;
      asio::post(strand, [self = std::move(self), h = std::move(handler)]() mutable {
        std::shared_ptr<ServerConn> conn;
        {
          std::lock_guard lock(self->mutex_);
          self->closed_ = true;
          // A run in flight keeps its buffers until the connection is done.
          if (!self->sending_) self->run_ = SessionRun{};
          conn = std::move(self->conn_);
        }
        conn.reset();
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, std::move(h));
      });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(close), asio::use_awaitable);
  }

  // Wakes the writers collected by a batch: a lone one by a post to its
  // strand, more by a task per group of kWakeGroup (the group travels in
  // the task, without an allocation of its own).
  // On a thread that holds no lock they could need: each writer's send
  // runs here, one after the other, under its send lock.
  static void WakeHere(std::span<void* const> writers) {
    for (size_t i = 0; i < writers.size(); ++i) {
      // The next writers' send state is cold: asked for ahead.
      if (i + 2 < writers.size()) static_cast<Interleaved*>(writers[i + 2])->PrefetchSend();
      if (i + 1 < writers.size()) static_cast<Interleaved*>(writers[i + 1])->PrefetchSocket();
      static_cast<Interleaved*>(writers[i])->Woken();
    }
  }

  // The lines a push reads: of this side and of its queue.
  [[nodiscard]] std::array<const void*, 4> PushLines() const noexcept {
    const auto ring = queue_->PushLines();
    return {&queued_, ring[0], ring[1], ring[2]};
  }

  // The writers a batch collected, as its mode asks.
  static void WakeBatched(std::vector<void*>& writers, common::WakeBatch::Mode mode) {
    if (mode == common::WakeBatch::Mode::Here) {
      WakeHere(writers);
    } else {
      WakeAll(writers);
    }
  }

  static void WakeAll(std::span<void* const> writers) {
    if (writers.size() == 1) {
      WakeNow(static_cast<Interleaved*>(writers.front()));
      return;
    }
    for (size_t at = 0; at < writers.size(); at += kWakeGroup) {
      WakeGroup group;
      group.n = std::min(kWakeGroup, writers.size() - at);
      for (size_t i = 0; i < group.n; ++i) group.writers[i] = static_cast<Interleaved*>(writers[at + i]);
      auto pool = group.writers[0]->strand_->get_inner_executor();
      asio::post(pool, [group] {
        for (size_t i = 0; i < group.n; ++i) group.writers[i]->Woken();
      });
    }
  }

 private:
  static constexpr size_t kWakeGroup = 32;
  // Their kind in a common::WakeBatch.
  static const common::WakeBatch::Kind kWakes;
  struct WakeGroup {
    std::array<Interleaved*, kWakeGroup> writers;
    size_t n = 0;
  };

  // The queue's waker, from the pushing thread (or from Close): keeps
  // itself alive through armed_ until it has run on its strand.
  static void Wake(void* ctx) {
    if (common::WakeBatch::Open()) {
      // A full group goes at once, so that the first readers of a long
      // fan-out send while it queues for the others.
      auto& writers = common::WakeBatch::Woken(kWakes);
      writers.push_back(ctx);
      if (common::WakeBatch::CurrentMode() == common::WakeBatch::Mode::Pool && writers.size() >= kWakeGroup) {
        WakeAll(writers);
        writers.clear();
      }
      return;
    }
    WakeNow(static_cast<Interleaved*>(ctx));
  }

  static void WakeNow(Interleaved* self) {
    asio::post(*self->strand_, [self] { self->Woken(); });
  }

  void PrefetchSend() const noexcept {
    __builtin_prefetch(&mutex_);
    __builtin_prefetch(&armed_);
  }
  // Once PrefetchSend's lines came: the connection's. Its socket is set by
  // Start, before the queue can wake the writer.
  void PrefetchSocket() const noexcept {
    if (socket_ != nullptr) socket_->PrefetchSendNow();
  }

  // Any thread that holds no lock of the writer's session.
  void Woken() {
    std::shared_ptr<Interleaved> keep;  // released after the lock
    std::lock_guard lock(mutex_);
    keep = std::move(armed_);
    Drain();
  }

  // Under the send lock: sends the queued packets, a run at a time, as long
  // as the socket takes them at once; sleeps until the queue has more, or
  // until the connection has written a run it could not take at once.
  void Drain() {
    if (closed_ || sending_ || failed_) return;
    // The thread's run: nothing else uses it before this returns (a send
    // never completes from within SendNow).
    SessionRun& run = t_run;
    while (true) {
      run.Clear();
      SessionWrite w;
      size_t packets = 0;
      while (packets < static_cast<size_t>(kMaxRun) && queue_->TryPull(w)) {
        packets += w.Packets();
        queued_.fetch_sub(w.Packets(), std::memory_order_relaxed);
        run.writes.push_back(std::move(w));
      }
      if (run.writes.empty()) {
        if (queue_->Closed()) return;
        armed_ = shared_from_this();
        if (queue_->Arm(common::Waker{&Wake, this})) return;
        armed_.reset();
        continue;
      }
      if (socket_ == nullptr) {
        Count(run);
        continue;
      }
      Gather(run);
      switch (socket_->SendNow(run.bufs, [this](common::Status ok) { Sent(std::move(ok)); })) {
        case conn::SocketConn::SendOutcome::Sent: Count(run); continue;
        case conn::SocketConn::SendOutcome::Queued:
          // The connection writes from the run's buffers until it is done:
          // the writer takes them over (and the thread the empty ones).
          std::swap(run_, run);
          sending_ = true;
          sending_self_ = shared_from_this();
          return;
        case conn::SocketConn::SendOutcome::Closed:
          run.Clear();
          Stop(conn::ErrClosed);
          return;
      }
    }
  }

  // The run's interleaved frames: a packet framed by its stream is one
  // buffer, any other gets its header here.
  static void Gather(SessionRun& run) {
    run.bufs.clear();
    if (run.headers.size() < run.writes.size()) run.headers.resize(run.writes.size());
    for (size_t i = 0; i < run.writes.size(); ++i) {
      const auto& w = run.writes[i];
      if (w.Run) {
        const auto& frames = w.Run->Frames;
        for (uint32_t k = 0; k < w.Count; ++k) run.bufs.push_back(frames[k].View());
        continue;
      }
      if (w.Framed) {
        run.bufs.push_back(w.Bytes.View());
        continue;
      }
      const int channel = w.Media->TCPChannel + (w.RTCP ? 1 : 0);
      const size_t len = w.Bytes.size();
      run.headers[i] = {0x24, static_cast<uint8_t>(channel), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      run.bufs.emplace_back(run.headers[i].data(), run.headers[i].size());
      run.bufs.push_back(w.Bytes.View());
    }
  }

  // On the connection's strand.
  void Sent(common::Status ok) {
    std::shared_ptr<Interleaved> keep;  // released after the lock
    std::lock_guard lock(mutex_);
    keep = std::move(sending_self_);
    sending_ = false;
    if (closed_ || !ok) {
      ReleaseRun();
      if (!closed_) Stop(ok.error());
      return;
    }
    Count(run_);
    ReleaseRun();
    Drain();
  }

  // The run the connection has written: its buffers go back to this
  // thread when they are larger than its own, else away.
  void ReleaseRun() {
    run_.Clear();
    if (run_.Capacity() > t_run.Capacity()) std::swap(run_, t_run);
    run_ = SessionRun{};
  }

  static void Count(SessionRun& run) {
    for (const auto& w : run.writes) {
      if (w.RTCP) w.Media->CountRTCPSent(w.Bytes.size());
    }
    run.writes.clear();
  }

  void Stop(const common::Error& e) {
    failed_ = true;
    if (!closed_ && on_error_) on_error_(e);
  }

  std::unique_ptr<common::RingBuffer<SessionWrite>> queue_;
  const uint64_t bound_;
  std::atomic<uint64_t> queued_{0};  // packets of the queued records
  std::function<void(common::Error)> on_error_;
  bool started_ = false;
  std::optional<common::Strand> strand_;  // set by Start
  // The send lock: guards what follows. Held while draining (and so while
  // the connection takes a run), never while waiting for anything else.
  std::mutex mutex_;
  std::shared_ptr<ServerConn> conn_;
  conn::SocketConn* socket_ = nullptr;  // of conn_
  bool closed_ = false;
  bool sending_ = false;
  bool failed_ = false;
  std::shared_ptr<Interleaved> armed_;         // while the queue may wake it
  std::shared_ptr<Interleaved> sending_self_;  // while the connection writes for it
  SessionRun run_;                             // the run the connection writes
};

const common::WakeBatch::Kind SessionWriter::Interleaved::kWakes{&SessionWriter::Interleaved::WakeBatched};

SessionWriter::SessionWriter(ServerSession* ss, Protocol protocol, int queue_size)
    : ss_(ss), protocol_(protocol), queue_size_(queue_size) {}

SessionWriter::~SessionWriter() = default;

common::Status SessionWriter::Initialize(common::Runtime& runtime, std::function<void(common::Error)> on_error) {
  if (protocol_ == ProtocolTCP) {
    const uint64_t bound = queue_size_ < 0 ? 0 : static_cast<uint64_t>(queue_size_);
    auto queue = common::RingBuffer<SessionWrite>::New(bound, kRingSlotsTCP);
    if (!queue) return common::Fail(queue.error());
    tcp_ = std::make_shared<Interleaved>(std::move(*queue), bound, std::move(on_error));
    runtime_ = &runtime;
    return common::Ok();
  }
  // The gathering buffers grow with the runs, which are kept short: a
  // reader costs memory for what it has in flight, not for its queue's bound.
  processor_.BufferSize = queue_size_;
  processor_.MaxRun = kMaxRun;
  processor_.RingSlots = kRingSlotsUDP;
  processor_.OnError = std::move(on_error);
  processor_.OnFlush = [this]() { return Flush(); };
  return processor_.Initialize(runtime);
}

void SessionWriter::Start() {
  if (tcp_) {
    tcp_->Start(*runtime_, TCPConn);
    return;
  }
  processor_.Start();
}

std::array<const void*, 5> SessionWriter::PushLines() const noexcept {
  if (!tcp_) return {};
  const auto side = tcp_->PushLines();
  return {&tcp_, side[0], side[1], side[2], side[3]};
}

size_t SessionWriter::Push(SessionWrite w) {
  if (tcp_) return tcp_->Push(std::move(w));
  return processor_.Push(SessionWriteJob{this, std::move(w)}) ? 0 : 1;
}

common::Task<void> SessionWriter::AsyncClose() {
  if (tcp_) {
    co_await tcp_->AsyncClose();
    co_return;
  }
  co_await processor_.AsyncClose();
}

common::Task<common::Status> SessionWriter::Flush() {
  common::Status ok = FlushUDP();
  if (ok) {
    for (const auto& w : pending_) {
      if (w.RTCP) w.Media->CountRTCPSent(w.Bytes.size());
    }
  }
  pending_.clear();
  co_return ok;
}

common::Status SessionWriter::FlushUDP() {
  auto* rtp = ss_->Srv()->UDPRTPListener();
  auto* rtcp = ss_->Srv()->UDPRTCPListener();
  std::array<UDPDatagram, 64> rtp_batch;
  std::array<UDPDatagram, 64> rtcp_batch;
  size_t nrtp = 0;
  size_t nrtcp = 0;
  for (size_t i = 0; i < pending_.size(); ++i) {
    const auto& w = pending_[i];
    const auto& to = w.RTCP ? w.Media->UDPRTCPWriteAddr : w.Media->UDPRTPWriteAddr;
    if (!to) continue;
    if (w.RTCP) {
      rtcp_batch[nrtcp++] = UDPDatagram{w.Bytes.View(), &*to};
    } else {
      rtp_batch[nrtp++] = UDPDatagram{w.Bytes.View(), &*to};
    }
    const bool last = i + 1 == pending_.size();
    if (nrtp == rtp_batch.size() || (last && nrtp > 0)) {
      if (auto ok = rtp->WriteMany({rtp_batch.data(), nrtp}); !ok) return ok;
      nrtp = 0;
    }
    if (nrtcp == rtcp_batch.size() || (last && nrtcp > 0)) {
      if (auto ok = rtcp->WriteMany({rtcp_batch.data(), nrtcp}); !ok) return ok;
      nrtcp = 0;
    }
  }
  return common::Ok();
}

// ---- Format -------------------------------------------------------------------

ServerSessionFormat::ServerSessionFormat(ServerSessionMedia* ssm, std::shared_ptr<format::Format> f,
                                         uint32_t local_ssrc)
    : ReceiveFormat(std::move(f), local_ssrc), ssm_(ssm) {}

ServerSessionFormat::~ServerSessionFormat() = default;

common::Status ServerSessionFormat::Initialize() {
  ServerSession* ss = ssm_->ss_;
  Server* s = ss->Srv();
  auto& clock = s->Clock();
  auto* reports = s->Reports();
  if (reports == nullptr) return common::Fail(liberrors::ErrClientTerminated{});

  if (ss->Recording() || ssm_->IsBackChannel()) {
    receiver_ = std::make_unique<rtpreceiver::Receiver>();
    receiver_->ClockRate = Format()->ClockRate();
    receiver_->LocalSSRC = LocalSSRC();
    receiver_->UnrealiableTransport = ss->MediaProtocol() != ProtocolTCP;
    receiver_->Period = s->ReceiverReportPeriod();
    if (auto ok = receiver_->Initialize(clock.Now()); !ok) return ok;
    send_receiver_reports_ = ss->MediaProtocol() != ProtocolTCP;
  } else {
    sender_ = std::make_unique<rtpsender::Sender>();
    sender_->ClockRate = Format()->ClockRate();
    sender_->Period = s->SenderReportPeriod();
    if (auto ok = sender_->Initialize(); !ok) return ok;
    sender_line_ = sender_.get();
    send_sender_reports_ = !s->DisableRTCPSenderReports;
  }
  reports->Add(this);
  scheduled_ = true;
  return common::Ok();
}

std::optional<common::SteadyTime> ServerSessionFormat::NextReport() {
  std::lock_guard lock(mutex_);
  if (receiver_) return receiver_->NextReport();
  if (sender_) return sender_->NextReport();
  return std::nullopt;
}

void ServerSessionFormat::ReportDue(common::SteadyTime now) {
  std::optional<rtcp::Packet> pkt;
  {
    std::lock_guard lock(mutex_);
    if (receiver_) {
      if (auto r = receiver_->Report(now); r && send_receiver_reports_) pkt.emplace(std::move(*r));
    } else if (sender_) {
      if (auto r = sender_->Report(now); r && send_sender_reports_) pkt.emplace(std::move(*r));
    }
  }
  if (pkt) (void)ssm_->WritePacketRTCP(*pkt);
}

common::Task<void> ServerSessionFormat::AsyncClose() {
  if (!scheduled_) co_return;
  scheduled_ = false;
  co_await ssm_->ss_->Srv()->Reports()->Remove(this);
}

common::Status ServerSessionFormat::WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp) {
  Server* s = ssm_->ss_->Srv();
  pkt.SSRC = LocalSSRC();
  const int max = s->MaxPacketSize - (ssm_->SRTPOut ? SRTPOverheadBytes : 0);
  auto bytes = MarshalRTP(pkt, static_cast<size_t>(max));
  if (!bytes) return common::Fail(bytes.error());
  if (ssm_->SRTPOut) {
    common::Bytes enc(bytes->begin(), bytes->end());
    if (auto ok = ssm_->SRTPOut->EncryptRTP(enc); !ok) return ok;
    *bytes = common::SharedBytes(std::move(enc));
  }
  return WritePacketRTPEncoded(pkt, ntp, Format()->PTSEqualsDTS(pkt.Payload), *bytes);
}

common::Status ServerSessionFormat::WritePacketRTPEncoded(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts,
                                                          const common::SharedBytes& bytes,
                                                          const common::SharedBytes* frame) {
  const SentRTP sent{pkt.SequenceNumber,
                     pkt.Timestamp,
                     pkt.SSRC,
                     static_cast<uint32_t>(pkt.Payload.size()),
                     pts_equals_dts,
                     ntp,
                     ssm_->ss_->Srv()->Clock().Now()};
  CountRTPRun({&sent, 1}, bytes.size());
  if (frame != nullptr) return ssm_->ss_->Push(SessionWrite{*frame, ssm_, false, true});
  return ssm_->ss_->Push(SessionWrite{bytes, ssm_, false});
}

void ServerSessionFormat::CountRTPRun(std::span<const SentRTP> pkts, size_t bytes) {
  if (sender_) {
    bool reschedule = false;
    {
      std::lock_guard lock(mutex_);
      for (const SentRTP& p : pkts) {
        sender_->ProcessSent(p.SequenceNumber, p.Timestamp, p.SSRC, p.PayloadSize, p.NTP, p.PTSEqualsDTS, p.Now);
        if (p.PTSEqualsDTS && !anchored_) {
          anchored_ = true;
          reschedule = true;
        }
      }
    }
    // The first anchoring packet makes the first report due.
    if (reschedule) ssm_->ss_->Srv()->Reports()->Reschedule(this);
  }
  ssm_->CountRTPQueued(bytes);
}

void ServerSessionFormat::CountRTPRun(const rtpsender::SentRun& run, size_t bytes) {
  if (sender_) {
    bool reschedule = false;
    {
      std::lock_guard lock(mutex_);
      sender_->ProcessRun(run);
      if (run.Anchored && !anchored_) {
        anchored_ = true;
        reschedule = true;
      }
    }
    // The first anchoring packet makes the first report due.
    if (reschedule) ssm_->ss_->Srv()->Reports()->Reschedule(this);
  }
  ssm_->CountRTPQueued(bytes);
}

// ---- Media --------------------------------------------------------------------

ServerSessionMedia::ServerSessionMedia(ServerSession* ss, std::shared_ptr<description::Media> media,
                                       std::map<uint8_t, uint32_t> local_ssrcs)
    : ss_(ss), media_(std::move(media)), local_ssrcs_(std::move(local_ssrcs)) {}

ServerSessionMedia::~ServerSessionMedia() = default;

common::Status ServerSessionMedia::Initialize() {
  for (const auto& f : media_->Formats) {
    const uint8_t pt = f->PayloadType();
    if (formats_.count(pt) != 0) continue;
    auto ssf = std::make_unique<ServerSessionFormat>(this, f, local_ssrcs_[pt]);
    if (auto ok = ssf->Initialize(); !ok) return ok;
    AddFormat(pt, ssf.get());
    if (first_format_ == nullptr) {
      first_format_ = ssf.get();
      first_payload_type_ = pt;
    }
    formats_[pt] = std::move(ssf);
  }
  // A publisher's RTCP brings sender reports; a reader's, reception reports
  // about what the session sends.
  SetPeerReports(ss_->Recording() ? PeerReports::Sender : PeerReports::Reception);
  if (ss_->MediaProtocol() == ProtocolTCP) {
    ss_->RegisterTCPCallback(TCPChannel, [this](common::Bytes& buf, size_t n) { return ReadRTPTCPFromClient(buf, n); });
    ss_->RegisterTCPCallback(TCPChannel + 1,
                             [this](common::Bytes& buf, size_t n) { return ReadRTCPTCPFromClient(buf, n); });
  }
  return common::Ok();
}

ServerSessionFormat* ServerSessionMedia::FormatByPayloadType(uint8_t pt) const {
  if (first_format_ != nullptr && pt == first_payload_type_) return first_format_;
  auto it = formats_.find(pt);
  return it == formats_.end() ? nullptr : it->second.get();
}

common::Status ServerSessionMedia::Start() {
  if (ss_->MediaProtocol() != ProtocolUDP) return common::Ok();
  Server* s = ss_->Srv();
  const auto ip = ss_->Author()->RemoteAddr().address();
  if (ss_->Recording()) {
    if (auto ok = OpenNAT(); !ok) return ok;
  }
  // Only a back channel carries RTP from a reading client.
  if (ss_->Recording() || IsBackChannel()) {
    s->UDPRTPListener()->AddClient(ip, UDPRTPReadPort,
                                   [this](common::Bytes& buf, size_t n) { return ReadRTPUDPFromClient(buf, n); });
  }
  s->UDPRTCPListener()->AddClient(ip, UDPRTCPReadPort,
                                  [this](common::Bytes& buf, size_t n) { return ReadRTCPUDPFromClient(buf, n); });
  return common::Ok();
}

void ServerSessionMedia::Stop() {
  if (ss_->MediaProtocol() != ProtocolUDP) return;
  Server* s = ss_->Srv();
  const auto ip = ss_->Author()->RemoteAddr().address();
  s->UDPRTPListener()->RemoveClient(ip, UDPRTPReadPort);
  s->UDPRTCPListener()->RemoveClient(ip, UDPRTCPReadPort);
}

common::Task<void> ServerSessionMedia::AsyncClose() {
  Stop();
  for (auto& [pt, f] : formats_) co_await f->AsyncClose();
}

common::Status ServerSessionMedia::WritePacketRTCP(const rtcp::Packet& pkt) {
  auto bytes = rtcp::Marshal(pkt);
  if (!bytes) return common::Fail(bytes.error());
  const int max = ss_->Srv()->MaxPacketSize - (SRTPOut ? SRTCPOverheadBytes : 0);
  if (bytes->size() > static_cast<size_t>(max)) return common::Fail("packet is too big");
  if (SRTPOut) {
    if (auto ok = SRTPOut->EncryptRTCP(*bytes); !ok) return ok;
  }
  return WritePacketRTCPEncoded(common::SharedBytes(std::move(*bytes)));
}

common::Status ServerSessionMedia::WritePacketRTCPEncoded(const common::SharedBytes& bytes) {
  return ss_->Push(SessionWrite{bytes, this, true});
}

// ---- Reading ------------------------------------------------------------------

bool ServerSessionMedia::ReadRTPUDPFromClient(common::Bytes& buf, size_t n) {
  ss_->TouchUDP();
  return ReadRTPUDP(buf, n, ss_->Srv()->Clock().Now());
}

bool ServerSessionMedia::ReadRTCPUDPFromClient(common::Bytes& buf, size_t n) {
  ss_->TouchUDP();
  return ReadRTCPUDP(buf, n, ss_->Srv()->Clock().Now());
}

bool ServerSessionMedia::ReadRTPTCPFromClient(common::Bytes& buf, size_t n) {
  // Only a back channel carries RTP from a reading client; anything else
  // on its channel is ignored, not even counted.
  if (!ss_->Recording() && !IsBackChannel()) return false;
  return ReadRTPTCP(buf, n, ss_->Srv()->Clock().Now());
}

bool ServerSessionMedia::ReadRTCPTCPFromClient(common::Bytes& buf, size_t n) {
  return ReadRTCPTCP(buf, n, ss_->Srv()->Clock().Now());
}

common::Status ServerSessionMedia::OpenNAT() {
  Server* s = ss_->Srv();
  // An empty RTP packet (version 2, every other field zero) and an empty
  // receiver report open the client's NAT and firewall towards us.
  common::Bytes rtp(12, 0);
  rtp[0] = 0x80;
  auto rtcp_bytes = rtcp::Marshal(rtcp::Packet(rtcp::ReceiverReport{}));
  if (!rtcp_bytes) return common::Fail(rtcp_bytes.error());
  if (SRTPOut) {
    if (auto ok = SRTPOut->EncryptRTP(rtp); !ok) return ok;
    if (auto ok = SRTPOut->EncryptRTCP(*rtcp_bytes); !ok) return ok;
  }
  if (auto ok = s->UDPRTPListener()->Write(rtp, *UDPRTPWriteAddr); !ok) return ok;
  return s->UDPRTCPListener()->Write(*rtcp_bytes, *UDPRTCPWriteAddr);
}

void ServerSessionMedia::OnDecodeError(const common::Error& e) { ss_->OnDecodeError(e); }

void ServerSessionMedia::OnPacketsLost(uint64_t lost) { ss_->OnPacketsLost(lost); }

}  // namespace rivelka::detail
