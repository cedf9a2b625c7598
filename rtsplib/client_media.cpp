// The media a client set up: transport handlers, RTP reception, RTCP.
#include "common/format.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {

// ---- ClientFormat -----------------------------------------------------------

ClientFormat::ClientFormat(ClientMedia* cm, std::shared_ptr<format::Format> f, uint32_t local_ssrc)
    : ReceiveFormat(std::move(f), local_ssrc), cm_(cm) {}

ClientFormat::~ClientFormat() = default;

void ClientFormat::Initialize(bool receives) {
  ClientCore* c = cm_->Client();
  if (!receives) {
    auto snd = std::make_unique<rtpsender::Sender>();
    snd->ClockRate = Format()->ClockRate();
    snd->Period = c->SenderReportPeriod();
    (void)snd->Initialize();  // fails only for a period of zero
    SetSender(std::move(snd));
    reports_ = std::make_unique<common::DeadlineTask>(cm_->Strand(), c->Clock());
    reports_->Start(
        [this]() -> std::optional<common::SteadyTime> {
          std::lock_guard lock(mutex_);
          if (!sender_) return std::nullopt;
          return sender_->NextReport();
        },
        [this, c](common::SteadyTime now) {
          std::optional<rtcp::SenderReport> sr;
          {
            std::lock_guard lock(mutex_);
            if (sender_) sr = sender_->Report(now);
          }
          // A report that cannot be queued is dropped; the next replaces it.
          if (sr && !c->Conf.DisableRTCPSenderReports) (void)cm_->WritePacketRTCP(rtcp::Packet(std::move(*sr)));
        });
    return;
  }
  auto r = std::make_unique<rtpreceiver::Receiver>();
  r->ClockRate = Format()->ClockRate();
  r->LocalSSRC = LocalSSRC();
  // Over UDP packets may come out of order: the receiver reorders them.
  r->UnrealiableTransport = cm_->RTPListener() != nullptr;
  r->Period = c->ReceiverReportPeriod();
  (void)r->Initialize(c->Clock().Now());  // fails only for a period of zero
  SetReceiver(std::move(r));
  reports_ = std::make_unique<common::DeadlineTask>(cm_->Strand(), c->Clock());
  reports_->Start(
      [this]() -> std::optional<common::SteadyTime> {
        std::lock_guard lock(mutex_);
        if (!receiver_) return std::nullopt;
        return receiver_->NextReport();
      },
      [this](common::SteadyTime now) {
        std::optional<rtcp::ReceiverReport> rr;
        {
          std::lock_guard lock(mutex_);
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
  DropEngines();
}

common::Status ClientFormat::WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp) {
  pkt.SSRC = LocalSSRC();
  ClientCore* c = cm_->Client();
  const size_t size = pkt.MarshalSize();
  const size_t limit = static_cast<size_t>(c->Conf.MaxPacketSize) - (cm_->SRTPOut ? SRTPOverhead : 0);
  if (size > limit) return common::Fail("packet is too big");
  auto bytes = pkt.Marshal();
  if (!bytes) return common::Fail(bytes.error());
  if (cm_->SRTPOut) {
    if (auto ok = cm_->SRTPOut->EncryptRTP(*bytes); !ok) return ok;
  }
  const bool pts_equals_dts = Format()->PTSEqualsDTS(pkt.Payload);
  bool first_report = false;
  {
    std::lock_guard lock(mutex_);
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
  // A media that plays hears the server's sender reports; one that sends,
  // its reception reports.
  SetPeerReports(sends_ ? PeerReports::Reception : PeerReports::Sender);

  // A later format with the same payload type replaces an earlier one.
  for (const auto& f : media_->Formats) {
    if (f == nullptr) continue;
    const uint8_t pt = f->PayloadType();
    auto it = local_ssrcs_.find(pt);
    formats_[pt] = std::make_unique<ClientFormat>(this, f, it == local_ssrcs_.end() ? 0 : it->second);
  }
  for (auto& [pt, f] : formats_) {
    f->Initialize(!sends_);
    AddFormat(pt, f.get());
  }

  // RTP that arrives at a media that sends is ignored and not counted.
  auto ignore = [](common::Bytes&, size_t) { return false; };
  auto rtp = [this](common::Bytes& buf, size_t n) { return ReadRTPUDP(buf, n, c_->Clock().Now()); };
  auto rtcp = [this](common::Bytes& buf, size_t n) { return ReadRTCPUDP(buf, n, c_->Clock().Now()); };
  if (udp_rtp_) {
    udp_rtp_->ReadFunc = sends_ ? ClientReadFunc(ignore) : ClientReadFunc(rtp);
    udp_rtcp_->ReadFunc = rtcp;
    return;
  }
  auto tcp_rtp = [this](common::Bytes& buf, size_t n) { return ReadRTPTCP(buf, n, c_->Clock().Now()); };
  auto tcp_rtcp = [this](common::Bytes& buf, size_t n) { return ReadRTCPTCP(buf, n, c_->Clock().Now()); };
  c_->SetTCPCallback(tcp_channel_, sends_ ? ClientReadFunc(ignore) : ClientReadFunc(tcp_rtp));
  c_->SetTCPCallback(tcp_channel_ + 1, tcp_rtcp);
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

bool ClientMedia::SendsReceiverReports() const {
  return udp_rtp_ != nullptr && udp_rtcp_ != nullptr && udp_rtcp_->WriteAddr.has_value();
}

void ClientMedia::OnDecodeError(const common::Error& e) { c_->OnDecodeError(e); }

void ClientMedia::OnPacketsLost(uint64_t lost) { c_->OnPacketsLost(lost); }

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

}  // namespace rivelka::detail
