#include "rtsplib/server/multicast_writer.hpp"

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/session_media.hpp"
#include "rtsplib/server/udp_listener.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka::detail {
namespace {

namespace asio = common::asio;

std::string HostPort(const asio::ip::address& ip, int port) {
  const std::string text = ip.to_string();
  if (text.find(':') != std::string::npos) return common::Sprintf("[%s]:%d", text, port);
  return common::Sprintf("%s:%d", text, port);
}

}  // namespace

common::Result<std::pair<std::unique_ptr<ServerUDPListener>, std::unique_ptr<ServerUDPListener>>>
CreateUDPListenerMulticastPair(common::Runtime& runtime, int read_buffer_size,
                               const multicast::ListenPacketFunc& listen_packet,
                               std::chrono::nanoseconds write_timeout, int rtp_port, int rtcp_port,
                               const asio::ip::address& ip) {
  auto make = [&](int port) -> common::Result<std::unique_ptr<ServerUDPListener>> {
    auto l = std::make_unique<ServerUDPListener>();
    l->ReadBufferSize = read_buffer_size;
    l->ListenPacket = listen_packet;
    l->WriteTimeout = write_timeout;
    l->Multicast = true;
    l->Address = HostPort(ip, port);
    if (auto ok = l->Initialize(runtime); !ok) return common::Fail(ok.error());
    return l;
  };
  auto rtp = make(rtp_port);
  if (!rtp) return common::Fail(rtp.error());
  auto rtcp = make(rtcp_port);
  if (!rtcp) {
    (*rtp)->Close();
    return common::Fail(rtcp.error());
  }
  return std::make_pair(std::move(*rtp), std::move(*rtcp));
}

// ---- Format -------------------------------------------------------------------

ServerMulticastWriterFormat::ServerMulticastWriterFormat(ServerMulticastWriterMedia* smm,
                                                         std::shared_ptr<format::Format> f)
    : smm_(smm), format_(std::move(f)) {}

ServerMulticastWriterFormat::~ServerMulticastWriterFormat() = default;

common::Status ServerMulticastWriterFormat::Initialize() {
  Server* s = smm_->Srv();
  sender_.ClockRate = format_->ClockRate();
  sender_.Period = s->SenderReportPeriod();
  if (auto ok = sender_.Initialize(); !ok) return ok;
  reports_ = std::make_shared<common::DeadlineTask>(smm_->GetStrand(), s->Clock());
  const bool disabled = s->DisableRTCPSenderReports;
  reports_->Start(
      [this] {
        std::lock_guard lock(mutex_);
        return sender_.NextReport();
      },
      [this, disabled](common::SteadyTime now) {
        std::optional<rtcp::SenderReport> r;
        {
          std::lock_guard lock(mutex_);
          r = sender_.Report(now);
        }
        if (r && !disabled) (void)smm_->WritePacketRTCP(rtcp::Packet(std::move(*r)));
      });
  return common::Ok();
}

common::Task<void> ServerMulticastWriterFormat::AsyncClose() {
  if (reports_) co_await reports_->AsyncClose();
}

common::Status ServerMulticastWriterFormat::WritePacketRTPEncoded(const rtp::Packet& pkt, ntp::Time ntp,
                                                                  bool pts_equals_dts,
                                                                  const common::SharedBytes& bytes) {
  bool reschedule = false;
  {
    std::lock_guard lock(mutex_);
    sender_.ProcessPacket(pkt, ntp, pts_equals_dts, smm_->Srv()->Clock().Now());
    if (pts_equals_dts && !anchored_) {
      anchored_ = true;
      reschedule = true;
    }
  }
  if (reschedule) asio::post(smm_->GetStrand(), [r = reports_] { r->Reschedule(); });
  if (!smm_->Push(bytes, false)) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

// ---- Media --------------------------------------------------------------------

ServerMulticastWriterMedia::ServerMulticastWriterMedia(Server* s, std::shared_ptr<description::Media> media,
                                                       asio::ip::address ip, int rtp_port, int rtcp_port,
                                                       std::shared_ptr<WrappedSRTPContext> srtp_out)
    : s_(s),
      media_(std::move(media)),
      ip_(std::move(ip)),
      rtp_port_(rtp_port),
      rtcp_port_(rtcp_port),
      srtp_out_(std::move(srtp_out)),
      strand_(s->Runtime->MakeStrand()) {}

ServerMulticastWriterMedia::~ServerMulticastWriterMedia() = default;

common::Status ServerMulticastWriterMedia::Initialize() {
  auto pair = CreateUDPListenerMulticastPair(*s_->Runtime, s_->UDPReadBufferSize, s_->ListenPacket, s_->WriteTimeout,
                                             rtp_port_, rtcp_port_, ip_);
  if (!pair) return common::Fail(pair.error());
  rtpl_ = std::move(pair->first);
  rtcpl_ = std::move(pair->second);
  rtp_addr_ = multicast::UDPEndpoint(ip_, static_cast<uint16_t>(rtp_port_));
  rtcp_addr_ = multicast::UDPEndpoint(ip_, static_cast<uint16_t>(rtcp_port_));
  pending_.reserve(static_cast<size_t>(s_->WriteQueueSize));
  writer_.BufferSize = s_->WriteQueueSize;
  // The queued sends report no error, so the writer never fails.
  writer_.OnError = [](const common::Error&) {};
  writer_.OnFlush = [this]() { return Flush(); };
  if (auto ok = writer_.Initialize(*s_->Runtime); !ok) {
    rtcpl_->Close();
    rtpl_->Close();
    return ok;
  }
  writer_.Start();
  return common::Ok();
}

common::Task<void> ServerMulticastWriterMedia::AsyncClose() {
  std::map<std::shared_ptr<format::Format>, std::unique_ptr<ServerMulticastWriterFormat>> formats;
  {
    std::lock_guard lock(formats_mutex_);
    formats.swap(formats_);
  }
  for (auto& [f, w] : formats) co_await w->AsyncClose();
  if (rtpl_) co_await rtpl_->AsyncClose();
  if (rtcpl_) co_await rtcpl_->AsyncClose();
  co_await writer_.AsyncClose();
}

common::Result<ServerMulticastWriterFormat*> ServerMulticastWriterMedia::Format(const std::shared_ptr<format::Format>& f) {
  std::lock_guard lock(formats_mutex_);
  auto it = formats_.find(f);
  if (it != formats_.end()) return it->second.get();
  auto w = std::make_unique<ServerMulticastWriterFormat>(this, f);
  if (auto ok = w->Initialize(); !ok) return common::Fail(ok.error());
  auto* out = w.get();
  formats_[f] = std::move(w);
  return out;
}

common::Status ServerMulticastWriterMedia::WritePacketRTCP(const rtcp::Packet& pkt) {
  auto bytes = rtcp::Marshal(pkt);
  if (!bytes) return common::Fail(bytes.error());
  const int max = s_->MaxPacketSize - (srtp_out_ ? SRTCPOverheadBytes : 0);
  if (bytes->size() > static_cast<size_t>(max)) return common::Fail("packet is too big");
  if (srtp_out_) {
    if (auto ok = srtp_out_->EncryptRTCP(*bytes); !ok) return ok;
  }
  return WritePacketRTCPEncoded(common::SharedBytes(std::move(*bytes)));
}

common::Status ServerMulticastWriterMedia::WritePacketRTCPEncoded(const common::SharedBytes& bytes) {
  if (!Push(bytes, true)) return common::Fail(liberrors::ErrClientWriteQueueFull{});
  return common::Ok();
}

bool ServerMulticastWriterMedia::Push(common::SharedBytes bytes, bool rtcp) {
  return writer_.Push(Job{this, std::move(bytes), rtcp});
}

common::Status ServerMulticastWriterMedia::Job::operator()() {
  Writer->pending_.push_back(std::move(*this));
  return common::Ok();
}

common::Task<common::Status> ServerMulticastWriterMedia::Flush() {
  // Send errors are ignored: a group has no peer to lose.
  for (const auto& j : pending_) {
    if (j.RTCP) {
      (void)rtcpl_->Write(j.Bytes.View(), rtcp_addr_);
    } else {
      (void)rtpl_->Write(j.Bytes.View(), rtp_addr_);
    }
  }
  pending_.clear();
  co_return common::Ok();
}

}  // namespace rivelka::detail
