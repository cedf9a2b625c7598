#include "rtsplib/server_stream.hpp"

#include <mutex>
#include <string>

#include "rtsplib/format/h264.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server.hpp"

namespace rivelka {

ServerStream::ServerStream() = default;
ServerStream::~ServerStream() = default;

common::Status ServerStream::Initialize() {
  if (Server == nullptr || !Server->Started() || Desc == nullptr) {
    return common::Fail("server not present or not initialized");
  }
  const bool udp = !Server->UDPRTPAddress.empty() || !Server->MulticastIPRange.empty();
  std::vector<Media> medias;
  for (size_t i = 0; i < Desc->Medias.size(); ++i) {
    Media m;
    m.media = Desc->Medias[i];
    m.track_id = static_cast<int>(i);
    for (const auto& f : m.media->Formats) {
      if (const auto* h264 = dynamic_cast<const format::H264*>(f.get()); h264 != nullptr) {
        if (h264->PacketizationMode == 0 && udp) return common::Fail(liberrors::ErrServerH264PacketizationMode0{});
      }
      m.formats_for_desc.push_back(f->Clone());
    }
    medias.push_back(std::move(m));
  }
  medias_ = std::move(medias);
  return common::Ok();
}

void ServerStream::Close() { closed_ = true; }

void ServerStream::ReloadDesc() {
  std::unique_lock lock(desc_mutex_);
  for (auto& m : medias_) {
    for (size_t i = 0; i < m.media->Formats.size(); ++i) m.formats_for_desc[i] = m.media->Formats[i]->Clone();
  }
}

common::Result<description::Session> ServerStream::DescForDescribe(bool multicast, bool back_channels) const {
  description::Session out;
  out.Title = Desc->Title;
  out.Multicast = multicast;
  out.FECGroups = Desc->FECGroups;
  std::shared_lock lock(desc_mutex_);
  for (const auto& m : medias_) {
    if (m.media->IsBackChannel && !back_channels) continue;
    auto md = std::make_shared<description::Media>();
    md->Type = m.media->Type;
    md->ID = m.media->ID;
    md->IsBackChannel = m.media->IsBackChannel;
    md->Control = "trackID=" + std::to_string(m.track_id);
    md->Profile = headers::TransportProfileAVP;
    for (const auto& f : m.formats_for_desc) md->Formats.push_back(f->Clone());
    out.Medias.push_back(std::move(md));
  }
  return out;
}

}  // namespace rivelka
