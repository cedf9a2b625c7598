/*
 * Runs the receiving side of one remote track. A dedicated thread blocks in ReadRTP, passes each
 * packet through the shared receiver for ordering and loss counts, then renumbers it, strips it
 * and hands it to the callback. Receiver reports and key-frame requests run apart from that
 * thread, on an actor's strand. The receiver is the state both sides touch, so it is used under
 * mutex_, while life_mutex_ orders start against close. The order is initialize, then setting the
 * callback, then start, then close.
 */
#include "internal/protocols/webrtc/inbound_track.hpp"

#include <algorithm>

#include "common/random.hpp"
#include "common/sync.hpp"
#include "internal/protocols/webrtc/random.hpp"
#include "webrtclib/jsep/codec.hpp"

namespace velm::protocols::webrtc {

namespace {

constexpr std::chrono::seconds kKeyFrameInterval{2};
constexpr std::chrono::seconds kReportPeriod{1};

}  // namespace

void stripTWCCExtension(rivelka::rtp::Packet& pkt, uint8_t twcc_ext_id) {
  // Id 0 stands for an extension that was not negotiated, so it must not be searched for.
  if (twcc_ext_id == 0 || !pkt.Extension) return;
  auto& ext = pkt.Extensions;
  const auto it = std::find_if(ext.begin(), ext.end(), [&](const auto& e) { return e.ID == twcc_ext_id; });
  if (it == ext.end()) return;
  ext.erase(it);
  if (ext.empty()) {
    pkt.Extension = false;
    pkt.ExtensionProfile = 0;
  }
}

// The offset turns the sender's numbers into ours, modulo 65536. With start 1000 and a first
// packet 50, offset_ becomes 950, so 50 leaves as 1000 and 51 as 1001. If 52 is padding, offset_
// drops to 949 and 53 leaves as 1002. A lost packet does not change the offset, so its gap stays
// visible.
bool SequenceRenumberer::Process(rivelka::rtp::Packet& pkt) {
  if (pkt.Payload.empty()) {
    // Before the first payload packet offset_ still holds the start number, so leading padding
    // must not lower it.
    if (set_) --offset_;
    return false;
  }
  if (!set_) {
    offset_ = static_cast<uint16_t>(offset_ - pkt.SequenceNumber);
    set_ = true;
  }
  pkt.SequenceNumber = static_cast<uint16_t>(pkt.SequenceNumber + offset_);
  return true;
}

InboundTrack::InboundTrack(common::Runtime& runtime, Remote remote)
    : runtime_(runtime), remote_(std::move(remote)), lost_(runtime) {}

InboundTrack::~InboundTrack() { close(); }

void InboundTrack::initialize() {
  OnPacketRTP = [](rivelka::rtp::Packet&) {};
  twcc_ext_id_ = 0;
  for (const auto& e : remote_.Extensions) {
    // The range check keeps the cast to uint8_t exact and leaves 0 free to mean "none". The first
    // match wins.
    if (e.URI == webrtclib::jsep::ExtTransportCC && e.ID > 0 && e.ID < 256) {
      twcc_ext_id_ = static_cast<uint8_t>(e.ID);
      break;
    }
  }
}

void InboundTrack::start() {
  // Under the lifecycle lock for the whole start: a close from another
  // thread (the connection ending while it starts reading) either comes
  // first, and the track never starts, or waits for a complete start and
  // ends it.
  std::lock_guard life(life_mutex_);
  if (started_ || closed_) return;
  started_ = true;
  lost_.OnReport = [log = remote_.Log](uint64_t n) {
    if (log != nullptr) log->Log(logger::Level::Warn, "%d RTP %s lost", n, n == 1 ? "packet" : "packets");
  };
  lost_.Start();

  actor_ = std::make_unique<common::Actor>(runtime_);
  {
    std::lock_guard lock(mutex_);
    receiver_.ClockRate = ClockRate();
    receiver_.LocalSSRC = common::RandomUint32();
    receiver_.UnrealiableTransport = true;
    receiver_.Period = kReportPeriod;
    (void)receiver_.Initialize(common::SteadyClock().Now());  // fails only on a zero period
  }
  reports_ = std::make_unique<common::DeadlineTask>(actor_->GetStrand(), common::SteadyClock());
  reports_->Start(
      [this] {
        std::lock_guard lock(mutex_);
        return receiver_.NextReport();
      },
      [this](common::SteadyTime now) {
        std::optional<rivelka::rtcp::ReceiverReport> report;
        {
          std::lock_guard lock(mutex_);
          report = receiver_.Report(now);
        }
        // Written after mutex_ is released, so a slow write does not hold up the reading thread.
        if (report && remote_.WriteRTCP) {
          const rivelka::rtcp::Packet pkt(std::move(*report));
          (void)remote_.WriteRTCP(std::span<const rivelka::rtcp::Packet>(&pkt, 1));
        }
      });
  if (remote_.Kind == webrtclib::jsep::MediaKind::Video) {
    actor_->Spawn([this]() -> common::Task<void> { co_await RequestKeyFrames(); });
  }
  // Started last: Read uses the receiver and the loss counter, which must be set up by then.
  reader_ = std::thread([this] { Read(); });
}

// Reads until the remote track closes. The peer's RTCP about the stream
// (its sender reports) is taken between packets: it matters only while
// packets come.
void InboundTrack::Read() {
  // Without a random number the numbering starts at 0 rather than failing the track.
  auto start = randUint16();
  SequenceRenumberer renumber(start ? *start : 0);
  while (true) {
    auto pkt = remote_.Track->ReadRTP();
    if (!pkt) return;
    const auto now = common::SteadyClock().Now();
    rivelka::rtpreceiver::Receiver::Processed processed;
    {
      std::lock_guard lock(mutex_);
      rivelka::rtcp::Packet rtcp;
      // Waiting RTCP is taken before the packet is processed, so PacketNTP can already use a
      // sender report that came with it.
      while (remote_.Track->TryReadRTCP(rtcp)) {
        if (const auto* sr = std::get_if<rivelka::rtcp::SenderReport>(&rtcp)) receiver_.ProcessSenderReport(*sr, now);
      }
      processed = receiver_.ProcessPacket2(std::move(*pkt), now, true);
    }
    if (processed.Lost != 0) lost_.Add(processed.Lost);
    // The lock is released here because OnPacketRTP may call PacketNTP, which takes the same
    // non-recursive mutex. One read can yield no packet or several, depending on reordering.
    for (auto& p : processed.Packets) {
      if (!renumber.Process(p)) continue;
      stripTWCCExtension(p, twcc_ext_id_);
      OnPacketRTP(p);
    }
  }
}

// A picture loss indication every 2 s, the first 2 s after the start,
// until a write fails.
common::Task<void> InboundTrack::RequestKeyFrames() {
  common::Timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.Reset(kKeyFrameInterval);
    co_await timer.Wait();
    const rivelka::rtcp::Packet pli(rivelka::rtcp::PictureLossIndication{0, remote_.Track->Info().SSRC});
    // An unset WriteRTCP ends the requests just as a failed write does.
    if (!remote_.WriteRTCP || !remote_.WriteRTCP(std::span<const rivelka::rtcp::Packet>(&pli, 1))) co_return;
  }
}

std::optional<rivelka::ntp::Time> InboundTrack::PacketNTP(const rivelka::rtp::Packet& pkt) const {
  std::lock_guard lock(mutex_);
  return receiver_.PacketNTP(pkt.Timestamp);
}

std::optional<rivelka::rtpreceiver::Stats> InboundTrack::ReceiverStats() const {
  std::lock_guard lock(mutex_);
  if (!started_) return std::nullopt;
  return receiver_.Stats();
}

void InboundTrack::close() {
  bool started = false;
  {
    std::lock_guard life(life_mutex_);
    if (closed_) return;
    // Set even if the track never started, which turns a later start into a no-op.
    closed_ = true;
    started = started_;
  }
  if (CallbackCounter) CallbackCounter->Stop();
  if (!started) return;
  lost_.Stop();
  // Closing the remote track ends the blocking ReadRTP, without which the join would hang. The
  // join also means close must not be called from OnPacketRTP, which runs on the thread being
  // joined.
  remote_.Track->Close();
  if (reader_.joinable()) reader_.join();
  // The report task runs on the actor's strand, so it is closed before the actor.
  if (reports_) reports_->Close();
  if (actor_) actor_->Close();
}

}  // namespace velm::protocols::webrtc
