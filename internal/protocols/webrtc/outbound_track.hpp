// What a publishing peer connection sends: one outgoing media track per
// kind, and data channels.
//
// The owner (the conversion from a path's stream) fills `Caps` or `Label`
// and appends the record to the connection's lists before `Start`; `Start`
// binds each record to the stack's connection (`setup`), and the connection
// ends them when it ends (`close`). From then on the owner writes from its
// reader's thread:
//
//   track->WriteRTPWithNTP(pkt, ntp);     // any thread; the error may be ignored
//   channel->Write(klv_bytes);            // one message, dropped before the channel opened
//
// Each track keeps the statistics and sender reports of what it sent (a
// report every second, from its first packet on); RTCP that the peer sends
// about the track is read and dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/asio.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "internal/protocols/webrtc/codecs.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpsender/sender.hpp"

namespace webrtclib::peer {
class PeerConnection;
}

namespace velm::protocols::webrtc {

// Made with std::make_shared (the connection's tasks hold it weakly).
class OutboundTrack : public std::enable_shared_from_this<OutboundTrack> {
 public:
  // The codec offered for the track.
  CodecCapability Caps;

  OutboundTrack() = default;
  ~OutboundTrack();
  OutboundTrack(const OutboundTrack&) = delete;
  OutboundTrack& operator=(const OutboundTrack&) = delete;

  // Binds the track to local track `index` of the stack's connection
  // (which must outlive it) and starts its sender reports on `strand`.
  // Fails with the sender's error.
  [[nodiscard]] common::Status setup(webrtclib::peer::PeerConnection& pc, size_t index, common::Strand strand);

  // Sends one packet: it takes the track's SSRC, is counted by the sender
  // statistics (with `ntp` as its absolute time) and leaves with the
  // negotiated payload type. Any thread. Fails with "track not set up"
  // before setup and after close; a packet the connection cannot send yet
  // is dropped by the stack.
  common::Status WriteRTPWithNTP(rivelka::rtp::Packet& pkt, rivelka::ntp::Time ntp);
  // The same for packets of one instant, which leave in one write of the
  // connection (one sendmmsg on UDP).
  common::Status WriteRTPWithNTP(std::span<rivelka::rtp::Packet> pkts, rivelka::ntp::Time ntp);

  // The SSRC the track is sent with; 0 before setup.
  [[nodiscard]] uint32_t SSRC() const { return ssrc_.load(std::memory_order_relaxed); }
  // The sender's statistics; nothing before the first packet.
  [[nodiscard]] std::optional<rivelka::rtpsender::Stats> SenderStats() const;

  // Stops the sender reports and waits for them (a blocking wait: not from
  // a pool thread). Idempotent: once closed, the track may be dropped on
  // any thread.
  void close();

 private:
  mutable std::mutex mutex_;
  webrtclib::peer::PeerConnection* pc_ = nullptr;  // not owned; null before setup and after close
  size_t index_ = 0;
  std::atomic<uint32_t> ssrc_{0};
  rivelka::rtpsender::Sender sender_;
  std::unique_ptr<common::DeadlineTask> reports_;
  std::optional<common::Strand> strand_;
  bool anchored_ = false;
  bool closed_ = false;
};

// Made with std::make_shared.
class OutboundDataChannel : public std::enable_shared_from_this<OutboundDataChannel> {
 public:
  std::string Label;

  // Binds the channel to the stack's connection (which must outlive it);
  // the connection opens it, unordered, once connected.
  void setup(webrtclib::peer::PeerConnection& pc, common::Strand strand);
  // The channel was opened with this stream id (on the connection's strand).
  void opened(uint16_t id);
  // Sends one binary message; dropped before the channel opened. Any thread.
  void Write(common::ByteView data);
  // No more messages. Idempotent.
  void close();

 private:
  std::mutex mutex_;
  webrtclib::peer::PeerConnection* pc_ = nullptr;
  std::optional<common::Strand> strand_;
  std::optional<uint16_t> id_;
};

}  // namespace velm::protocols::webrtc
