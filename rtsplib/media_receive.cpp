/*
 * Takes RTP and RTCP packets from UDP or TCP, decrypts them if the media has an SRTP context, and
 * passes them to the format they belong to. RTP goes from ReceiveMedia through the payload type to
 * a ReceiveFormat, whose receiver engine yields the packets and losses to report; RTCP reports
 * feed the receiver or sender engines. The bool returned by the read methods tells whether the
 * buffer was taken: after false the caller still has it and can reuse it. In each format, mutex_
 * guards the two engines and a separate mutex guards the remote SSRC.
 */
#include "rtsplib/media_receive.hpp"

#include <variant>

#include "common/format.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {

// Builds a packet from a header that was already parsed, so it is not parsed twice. The buffer is
// moved from only after the checks have passed, so on failure the caller still holds it. Only the
// first n bytes of buf count.
common::Result<rtp::Packet> FastRTPUnmarshal(common::Bytes&& buf, size_t n, const rtp::Header& header,
                                             size_t header_size) {
  size_t end = n;
  uint8_t padding = 0;
  if (header.Padding) {
    if (n <= header_size) return common::Fail("buffer is too small");
    // The last byte of a padded packet gives the padding length, itself included. With n = 20, a
    // 12-byte header and a last byte of 4, end is 16 and the payload has 4 bytes. A value of 8
    // leaves an empty payload, and 9 is refused because it would reach into the header.
    padding = buf[n - 1];
    if (padding > n - header_size) return common::Fail("buffer is too small");
    end = n - padding;
  }
  if (end < header_size) return common::Fail("buffer is too small");
  rtp::Packet pkt;
  static_cast<rtp::Header&>(pkt) = header;
  pkt.PaddingSize = padding;
  // Cuts off the padding and any unused tail of the read buffer, so that the slice below ends with
  // the payload.
  buf.resize(end);
  const common::SharedBytes all(std::move(buf));
  pkt.Payload = all.Slice(header_size);
  return pkt;
}

// ---- ReceiveFormat ------------------------------------------------------------

ReceiveFormat::~ReceiveFormat() = default;

std::optional<uint32_t> ReceiveFormat::RemoteSSRC() const {
  std::lock_guard lock(remote_ssrc_mutex_);
  return remote_ssrc_;
}

// Copies the engines' figures under mutex_, then reads the remote SSRC under its own lock, so the
// two are not held together here. A missing engine leaves its part empty, and the SSRC is 0 until
// a packet has arrived.
SessionStatsFormat ReceiveFormat::Stats() const {
  std::optional<rtpreceiver::Stats> in;
  std::optional<rtpsender::Stats> out;
  {
    std::lock_guard lock(mutex_);
    if (receiver_) in = receiver_->Stats();
    if (sender_) out = sender_->Stats();
  }
  return SessionStatsFormatFrom(in, out, local_ssrc_, RemoteSSRC().value_or(0));
}

std::optional<ntp::Time> ReceiveFormat::PacketNTP(uint32_t timestamp) const {
  std::lock_guard lock(mutex_);
  if (!receiver_) return std::nullopt;
  return receiver_->PacketNTP(timestamp);
}

void ReceiveFormat::ProcessSenderReport(const rtcp::SenderReport& sr, common::SteadyTime now) {
  std::lock_guard lock(mutex_);
  if (receiver_) receiver_->ProcessSenderReport(sr, now);
}

void ReceiveFormat::ProcessReceptionReport(const rtcp::ReceptionReport& rr) {
  std::lock_guard lock(mutex_);
  if (sender_) sender_->ProcessReceptionReport(rr);
}

void ReceiveFormat::SetReceiver(std::unique_ptr<rtpreceiver::Receiver> r) {
  std::lock_guard lock(mutex_);
  receiver_ = std::move(r);
}

void ReceiveFormat::SetSender(std::unique_ptr<rtpsender::Sender> s) {
  std::lock_guard lock(mutex_);
  sender_ = std::move(s);
}

// Waits for a call in progress on an engine, then destroys both. Later reports are ignored,
// PacketNTP gives nothing, and ReadRTP still takes buffers but delivers no packets.
void ReceiveFormat::DropEngines() {
  std::lock_guard lock(mutex_);
  receiver_.reset();
  sender_.reset();
}

bool ReceiveFormat::ReadRTP(ReceiveMedia& m, common::Bytes& buf, size_t n, const rtp::Header& header,
                            size_t header_size, bool protected_packet, common::SteadyTime now) {
  {
    // The first packet tells the peer's SSRC. Plain media accept a change;
    // protected packets reach here only once they were authenticated, so a
    // forged packet cannot pin a wrong SSRC, and a later one of another
    // SSRC is refused.
    std::lock_guard lock(remote_ssrc_mutex_);
    if (!remote_ssrc_) {
      remote_ssrc_ = header.SSRC;
    } else if (protected_packet && *remote_ssrc_ != header.SSRC) {
      m.OnRTPDecodeError(common::Error(
          common::Sprintf("received packet with wrong SSRC %d, expected %d", header.SSRC, *remote_ssrc_)));
      return false;
    }
  }
  auto pkt = FastRTPUnmarshal(std::move(buf), n, header, header_size);
  if (!pkt) {  // the buffer was not taken
    m.OnRTPDecodeError(pkt.error());
    return false;
  }
  // Has to come before ProcessPacket2, which is given the packet by move.
  const bool pts_equals_dts = format_->PTSEqualsDTS(pkt->Payload);
  rtpreceiver::Receiver::Processed out;
  {
    std::lock_guard lock(mutex_);
    // Still true without a receiver, because the buffer has already been moved into the packet.
    if (!receiver_) return true;
    out = receiver_->ProcessPacket2(std::move(*pkt), now, pts_equals_dts);
  }
  // Loss and packet callbacks run after mutex_ is released, so they can call methods such as
  // Stats() or PacketNTP() that lock it.
  if (out.Lost != 0) m.OnPacketsLost(out.Lost);
  if (OnPacketRTP) {
    for (const auto& p : out.Packets) OnPacketRTP(p);
  }
  return true;
}

// ---- ReceiveMedia -------------------------------------------------------------

ReceiveMedia::~ReceiveMedia() = default;

// Adding a payload type again replaces its format. Only the pointer is kept, so the format must
// outlive its use here. The list has no lock, so it must be filled before other threads read
// packets or ask for stats.
void ReceiveMedia::AddFormat(uint8_t payload_type, ReceiveFormat* f) {
  for (auto& [pt, g] : formats_) {
    if (pt == payload_type) {
      g = f;
      return;
    }
  }
  formats_.emplace_back(payload_type, f);
}

ReceiveFormat* ReceiveMedia::FormatOf(uint8_t payload_type) const {
  for (const auto& [pt, f] : formats_) {
    if (pt == payload_type) return f;
  }
  return nullptr;
}

ReceiveFormat* ReceiveMedia::FindFormatByLocalSSRC(uint32_t ssrc) const {
  for (const auto& [pt, f] : formats_) {
    if (f->LocalSSRC() == ssrc) return f;
  }
  return nullptr;
}

ReceiveFormat* ReceiveMedia::FindFormatByRemoteSSRC(uint32_t ssrc) const {
  for (const auto& [pt, f] : formats_) {
    // An empty optional equals no number, so a format that has received nothing never matches, not
    // even for SSRC 0.
    if (f->RemoteSSRC() == ssrc) return f;
  }
  return nullptr;
}

// Each counter is loaded on its own, so while packets arrive the figures may be from slightly
// different moments.
SessionStatsMedia ReceiveMedia::Stats() const {
  SessionStatsMediaCounters c;
  c.BytesReceived = bytes_received_.load(std::memory_order_relaxed);
  c.RTPPacketsInError = rtp_packets_in_error_.load(std::memory_order_relaxed);
  c.RTCPPacketsReceived = rtcp_packets_received_.load(std::memory_order_relaxed);
  c.RTCPPacketsInError = rtcp_packets_in_error_.load(std::memory_order_relaxed);
  c.BytesSent = bytes_sent_.load(std::memory_order_relaxed);
  c.RTCPPacketsSent = rtcp_packets_sent_.load(std::memory_order_relaxed);
  SessionStatsFormats formats;
  for (const auto& [pt, f] : formats_) formats[f->Format()] = f->Stats();
  return SessionStatsMediaFrom(c, std::move(formats));
}

void ReceiveMedia::OnRTPDecodeError(const common::Error& e) {
  rtp_packets_in_error_.fetch_add(1, std::memory_order_relaxed);
  OnDecodeError(e);
}

void ReceiveMedia::OnRTCPDecodeError(const common::Error& e) {
  rtcp_packets_in_error_.fetch_add(1, std::memory_order_relaxed);
  OnDecodeError(e);
}

bool ReceiveMedia::ReadRTPUDP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  // A datagram that fills the whole read buffer may have been cut short, so it is refused rather
  // than parsed.
  if (n == UDPReadBufferSize) {
    OnRTPDecodeError(liberrors::ErrClientRTPPacketTooBigUDP{});
    return false;
  }
  return ReadRTP(buf, n, now);
}

// Returns false in every case, since RTCP is parsed without taking the buffer.
bool ReceiveMedia::ReadRTCPUDP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n == UDPReadBufferSize) {
    OnRTCPDecodeError(liberrors::ErrClientRTCPPacketTooBigUDP{});
    return false;
  }
  ReadRTCP(buf, n, now);
  return false;
}

bool ReceiveMedia::ReadRTPTCP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  return ReadRTP(buf, n, now);
}

bool ReceiveMedia::ReadRTCPTCP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  // The length is known exactly here, so it is compared with the limit itself; a packet of just
  // that size passes.
  if (n > UDPMaxPayloadSize) {
    OnRTCPDecodeError(liberrors::ErrClientRTCPPacketTooBig{static_cast<int>(n), static_cast<int>(UDPMaxPayloadSize)});
    return false;
  }
  ReadRTCP(buf, n, now);
  return false;
}

bool ReceiveMedia::ReadRTP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  rtp::Header h;
  // SRTP leaves the RTP header readable, so the format is looked up first, and a packet with an
  // unknown payload type is dropped without being decrypted.
  auto hs = h.Unmarshal({buf.data(), n});
  if (!hs) {
    OnRTPDecodeError(hs.error());
    return false;
  }
  ReceiveFormat* f = FormatOf(h.PayloadType);
  if (f == nullptr) {
    OnRTPDecodeError(liberrors::ErrClientRTPPacketUnknownPayloadType{h.PayloadType});
    return false;
  }
  if (SRTPIn) {
    auto plain = SRTPIn->DecryptRTP({buf.data(), n});
    if (!plain) {
      OnRTPDecodeError(plain.error());
      return false;
    }
    // The plain packet is shorter than the protected one. From here on n covers only the decrypted
    // bytes, and the header and its size stay as parsed.
    n = *plain;
  }
  return f->ReadRTP(*this, buf, n, h, *hs, SRTPIn != nullptr, now);
}

void ReceiveMedia::ReadRTCP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  if (SRTPIn) {
    auto plain = SRTPIn->DecryptRTCP({buf.data(), n});
    if (!plain) {
      OnRTCPDecodeError(plain.error());
      return;
    }
    n = *plain;
  }
  auto pkts = rtcpunmarshaler::Unmarshal({buf.data(), n});
  if (!pkts) {
    OnRTCPDecodeError(pkts.error());
    return;
  }
  // One buffer can hold several RTCP packets, and each is counted: a sender report followed by a
  // source description adds 2.
  rtcp_packets_received_.fetch_add(pkts->size(), std::memory_order_relaxed);
  for (const auto& p : *pkts) {
    if (reports_ == PeerReports::Sender) {
      // A report that comes before the first RTP packet of its format is
      // not used for timing.
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
        // Visits every format instead of stopping at the first, because formats with different
        // payload types can share one remote SSRC.
        for (const auto& [pt, f] : formats_) {
          if (f->RemoteSSRC() == sr->SSRC) f->ProcessSenderReport(*sr, now);
        }
      }
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
      for (const auto& block : rr->Reports) {
        // A block's SSRC names the stream being reported on, which is one sent from here, hence
        // the lookup by local SSRC. Blocks that match no format are skipped.
        if (ReceiveFormat* f = FindFormatByLocalSSRC(block.SSRC)) f->ProcessReceptionReport(block);
      }
    }
    // Runs for every parsed packet, whatever its type, and after the engines have used it, so a
    // PacketNTP call from the callback already reflects a sender report just handled.
    if (OnPacketRTCP) OnPacketRTCP(p);
  }
}

}  // namespace rivelka::detail
