// The media a client set up: transport handlers, RTP reception, RTCP.
#include <variant>

#include "common/format.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"

namespace rivelka::detail {
namespace {

constexpr size_t kUDPReadBufferSize = ClientUDPMaxPayloadSize + 1;

}  // namespace

common::Result<rtp::Packet> FastRTPUnmarshal(common::Bytes&& buf, size_t n, const rtp::Header& header,
                                             size_t header_size) {
  size_t end = n;
  uint8_t padding = 0;
  if (header.Padding) {
    if (n <= header_size) return common::Fail("buffer is too small");
    padding = buf[n - 1];
    if (padding > n - header_size) return common::Fail("buffer is too small");
    end = n - padding;
  }
  if (end < header_size) return common::Fail("buffer is too small");
  rtp::Packet pkt;
  static_cast<rtp::Header&>(pkt) = header;
  pkt.PaddingSize = padding;
  buf.resize(end);
  const common::SharedBytes all(std::move(buf));
  pkt.Payload = all.Slice(header_size);
  return pkt;
}

// ---- ClientFormat -----------------------------------------------------------

ClientFormat::ClientFormat(ClientMedia* cm, std::shared_ptr<format::Format> f, uint32_t local_ssrc)
    : cm_(cm), format_(std::move(f)), local_ssrc_(local_ssrc) {}

ClientFormat::~ClientFormat() = default;

void ClientFormat::Initialize(bool receives) {
  ClientCore* c = cm_->Client();
  if (!receives) {
    auto snd = std::make_unique<rtpsender::Sender>();
    snd->ClockRate = format_->ClockRate();
    snd->Period = c->SenderReportPeriod();
    (void)snd->Initialize();  // fails only for a period of zero
    {
      std::lock_guard lock(receiver_mutex_);
      sender_ = std::move(snd);
    }
    reports_ = std::make_unique<common::DeadlineTask>(cm_->Strand(), c->Clock());
    reports_->Start(
        [this]() -> std::optional<common::SteadyTime> {
          std::lock_guard lock(receiver_mutex_);
          if (!sender_) return std::nullopt;
          return sender_->NextReport();
        },
        [this, c](common::SteadyTime now) {
          std::optional<rtcp::SenderReport> sr;
          {
            std::lock_guard lock(receiver_mutex_);
            if (sender_) sr = sender_->Report(now);
          }
          // A report that cannot be queued is dropped; the next replaces it.
          if (sr && !c->Conf.DisableRTCPSenderReports) (void)cm_->WritePacketRTCP(rtcp::Packet(std::move(*sr)));
        });
    return;
  }
  auto r = std::make_unique<rtpreceiver::Receiver>();
  r->ClockRate = format_->ClockRate();
  r->LocalSSRC = local_ssrc_;
  // Over UDP packets may come out of order: the receiver reorders them.
  r->UnrealiableTransport = cm_->RTPListener() != nullptr;
  r->Period = c->ReceiverReportPeriod();
  (void)r->Initialize(c->Clock().Now());  // fails only for a period of zero
  {
    std::lock_guard lock(receiver_mutex_);
    receiver_ = std::move(r);
  }
  reports_ = std::make_unique<common::DeadlineTask>(cm_->Strand(), c->Clock());
  reports_->Start(
      [this]() -> std::optional<common::SteadyTime> {
        std::lock_guard lock(receiver_mutex_);
        if (!receiver_) return std::nullopt;
        return receiver_->NextReport();
      },
      [this](common::SteadyTime now) {
        std::optional<rtcp::ReceiverReport> rr;
        {
          std::lock_guard lock(receiver_mutex_);
          if (receiver_) rr = receiver_->Report(now);
        }
        // Reports reach the server only over UDP, once its RTCP port is
        // known; a report that cannot be queued is dropped, the next one
        // replaces it.
        if (rr && cm_->SendsReceiverReports()) (void)cm_->WritePacketRTCP(rtcp::Packet(std::move(*rr)));
      });
}

common::Task<void> ClientFormat::Close() {
  if (reports_) co_await reports_->AsyncClose();
  std::lock_guard lock(receiver_mutex_);
  receiver_.reset();
  sender_.reset();
}

void ClientFormat::ProcessReceptionReport(const rtcp::ReceptionReport& rr) {
  std::lock_guard lock(receiver_mutex_);
  if (sender_) sender_->ProcessReceptionReport(rr);
}

common::Status ClientFormat::WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp) {
  pkt.SSRC = local_ssrc_;
  ClientCore* c = cm_->Client();
  const size_t size = pkt.MarshalSize();
  const size_t limit = static_cast<size_t>(c->Conf.MaxPacketSize) - (cm_->SRTPOut ? SRTPOverhead : 0);
  if (size > limit) return common::Fail("packet is too big");
  auto bytes = pkt.Marshal();
  if (!bytes) return common::Fail(bytes.error());
  if (cm_->SRTPOut) {
    if (auto ok = cm_->SRTPOut->EncryptRTP(*bytes); !ok) return ok;
  }
  const bool pts_equals_dts = format_->PTSEqualsDTS(pkt.Payload);
  bool first_report = false;
  {
    std::lock_guard lock(receiver_mutex_);
    if (sender_) {
      const bool had = sender_->NextReport().has_value();
      sender_->ProcessPacket(pkt, ntp, pts_equals_dts, c->Clock().Now());
      first_report = !had && sender_->NextReport().has_value();
    }
  }
  // The first packet that anchors timing makes a report due at once.
  if (first_report && reports_) reports_->Reschedule();
  cm_->CountRTPQueued(bytes->size());
  if (cm_->RTPListener() != nullptr) {
    auto job = [cm = cm_, data = std::move(*bytes)] { return cm->WriteRTPInQueueUDP(data); };
    return c->PushWrite(std::move(job));
  }
  return c->PushFrame(cm_, cm_->TCPChannel(), std::move(*bytes), false);
}

std::optional<uint32_t> ClientFormat::RemoteSSRC() const {
  std::lock_guard lock(remote_ssrc_mutex_);
  return remote_ssrc_;
}

SessionStatsFormat ClientFormat::Stats() const {
  std::optional<rtpreceiver::Stats> in;
  std::optional<rtpsender::Stats> out;
  {
    std::lock_guard lock(receiver_mutex_);
    if (receiver_) in = receiver_->Stats();
    if (sender_) out = sender_->Stats();
  }
  return SessionStatsFormatFrom(in, out, local_ssrc_, RemoteSSRC().value_or(0));
}

std::optional<ntp::Time> ClientFormat::PacketNTP(uint32_t timestamp) const {
  std::lock_guard lock(receiver_mutex_);
  if (!receiver_) return std::nullopt;
  return receiver_->PacketNTP(timestamp);
}

bool ClientFormat::ReadRTP(common::Bytes& buf, size_t n, const rtp::Header& header, size_t header_size,
                           common::SteadyTime now) {
  {
    // The first packet tells the server's SSRC; plain media accept a
    // change. Protected packets reach here only once they were
    // authenticated, so a forged packet cannot pin a wrong SSRC.
    std::lock_guard lock(remote_ssrc_mutex_);
    if (!remote_ssrc_) {
      remote_ssrc_ = header.SSRC;
    } else if (cm_->SRTPIn && *remote_ssrc_ != header.SSRC) {
      cm_->OnRTPDecodeError(
          common::Error(common::Sprintf("received packet with wrong SSRC %d, expected %d", header.SSRC, *remote_ssrc_)));
      return false;
    }
  }
  auto pkt = FastRTPUnmarshal(std::move(buf), n, header, header_size);
  if (!pkt) {  // the buffer was not taken
    cm_->OnRTPDecodeError(pkt.error());
    return false;
  }
  const bool pts_equals_dts = format_->PTSEqualsDTS(pkt->Payload);
  rtpreceiver::Receiver::Processed out;
  {
    std::lock_guard lock(receiver_mutex_);
    if (!receiver_) return true;
    out = receiver_->ProcessPacket2(std::move(*pkt), now, pts_equals_dts);
  }
  if (out.Lost != 0) cm_->Client()->OnPacketsLost(out.Lost);
  if (OnPacketRTP) {
    for (const auto& p : out.Packets) OnPacketRTP(p);
  }
  return true;
}

void ClientFormat::ProcessSenderReport(const rtcp::SenderReport& sr, common::SteadyTime now) {
  std::lock_guard lock(receiver_mutex_);
  if (receiver_) receiver_->ProcessSenderReport(sr, now);
}

// ---- ClientMedia ------------------------------------------------------------

ClientMedia::ClientMedia(ClientCore* c, std::shared_ptr<description::Media> media,
                         std::unique_ptr<ClientUDPListener> rtp, std::unique_ptr<ClientUDPListener> rtcp,
                         int tcp_channel, std::map<uint8_t, uint32_t> local_ssrcs)
    : c_(c),
      media_(std::move(media)),
      udp_rtp_(std::move(rtp)),
      udp_rtcp_(std::move(rtcp)),
      tcp_channel_(tcp_channel),
      local_ssrcs_(std::move(local_ssrcs)),
      strand_(c->Runtime().MakeStrand()) {}

ClientMedia::~ClientMedia() = default;

void ClientMedia::Initialize() {
  sends_ = c_->State() == ClientStatePreRecord || media_->IsBackChannel;

  // A later format with the same payload type replaces an earlier one.
  for (const auto& f : media_->Formats) {
    if (f == nullptr) continue;
    const uint8_t pt = f->PayloadType();
    auto it = local_ssrcs_.find(pt);
    formats_[pt] = std::make_unique<ClientFormat>(this, f, it == local_ssrcs_.end() ? 0 : it->second);
  }
  for (auto& [pt, f] : formats_) f->Initialize(!sends_);

  if (udp_rtp_) {
    if (sends_) {
      // RTP that arrives at a media that sends is ignored and not counted.
      udp_rtp_->ReadFunc = [](common::Bytes&, size_t) { return false; };
      udp_rtcp_->ReadFunc = [this](common::Bytes& buf, size_t n) { return ReadRTCPUDPRecord(buf, n); };
    } else {
      udp_rtp_->ReadFunc = [this](common::Bytes& buf, size_t n) { return ReadRTPUDPPlay(buf, n); };
      udp_rtcp_->ReadFunc = [this](common::Bytes& buf, size_t n) { return ReadRTCPUDPPlay(buf, n); };
    }
    return;
  }
  if (sends_) {
    c_->SetTCPCallback(tcp_channel_, [](common::Bytes&, size_t) { return false; });
    c_->SetTCPCallback(tcp_channel_ + 1, [this](common::Bytes& buf, size_t n) { return ReadRTCPTCPRecord(buf, n); });
  } else {
    c_->SetTCPCallback(tcp_channel_, [this](common::Bytes& buf, size_t n) { return ReadRTPTCPPlay(buf, n); });
    c_->SetTCPCallback(tcp_channel_ + 1, [this](common::Bytes& buf, size_t n) { return ReadRTCPTCPPlay(buf, n); });
  }
}

void ClientMedia::Start() {
  if (!udp_rtp_) return;
  udp_rtp_->Start();
  udp_rtcp_->Start();
}

common::Task<void> ClientMedia::Stop() {
  if (!udp_rtp_) co_return;
  co_await udp_rtp_->Stop();
  co_await udp_rtcp_->Stop();
}

common::Task<void> ClientMedia::Close() {
  co_await Stop();
  for (auto& [pt, f] : formats_) co_await f->Close();
  if (udp_rtp_) {
    co_await udp_rtp_->Close();
    co_await udp_rtcp_->Close();
  }
}

ClientFormat* ClientMedia::FormatByPayloadType(uint8_t pt) const {
  auto it = formats_.find(pt);
  return it == formats_.end() ? nullptr : it->second.get();
}

ClientFormat* ClientMedia::FindFormatByLocalSSRC(uint32_t ssrc) const {
  for (const auto& [pt, f] : formats_) {
    if (f->LocalSSRC() == ssrc) return f.get();
  }
  return nullptr;
}

ClientFormat* ClientMedia::FindFormatByRemoteSSRC(uint32_t ssrc) const {
  for (const auto& [pt, f] : formats_) {
    if (auto r = f->RemoteSSRC(); r && *r == ssrc) return f.get();
  }
  return nullptr;
}

bool ClientMedia::SendsReceiverReports() const {
  return udp_rtp_ != nullptr && udp_rtcp_ != nullptr && udp_rtcp_->WriteAddr.has_value();
}

SessionStatsMedia ClientMedia::Stats() const {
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

// ---- Receiving --------------------------------------------------------------

void ClientMedia::OnRTPDecodeError(const common::Error& e) {
  rtp_packets_in_error_.fetch_add(1, std::memory_order_relaxed);
  c_->OnDecodeError(e);
}

void ClientMedia::OnRTCPDecodeError(const common::Error& e) {
  rtcp_packets_in_error_.fetch_add(1, std::memory_order_relaxed);
  c_->OnDecodeError(e);
}

bool ClientMedia::ReadRTPUDPPlay(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n == kUDPReadBufferSize) {
    OnRTPDecodeError(liberrors::ErrClientRTPPacketTooBigUDP{});
    return false;
  }
  return ReadRTP(buf, n, c_->Clock().Now());
}

bool ClientMedia::ReadRTCPUDPPlay(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n == kUDPReadBufferSize) {
    OnRTCPDecodeError(liberrors::ErrClientRTCPPacketTooBigUDP{});
    return false;
  }
  return ReadRTCP(buf, n, true);
}

bool ClientMedia::ReadRTCPUDPRecord(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n == kUDPReadBufferSize) {
    OnRTCPDecodeError(liberrors::ErrClientRTCPPacketTooBigUDP{});
    return false;
  }
  return ReadRTCP(buf, n, false);
}

bool ClientMedia::ReadRTPTCPPlay(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  return ReadRTP(buf, n, c_->Clock().Now());
}

bool ClientMedia::ReadRTCPTCPPlay(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n > ClientUDPMaxPayloadSize) {
    OnRTCPDecodeError(
        liberrors::ErrClientRTCPPacketTooBig{static_cast<int>(n), static_cast<int>(ClientUDPMaxPayloadSize)});
    return false;
  }
  return ReadRTCP(buf, n, true);
}

bool ClientMedia::ReadRTCPTCPRecord(common::Bytes& buf, size_t n) {
  bytes_received_.fetch_add(n, std::memory_order_relaxed);
  if (n > ClientUDPMaxPayloadSize) {
    OnRTCPDecodeError(
        liberrors::ErrClientRTCPPacketTooBig{static_cast<int>(n), static_cast<int>(ClientUDPMaxPayloadSize)});
    return false;
  }
  return ReadRTCP(buf, n, false);
}

bool ClientMedia::ReadRTP(common::Bytes& buf, size_t n, common::SteadyTime now) {
  rtp::Header h;
  auto hs = h.Unmarshal({buf.data(), n});
  if (!hs) {
    OnRTPDecodeError(hs.error());
    return false;
  }
  ClientFormat* f = FormatByPayloadType(h.PayloadType);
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
    n = *plain;
  }
  return f->ReadRTP(buf, n, h, *hs, now);
}

bool ClientMedia::ReadRTCP(common::Bytes& buf, size_t n, bool play) {
  if (SRTPIn) {
    auto plain = SRTPIn->DecryptRTCP({buf.data(), n});
    if (!plain) {
      OnRTCPDecodeError(plain.error());
      return false;
    }
    n = *plain;
  }
  auto pkts = rtcpunmarshaler::Unmarshal({buf.data(), n});
  if (!pkts) {
    OnRTCPDecodeError(pkts.error());
    return false;
  }
  rtcp_packets_received_.fetch_add(pkts->size(), std::memory_order_relaxed);
  const auto now = c_->Clock().Now();
  for (const auto& p : *pkts) {
    if (play) {
      // A report that comes before the first RTP packet of its format is
      // not used for timing.
      if (const auto* sr = std::get_if<rtcp::SenderReport>(&p)) {
        if (ClientFormat* f = FindFormatByRemoteSSRC(sr->SSRC)) f->ProcessSenderReport(*sr, now);
      }
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&p)) {
      for (const auto& r : rr->Reports) {
        if (ClientFormat* f = FindFormatByLocalSSRC(r.SSRC)) f->ProcessReceptionReport(r);
      }
    }
    if (OnPacketRTCP) OnPacketRTCP(p);
  }
  // The packets hold copies: the buffer is free again.
  return false;
}

// ---- Sending ----------------------------------------------------------------

common::Status ClientMedia::WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp) {
  ClientFormat* f = FormatByPayloadType(pkt.PayloadType);
  if (f == nullptr) return common::Fail(liberrors::ErrClientRTPPacketUnknownPayloadType{pkt.PayloadType});
  return f->WritePacketRTP(pkt, ntp);
}

common::Status ClientMedia::WriteRTPInQueueUDP(const common::Bytes& data) { return udp_rtp_->Write(data); }

common::Status ClientMedia::WritePacketRTCP(const rtcp::Packet& pkt) {
  auto bytes = rtcp::Marshal(pkt);
  if (!bytes) return common::Fail(bytes.error());
  const size_t limit = static_cast<size_t>(c_->Conf.MaxPacketSize) - (SRTPOut ? SRTCPOverhead : 0);
  if (bytes->size() > limit) return common::Fail("packet is too big");
  if (SRTPOut) {
    if (auto ok = SRTPOut->EncryptRTCP(*bytes); !ok) return ok;
  }
  if (udp_rtcp_) {
    auto job = [this, data = std::move(*bytes)] { return WriteRTCPInQueueUDP(data); };
    return c_->PushWrite(std::move(job));
  }
  return c_->PushFrame(this, tcp_channel_ + 1, std::move(*bytes));
}

common::Status ClientMedia::WriteRTCPInQueueUDP(const common::Bytes& data) {
  auto ok = udp_rtcp_->Write(data);
  if (ok) CountRTCPSent(data.size());
  return ok;
}

void ClientMedia::CountRTCPSent(size_t bytes) {
  bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
  rtcp_packets_sent_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace rivelka::detail
