/*
 * Turns RTP and RTCP packets into protected datagrams and hands them to the sink, and resends
 * cached packets when a NACK asks for them. RTP writes and resends share one path: a packet is
 * marshalled into a slot of the thread's batch buffer, protected in place, noted in `views_`, and
 * flushed when the batch is full or the call ends. The streams, context, sink, budget and counters
 * are used under `mutex_`, which the public calls take and the private helpers expect to be held.
 * Sending needs both a context and a sink.
 */
#include "webrtclib/rtp/media_sender.hpp"

#include <algorithm>
#include <cstring>

#include "common/big_endian.hpp"

namespace webrtclib::rtp {

namespace {

using common::bigendian::Put16;
using common::bigendian::Put32;

}  // namespace

MediaSender::MediaSender(SenderLimits limits) : limits_(limits) {}

// The buffer belongs to the thread, not to the sender, so the next write on this thread, through
// whichever MediaSender, overwrites the slots. `i` must stay below Batch.
uint8_t* MediaSender::SlotAt(size_t i) {
  // The sink copies or sends every datagram before Send returns.
  thread_local std::vector<uint8_t> buffer(Batch * Slot);
  return buffer.data() + i * Slot;
}

size_t MediaSender::AddStream(const SendStreamConfig& config) {
  std::lock_guard lock(mutex_);
  // A CacheSize of 0 still builds a cache of one entry, but WriteRTP adds nothing to it and
  // HandleNack turns the stream away.
  streams_.push_back(std::unique_ptr<Stream>(
      new Stream{config, SentCache(config.CacheSize == 0 ? 1 : config.CacheSize), config.RtxFirstSequenceNumber}));
  return streams_.size() - 1;
}

void MediaSender::ConfigureStream(size_t stream, const SendStreamConfig& config) {
  std::lock_guard lock(mutex_);
  if (stream >= streams_.size()) return;
  Stream& s = *streams_[stream];
  if (config.CacheSize != s.config.CacheSize) s.cache = SentCache(config.CacheSize == 0 ? 1 : config.CacheSize);
  // RTX numbering restarts only with a new RTX SSRC. On an unchanged SSRC it carries on, so
  // reconfiguring does not repeat sequence numbers already used there.
  if (config.RtxSSRC != s.config.RtxSSRC) s.rtx_seq = config.RtxFirstSequenceNumber;
  s.config = config;
}

void MediaSender::SetSRTP(std::unique_ptr<rivelka::srtp::Context> ctx) {
  std::lock_guard lock(mutex_);
  srtp_ = std::move(ctx);
}

void MediaSender::SetSink(std::shared_ptr<PacketSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void MediaSender::Flush(size_t n) {
  // Lets callers flush whatever is left without checking, even when a full batch has just gone
  // out.
  if (n == 0) return;
  sink_->Send({views_.data(), n});
  stats_.RTPPackets += n;
  for (size_t i = 0; i < n; ++i) stats_.RTPBytes += views_[i].size();
}

void MediaSender::WriteRTP(size_t stream, std::span<const rivelka::rtp::Packet> pkts) {
  std::lock_guard lock(mutex_);
  if (stream >= streams_.size() || !srtp_ || !sink_ || !streams_[stream]->config.Active) {
    stats_.NotReady += pkts.size();
    return;
  }
  Stream& s = *streams_[stream];
  size_t n = 0;
  for (const auto& pkt : pkts) {
    // `n` grows only once a packet is protected, so a packet that fails leaves its slot to the
    // next one and the batch has no holes.
    uint8_t* slot = SlotAt(n);
    const size_t size = pkt.MarshalSize();
    if (size > MaxPacketSize) {
      ++stats_.Unsendable;
      continue;
    }
    auto written = pkt.MarshalTo({slot, size});
    if (!written) {
      ++stats_.Unsendable;
      continue;
    }
    // The negotiated payload type (the marker bit kept) and SSRC.
    slot[1] = static_cast<uint8_t>((slot[1] & 0x80) | (s.config.PayloadType & 0x7F));
    Put32(slot + 8, s.config.SSRC);
    // SRTP gets the whole slot rather than the written size, because its trailer is appended
    // behind the packet.
    auto protected_size = srtp_->ProtectRTP({slot, Slot}, *written);
    if (!protected_size) {
      ++stats_.Unsendable;
      continue;
    }
    views_[n++] = {slot, *protected_size};
    if (s.config.CacheSize != 0) s.cache.Add(pkt, s.config.PayloadType, s.config.SSRC);
    if (n == Batch) {
      Flush(n);
      n = 0;
    }
  }
  Flush(n);
}

std::optional<size_t> MediaSender::PrepareResend(Stream& s, const SentPacket& sent, size_t i) {
  uint8_t* slot = SlotAt(i);
  const auto& pkt = sent.Packet;
  if (!s.config.Rtx) {
    auto n = pkt.MarshalTo({slot, MaxPacketSize});
    if (!n) return std::nullopt;
    auto p = srtp_->ResendRTP({slot, Slot}, *n);
    if (!p) return std::nullopt;
    ++stats_.Resent;
    return *p;
  }
  // RFC 4588 section 4: the original header on the RTX stream, then the
  // original sequence number and payload; padding is not carried.
  const rivelka::rtp::Header& header = pkt;
  const size_t header_size = header.MarshalSize();
  // The 2 bytes are the original sequence number. With a 12-byte header, a payload of up to 1486
  // bytes fits on the RTX stream.
  if (header_size + 2 + pkt.Payload.size() > MaxPacketSize) return std::nullopt;
  auto h = header.MarshalTo({slot, header_size});
  if (!h) return std::nullopt;
  // Clears the padding bit, since the padding bytes are not copied and a receiver would otherwise
  // strip payload.
  slot[0] = static_cast<uint8_t>(slot[0] & ~0x20);
  slot[1] = static_cast<uint8_t>((slot[1] & 0x80) | (s.config.RtxPayloadType & 0x7F));
  Put16(slot + 2, s.rtx_seq);
  Put32(slot + 8, s.config.RtxSSRC);
  Put16(slot + *h, pkt.SequenceNumber);
  if (!pkt.Payload.empty()) std::memcpy(slot + *h + 2, pkt.Payload.data(), pkt.Payload.size());
  auto p = srtp_->ProtectRTP({slot, Slot}, *h + 2 + pkt.Payload.size());
  if (!p) return std::nullopt;
  // Advanced only after protection succeeds, so a failed resend leaves no gap in the RTX sequence.
  ++s.rtx_seq;
  ++stats_.RtxSent;
  return *p;
}

// The bucket starts full and refills by elapsed time, up to its cap. At the default 2,000,000
// bytes per second it holds 500,000, and 10 ms give back 20,000. A refusal takes nothing.
bool MediaSender::TakeBudget(size_t bytes, common::SteadyTime now) {
  if (limits_.MaxResendBytesPerSecond == 0) return true;
  const double rate = static_cast<double>(limits_.MaxResendBytesPerSecond);
  const double burst = rate / 4;
  if (!budget_at_) {
    budget_ = burst;
  } else if (now > *budget_at_) {
    budget_ = std::min(burst, budget_ + rate * std::chrono::duration<double>(now - *budget_at_).count());
  }
  budget_at_ = now;
  if (budget_ < static_cast<double>(bytes)) return false;
  budget_ -= static_cast<double>(bytes);
  return true;
}

size_t MediaSender::HandleNack(const rivelka::rtcp::GenericNack& nack, common::SteadyTime now) {
  std::lock_guard lock(mutex_);
  Stream* stream = nullptr;
  for (auto& s : streams_) {
    if (s->config.Active && s->config.SSRC == nack.MediaSSRC) stream = s.get();
  }
  if (stream == nullptr || stream->config.CacheSize == 0) {
    ++stats_.NackUnknownSSRC;
    return 0;
  }
  if (!srtp_ || !sink_) return 0;
  size_t asked = 0;
  size_t n = 0;
  size_t resent = 0;
  nack.ForEachLost([&](uint16_t seq) {
    if (++asked > limits_.MaxNackedPerMessage) {
      ++stats_.NackDropped;
      return;
    }
    const SentPacket* sent = stream->cache.Find(seq);
    if (sent == nullptr) {
      ++stats_.NackMissing;
      return;
    }
    // The budget is asked last, so packets refused by the resend count or interval use none of it.
    if (sent->Resends >= limits_.MaxResends ||
        (sent->Resends > 0 && now - sent->LastResent < limits_.MinResendInterval) ||
        !TakeBudget(sent->Packet.MarshalSize(), now)) {
      ++stats_.NackDropped;
      return;
    }
    auto size = PrepareResend(*stream, *sent, n);
    if (!size) {
      ++stats_.Unsendable;
      return;
    }
    // Marked only once the packet is ready, so a failed attempt does not count towards MaxResends.
    stream->cache.MarkResent(seq, now);
    views_[n] = {SlotAt(n), *size};
    ++n;
    ++resent;
    if (n == Batch) {
      Flush(n);
      n = 0;
    }
  });
  Flush(n);
  return resent;
}

bool MediaSender::WriteRTCP(std::span<const rivelka::rtcp::Packet> pkts) {
  std::lock_guard lock(mutex_);
  if (!srtp_ || !sink_ || pkts.empty()) return false;
  rtcp_.clear();
  for (const auto& p : pkts) {
    // Each packet is appended to `rtcp_`. One that cannot be written abandons the whole compound.
    if (auto st = rivelka::rtcp::MarshalTo(p, rtcp_); !st) return false;
  }
  if (rtcp_.size() > MaxPacketSize) return false;
  uint8_t* slot = SlotAt(0);
  std::memcpy(slot, rtcp_.data(), rtcp_.size());
  auto size = srtp_->ProtectRTCP({slot, Slot}, rtcp_.size());
  if (!size) return false;
  views_[0] = {slot, *size};
  sink_->Send({views_.data(), 1});
  stats_.RTCPPackets += pkts.size();
  return true;
}

common::Status MediaSender::WriteRawRTP(common::ByteView packet) { return WriteRaw(packet, false); }
common::Status MediaSender::WriteRawRTCP(common::ByteView packet) { return WriteRaw(packet, true); }

common::Status MediaSender::WriteRaw(common::ByteView packet, bool rtcp) {
  std::lock_guard lock(mutex_);
  if (!srtp_ || !sink_) return common::Fail("SRTP not ready");
  if (packet.size() > MaxPacketSize) return common::Fail("packet too large");
  uint8_t* slot = SlotAt(0);
  std::memcpy(slot, packet.data(), packet.size());
  auto size = rtcp ? srtp_->ProtectRTCP({slot, Slot}, packet.size()) : srtp_->ProtectRTP({slot, Slot}, packet.size());
  if (!size) return common::Fail(size.error());
  views_[0] = {slot, *size};
  sink_->Send({views_.data(), 1});
  if (!rtcp) {
    ++stats_.RTPPackets;
    stats_.RTPBytes += *size;
    return common::Ok();
  }
  // The packets of the compound, by their length fields (RFC 3550 section 6.4.1).
  for (size_t at = 0; at + 4 <= packet.size(); at += 4 * (size_t{1} + ((packet[at + 2] << 8) | packet[at + 3]))) {
    // The length field counts 32-bit words less one: a value of 6 moves on 28 bytes. Each step is
    // at least 4, so the loop ends even on zero lengths.
    ++stats_.RTCPPackets;
  }
  return common::Ok();
}

SenderStats MediaSender::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

}  // namespace webrtclib::rtp
