// What a reading peer connection receives: one remote media track.
//
// The connection makes a track for each remote stream it gathers
// (`initialize`), starts them all when its owner starts reading (`start`)
// and ends them when it ends (`close`). A started track reads its packets
// on a thread of its own and hands each, in order, to `OnPacketRTP`:
//
//   track->OnPacketRTP = [&](rtp::Packet& pkt) { stream.WriteUnit(...); };   // before start
//
// On the way packets are reordered and counted (a receiver report every
// second; lost packets logged at most once a second as "%d RTP %s lost"),
// renumbered from a random start without the padding-only packets that
// senders use to probe bandwidth (the numbers handed on stay consecutive
// across them), and stripped of the transport-wide congestion-control header
// extension, which only the connection reads. The peer's sender reports give
// each packet its absolute time (PacketNTP); a video sender is asked for a
// key frame every 2 s.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/actor.hpp"
#include "common/deadline_task.hpp"
#include "common/runtime.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/logger/writer.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtptime/global_decoder.hpp"
#include "webrtclib/jsep/answer.hpp"
#include "webrtclib/rtp/media_receiver.hpp"

namespace velm::protocols::webrtc {

// Removes the header extension element with this id, in place; a packet
// left without elements loses its extension header (flag off, profile 0).
// Nothing happens for id 0 or a packet without that element.
void stripTWCCExtension(rivelka::rtp::Packet& pkt, uint8_t twcc_ext_id);

// The renumbering of one track: the first packet with payload takes the
// number `start`, every later one its distance to that packet, less the
// padding-only packets dropped in between.
class SequenceRenumberer {
 public:
  explicit SequenceRenumberer(uint16_t start) : offset_(start) {}

  // Renumbers a packet with payload and returns true; returns false for a
  // padding-only packet, which is to be dropped.
  [[nodiscard]] bool Process(rivelka::rtp::Packet& pkt);

 private:
  uint16_t offset_;
  bool set_ = false;
};

class InboundTrack final : public rivelka::rtptime::GlobalDecoderTrack {
 public:
  // What the connection knows of a remote stream.
  struct Remote {
    std::shared_ptr<webrtclib::rtp::RemoteTrack> Track;  // its packets and RTCP
    webrtclib::jsep::MediaKind Kind = webrtclib::jsep::MediaKind::Video;
    webrtclib::jsep::Codec Codec;
    std::vector<webrtclib::jsep::HeaderExtension> Extensions;
    int MidIndex = 0;  // position of its media section in the remote description
    std::string Rid;   // empty without simulcast
    int RidIndex = 0;  // position of the rid within its section
    // Writes RTCP packets through the connection; false when not sent.
    std::function<bool(std::span<const rivelka::rtcp::Packet>)> WriteRTCP;
    logger::Writer* Log = nullptr;  // not owned
  };

  // Runs on the track's reading thread, for every packet in order; set
  // before start.
  std::function<void(rivelka::rtp::Packet&)> OnPacketRTP;
  // A counter that OnPacketRTP reports through (shared by the tracks of a
  // connection); stopped when the track closes. Set before start.
  std::shared_ptr<counterdumper::Dumper> CallbackCounter;

  InboundTrack(common::Runtime& runtime, Remote remote);
  ~InboundTrack() override;
  InboundTrack(const InboundTrack&) = delete;
  InboundTrack& operator=(const InboundTrack&) = delete;

  // Finds the congestion-control extension's id; OnPacketRTP does nothing.
  void initialize();
  // Starts the reading thread, the reports and (video) the key-frame
  // requests. Once.
  void start();
  // Ends the reading (the remote track's reads end), the reports and the
  // requests, and waits for them. Idempotent.
  void close();

  [[nodiscard]] const webrtclib::jsep::Codec& Codec() const { return remote_.Codec; }
  [[nodiscard]] webrtclib::jsep::MediaKind Kind() const { return remote_.Kind; }
  [[nodiscard]] int ClockRate() const override { return static_cast<int>(remote_.Codec.ClockRate); }
  [[nodiscard]] bool PTSEqualsDTS(const rivelka::rtp::Packet&) const override { return true; }
  // The absolute time of a packet, from the peer's last sender report.
  [[nodiscard]] std::optional<rivelka::ntp::Time> PacketNTP(const rivelka::rtp::Packet& pkt) const;
  // The reception statistics; nothing before the first packet.
  [[nodiscard]] std::optional<rivelka::rtpreceiver::Stats> ReceiverStats() const;

  [[nodiscard]] int midIndex() const { return remote_.MidIndex; }
  [[nodiscard]] const std::string& rid() const { return remote_.Rid; }
  [[nodiscard]] int ridIndex() const { return remote_.RidIndex; }
  [[nodiscard]] const webrtclib::rtp::RemoteTrackInfo& Info() const { return remote_.Track->Info(); }
  [[nodiscard]] uint8_t twccExtID() const { return twcc_ext_id_; }

 private:
  void Read();
  common::Task<void> RequestKeyFrames();

  common::Runtime& runtime_;
  Remote remote_;
  uint8_t twcc_ext_id_ = 0;
  mutable std::mutex mutex_;  // the receiver, between the reading thread and the reports
  rivelka::rtpreceiver::Receiver receiver_;
  counterdumper::Dumper lost_;
  std::unique_ptr<common::Actor> actor_;
  std::unique_ptr<common::DeadlineTask> reports_;
  std::thread reader_;
  std::mutex life_mutex_;  // start against close, which may come from another thread
  std::atomic<bool> started_{false};
  bool closed_ = false;  // under life_mutex_
};

}  // namespace velm::protocols::webrtc
