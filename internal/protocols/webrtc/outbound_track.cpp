/*
 * Sends media packets and data channel messages through a peer connection that these classes do
 * not own. A track write stamps and counts its packets under the mutex, then passes them to the
 * connection after unlocking. Sender reports run as a timed task on the connection's strand, and
 * data messages are posted to the strand they were given. A null pc_ marks a record as not set up
 * or closed, and tasks reach their object through weak pointers, so a queued task does not keep it
 * alive.
 */
#include "internal/protocols/webrtc/outbound_track.hpp"

#include <span>

#include "webrtclib/peer/peer_connection_driver.hpp"

namespace velm::protocols::webrtc {

OutboundTrack::~OutboundTrack() { close(); }

common::Status OutboundTrack::setup(webrtclib::peer::PeerConnection& pc, size_t index, common::Strand strand) {
  std::lock_guard lock(mutex_);
  sender_.ClockRate = static_cast<int>(Caps.ClockRate);
  sender_.Period = std::chrono::seconds(1);
  // Comes before pc_ is set, so after a failure the track still counts as not set up and writes
  // are refused.
  COMMON_RETURN_IF_ERROR(sender_.Initialize());
  pc_ = &pc;
  index_ = index;
  ssrc_.store(pc.LocalSSRC(index), std::memory_order_relaxed);
  strand_ = strand;
  reports_ = std::make_unique<common::DeadlineTask>(strand, common::SteadyClock());
  reports_->Start(
      [this] {
        std::lock_guard l(mutex_);
        return sender_.NextReport();
      },
      [this](common::SteadyTime now) {
        std::optional<rivelka::rtcp::SenderReport> report;
        webrtclib::peer::PeerConnection* pc = nullptr;
        {
          std::lock_guard l(mutex_);
          report = sender_.Report(now);
          pc = pc_;
        }
        // The pointer was copied under the lock, but the write happens outside it, so media
        // writers are not held up. A track closed in the meantime reads as null and sends nothing.
        if (report && pc != nullptr) {
          const rivelka::rtcp::Packet pkt(std::move(*report));
          (void)pc->WriteRTCP(std::span<const rivelka::rtcp::Packet>(&pkt, 1));
        }
      });
  return common::Ok();
}

common::Status OutboundTrack::WriteRTPWithNTP(rivelka::rtp::Packet& pkt, rivelka::ntp::Time ntp) {
  return WriteRTPWithNTP(std::span<rivelka::rtp::Packet>(&pkt, 1), ntp);
}

common::Status OutboundTrack::WriteRTPWithNTP(std::span<rivelka::rtp::Packet> pkts, rivelka::ntp::Time ntp) {
  // An empty batch succeeds even before setup and does not count as the first packet.
  if (pkts.empty()) return common::Ok();
  webrtclib::peer::PeerConnection* pc = nullptr;
  size_t index = 0;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (pc_ == nullptr) return common::Fail("track not set up");
    const uint32_t ssrc = ssrc_.load(std::memory_order_relaxed);
    const auto now = common::SteadyClock().Now();
    // The whole batch is counted under one lock with one clock reading, so packets of concurrent
    // calls do not interleave in the statistics.
    for (auto& pkt : pkts) {
      pkt.SSRC = ssrc;
      sender_.ProcessPacket(pkt, ntp, true, now);
    }
    // True for a single batch in the track's life; later ones leave the report schedule alone.
    first = !anchored_;
    anchored_ = true;
    pc = pc_;
    index = index_;
    // The first packet makes the first report due: the report task learns
    // it on its strand.
    if (first) {
      boost::asio::post(*strand_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        common::DeadlineTask* reports = nullptr;
        {
          std::lock_guard l(self->mutex_);
          if (self->pc_ != nullptr) reports = self->reports_.get();
        }
        // Outside the lock: the task reads the next instant at once.
        if (reports != nullptr) reports->Reschedule();
      });
    }
  }
  // Uses the copied pointer without the lock, relying on the connection outliving the track, as
  // setup requires.
  pc->WriteTrackRTP(index, std::span<const rivelka::rtp::Packet>(pkts.data(), pkts.size()));
  return common::Ok();
}

std::optional<rivelka::rtpsender::Stats> OutboundTrack::SenderStats() const {
  std::lock_guard lock(mutex_);
  return sender_.Stats();
}

void OutboundTrack::close() {
  common::DeadlineTask* reports = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Cleared before the closed_ test, so from here on new writes fail with "track not set up".
    pc_ = nullptr;
    // Closed once: the last owner may drop a closed track on a pool
    // thread, where the blocking close must not run again.
    if (closed_) return;
    closed_ = true;
    reports = reports_.get();
  }
  // The task stays until the track goes: a reschedule posted before may
  // still reach it, and does nothing once it is closed.
  if (reports != nullptr) reports->Close();
}

void OutboundDataChannel::setup(webrtclib::peer::PeerConnection& pc, common::Strand strand) {
  std::lock_guard lock(mutex_);
  pc_ = &pc;
  strand_ = std::move(strand);
}

void OutboundDataChannel::opened(uint16_t id) {
  std::lock_guard lock(mutex_);
  id_ = id;
}

void OutboundDataChannel::Write(common::ByteView data) {
  std::lock_guard lock(mutex_);
  // Until both setup and opened have run there is no stream id to send on, so the message is
  // dropped silently.
  if (pc_ == nullptr || !id_ || !strand_) return;
  // The bytes are copied because `data` is only a view and the caller may reuse its buffer once
  // Write returns.
  boost::asio::post(*strand_, [weak = weak_from_this(), id = *id_, bytes = common::Bytes(data.begin(), data.end())] {
    auto self = weak.lock();
    if (!self) return;
    webrtclib::peer::PeerConnection* pc = nullptr;
    {
      std::lock_guard l(self->mutex_);
      // Read again on the strand, so a message still queued when close runs is dropped.
      pc = self->pc_;
    }
    if (pc != nullptr) (void)pc->Send(id, bytes, true);
  });
}

void OutboundDataChannel::close() {
  std::lock_guard lock(mutex_);
  // Clearing the pointer is enough: Write and tasks already queued both check it.
  pc_ = nullptr;
}

}  // namespace velm::protocols::webrtc
