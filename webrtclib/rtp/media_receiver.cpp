/*
 * Turns the datagrams of one connection into per-stream queues and produces the feedback they call
 * for. RTP is decrypted, noted for transport-wide feedback, routed by SSRC and pushed to its
 * track; an unknown SSRC is first matched to a section, which may create a track or tie a
 * retransmission stream to one. RTCP goes to the track it describes or, through OnSenderRTCP, to
 * the sending side. NextFeedback tells when Feedback has something to return. SetSRTP has to come
 * before the encrypted entry points, which drop and count whatever arrives without keys.
 */
#include "webrtclib/rtp/media_receiver.hpp"

#include <algorithm>
#include <bit>
#include <type_traits>
#include <variant>

#include "rtsplib/rtcpunmarshaler/unmarshal.hpp"

namespace webrtclib::rtp {

namespace rtcp = rivelka::rtcp;

namespace {

template <typename T>
std::unique_ptr<common::RingBuffer<T>> NewQueue(size_t size) {
  // Rounded up to a power of two: 100 becomes 128, and 0 becomes 1.
  auto q = common::RingBuffer<T>::New(std::bit_ceil(std::max<size_t>(size, 1)));
  return std::move(*q);  // a power of two within the bound cannot fail
}

bool Contains(const auto& range, const auto& v) { return std::find(range.begin(), range.end(), v) != range.end(); }

}  // namespace

// Packs greedily and keeps the order: with a limit of 1000, packets of 600, 500 and 300 bytes give
// one compound of 600 and one of 800. A packet that cannot be marshaled is left out, and one
// larger than the limit still goes out, in a compound of its own.
std::vector<std::vector<rtcp::Packet>> GroupCompounds(std::vector<rtcp::Packet> pkts, size_t max_size) {
  std::vector<std::vector<rtcp::Packet>> out;
  size_t size = 0;
  common::Bytes scratch;
  for (auto& p : pkts) {
    scratch.clear();
    if (!rtcp::MarshalTo(p, scratch)) continue;
    if (out.empty() || size + scratch.size() > max_size) {
      out.emplace_back();
      size = 0;
    }
    out.back().push_back(std::move(p));
    size += scratch.size();
  }
  return out;
}

RemoteTrack::RemoteTrack(RemoteTrackInfo info, size_t queue_size, size_t rtcp_queue_size)
    : info_(std::move(info)),
      queue_(NewQueue<rivelka::rtp::Packet>(queue_size)),
      rtcp_(NewQueue<rivelka::rtcp::Packet>(rtcp_queue_size)) {}

void RemoteTrack::Close() {
  queue_->Close();
  rtcp_->Close();
}

MediaReceiver::MediaReceiver(std::vector<ReceiveSection> sections, ExtensionIDs ext, uint32_t local_ssrc,
                             ReceiverLimits limits)
    : sections_(std::move(sections)), ext_(ext), local_ssrc_(local_ssrc), limits_(limits), twcc_(local_ssrc) {}

// A reader may hold its track longer than the receiver lives; closing the queues is what ends its
// reads.
MediaReceiver::~MediaReceiver() { Close(); }

void MediaReceiver::Close() {
  for (auto& t : tracks_) t->Close();
}

void MediaReceiver::SetSRTP(std::unique_ptr<rivelka::srtp::Context> ctx) { srtp_ = std::move(ctx); }

std::optional<size_t> MediaReceiver::ReceiveRTP(std::span<uint8_t> datagram, common::SteadyTime now) {
  if (!srtp_) {
    ++stats_.NoKeys;
    return std::nullopt;
  }
  // Decrypts in place, so the plain packet is the first *n bytes of the same datagram. That length
  // is returned even when the packet is then refused as malformed or unroutable.
  auto n = srtp_->UnprotectRTP(datagram);
  if (!n) {
    ++stats_.BadSRTP;
    return std::nullopt;
  }
  stats_.RTPBytes += datagram.size();
  ReceivePlainRTP(datagram.first(*n), now);
  return *n;
}

// An id of 0, a missing extension and an empty value all read as absent, so callers need to handle
// one case only.
std::optional<std::string> MediaReceiver::Extension(const rivelka::rtp::Packet& pkt, uint8_t id) const {
  if (id == 0 || !pkt.Extension) return std::nullopt;
  auto v = pkt.GetExtension(id);
  if (!v || v->empty()) return std::nullopt;
  return std::string(common::AsString(*v));
}

// Tries the surest evidence first: an SSRC listed for the section, then the MID, then the payload
// type.
std::optional<size_t> MediaReceiver::SectionOf(const rivelka::rtp::Packet& pkt) const {
  for (size_t i = 0; i < sections_.size(); ++i) {
    if (Contains(sections_[i].SSRCs, pkt.SSRC)) return i;
  }
  if (auto mid = Extension(pkt, ext_.Mid)) {
    for (size_t i = 0; i < sections_.size(); ++i) {
      if (sections_[i].Mid == *mid) return i;
    }
    // A MID that names no section ends the search; the payload type is not allowed to overrule it.
    return std::nullopt;
  }
  // Without a MID: the one section that has this payload type.
  std::optional<size_t> found;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const auto& s = sections_[i];
    const bool has = Contains(s.PayloadTypes, pkt.PayloadType) ||
                     std::any_of(s.Rtx.begin(), s.Rtx.end(), [&](const auto& r) { return r.first == pkt.PayloadType; });
    if (!has) continue;
    // Two sections share the payload type, so it cannot tell them apart.
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// Finds or makes the route of an SSRC seen for the first time. A refusal stores nothing, so the
// next packet of that SSRC comes through here again and is counted again.
MediaReceiver::StreamRoute* MediaReceiver::Learn(const rivelka::rtp::Packet& pkt) {
  const auto section = SectionOf(pkt);
  if (!section) {
    ++stats_.UnknownSSRC;
    return nullptr;
  }
  const auto& s = sections_[*section];
  const auto rtx = std::find_if(s.Rtx.begin(), s.Rtx.end(), [&](const auto& r) { return r.first == pkt.PayloadType; });
  if (rtx != s.Rtx.end()) {
    // The stream it repairs: by repaired RID, else the section's one stream.
    const auto rid = Extension(pkt, ext_.RepairedRid).value_or("");
    for (auto& t : tracks_) {
      // The track must carry the payload type this one repairs and have no retransmission stream
      // yet. Retransmissions that come before the track exists therefore count as unknown.
      if (t->info_.Section == *section && t->info_.Rid == rid && t->info_.PayloadType == rtx->second && !t->rtx_ssrc_) {
        t->rtx_ssrc_ = pkt.SSRC;
        return &(routes_[pkt.SSRC] = StreamRoute{t.get(), true});
      }
    }
    ++stats_.UnknownRtx;
    return nullptr;
  }
  if (!Contains(s.PayloadTypes, pkt.PayloadType)) {
    ++stats_.UnknownSSRC;
    return nullptr;
  }
  auto rid = Extension(pkt, ext_.Rid).value_or("");
  // A simulcast section takes only the RIDs it lists, and a section without simulcast takes only
  // packets that carry none. With "h" and "l" listed, a packet with "m" or with no RID is refused.
  if (!s.Rids.empty() ? !Contains(s.Rids, rid) : !rid.empty()) {
    ++stats_.UnknownSSRC;
    return nullptr;
  }
  if (tracks_.size() >= limits_.MaxTracks) {
    ++stats_.TooManyTracks;
    return nullptr;
  }
  // A section without simulcast has one stream; a second SSRC for the same
  // rid replaces nothing and is refused.
  for (const auto& t : tracks_) {
    if (t->info_.Section == *section && t->info_.Rid == rid) {
      ++stats_.UnknownSSRC;
      return nullptr;
    }
  }
  auto track = std::make_shared<RemoteTrack>(RemoteTrackInfo{*section, s.Mid, rid, pkt.SSRC, pkt.PayloadType},
                                             limits_.QueueSize, limits_.RTCPQueueSize);
  track->nacks_ = NackGenerator(limits_.Nack);
  // Only decides whether Feedback asks for losses. The generator itself runs for every track,
  // because Deliver also relies on it to find duplicates.
  track->nack_ = s.Nack;
  tracks_.push_back(track);
  auto* route = &(routes_[pkt.SSRC] = StreamRoute{track.get(), false});
  // Track and route are in place by now, but the packet that made them is queued only after this
  // callback returns.
  if (OnTrack) OnTrack(track);
  return route;
}

void MediaReceiver::ReceivePlainRTP(common::ByteView packet, common::SteadyTime now) {
  rivelka::rtp::Packet pkt;
  // The payload becomes a slice of one buffer of its own: the packet that a
  // reader takes shares it.
  if (auto st = pkt.Unmarshal(common::SharedBytes::Copy(packet)); !st) {
    ++stats_.BadRTP;
    return;
  }
  ++stats_.RTPPackets;
  // Recorded before routing, so that packets refused below are still reported as arrived. The
  // number is big-endian: bytes 1 and 44 give 300.
  if (ext_.TransportCC != 0 && pkt.Extension) {
    if (auto v = pkt.GetExtension(ext_.TransportCC); v && v->size() >= 2) {
      twcc_.OnPacket(static_cast<uint16_t>(((*v)[0] << 8) | (*v)[1]), pkt.SSRC, now);
    }
  }
  StreamRoute* route = nullptr;
  if (auto it = routes_.find(pkt.SSRC); it != routes_.end()) {
    route = &it->second;
  } else if (pkt.Payload.empty()) {
    // A bandwidth probe (padding only, often on an RTX stream before any
    // retransmission): it counted for the transport-wide feedback above
    // and makes no stream.
    ++stats_.Padding;
    return;
  } else {
    route = Learn(pkt);
  }
  if (route == nullptr) return;
  if (!route->rtx) {
    // Padding on the stream itself goes on too: its sequence number is one
    // of the stream's, not a loss to ask for, and the reader drops it.
    if (pkt.Payload.empty()) ++stats_.Padding;
    Deliver(*route->track, std::move(pkt), false, now);
    return;
  }
  // RFC 4588 section 4: the original sequence number, then the original payload.
  if (pkt.Payload.empty()) {
    ++stats_.Padding;  // a bandwidth probe
    return;
  }
  if (pkt.Payload.size() < 2) {
    ++stats_.BadRTP;
    return;
  }
  auto& track = *route->track;
  // Read before the slice below cuts these two bytes off: 0xFF 0xDC gives 65500. With the SSRC and
  // payload type of the track written in as well, the reader sees the packet as part of the
  // original stream.
  pkt.SequenceNumber = static_cast<uint16_t>((pkt.Payload[0] << 8) | pkt.Payload[1]);
  pkt.Payload = pkt.Payload.Slice(2);
  pkt.SSRC = track.info_.SSRC;
  pkt.PayloadType = track.info_.PayloadType;
  pkt.Padding = false;
  pkt.PaddingSize = 0;
  // Nothing followed the sequence number, so there is no media to deliver.
  if (pkt.Payload.empty()) {
    ++stats_.Padding;
    return;
  }
  Deliver(track, std::move(pkt), true, now);
}

void MediaReceiver::Deliver(RemoteTrack& track, rivelka::rtp::Packet pkt, bool repaired, common::SteadyTime now) {
  // Refuses repeats and also packets too old to be tracked; both count as duplicates. An original
  // and its retransmission meet here, and whichever comes first wins.
  if (!track.nacks_.OnPacket(pkt.SequenceNumber, now)) {
    ++track.stats_.Duplicates;
    return;
  }
  // The sequence number is already noted as arrived, so a packet dropped here is not asked for
  // again.
  if (!track.queue_->Push(std::move(pkt))) {
    ++track.stats_.QueueFull;
    return;
  }
  ++track.stats_.Packets;
  track.stats_.Repaired += repaired;
}

std::optional<size_t> MediaReceiver::ReceiveRTCP(std::span<uint8_t> datagram, common::SteadyTime now) {
  if (!srtp_) {
    ++stats_.NoKeys;
    return std::nullopt;
  }
  auto n = srtp_->UnprotectRTCP(datagram);
  if (!n) {
    ++stats_.BadSRTCP;
    return std::nullopt;
  }
  ReceivePlainRTCP(datagram.first(*n), now);
  return *n;
}

void MediaReceiver::ReceivePlainRTCP(common::ByteView packet, common::SteadyTime /*now*/) {
  auto pkts = rivelka::rtcpunmarshaler::Unmarshal(packet);
  // One bad part rejects the whole compound, and nothing of it is routed.
  if (!pkts) {
    ++stats_.BadRTCP;
    return;
  }
  stats_.RTCPPackets += pkts->size();
  for (const auto& p : *pkts) RouteRTCP(p);
}

void MediaReceiver::RouteRTCP(const rtcp::Packet& pkt) {
  auto to_track = [this, &pkt](uint32_t ssrc) {
    auto it = routes_.find(ssrc);
    // Reports about a retransmission SSRC are not passed to the track it repairs.
    if (it == routes_.end() || it->second.rtx) return;
    (void)it->second.track->rtcp_->Push(pkt);  // a reader that lags loses reports, not media
  };
  auto to_sender = [this, &pkt](uint32_t ssrc) {
    if (OnSenderRTCP) OnSenderRTCP(ssrc, pkt);
  };
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, rtcp::SenderReport>) {
          to_track(p.SSRC);
          // The sending side is called once per report block, each time with the whole packet: a
          // report with two blocks makes two calls.
          for (const auto& r : p.Reports) to_sender(r.SSRC);
        } else if constexpr (std::is_same_v<T, rtcp::ReceiverReport>) {
          for (const auto& r : p.Reports) to_sender(r.SSRC);
        } else if constexpr (std::is_same_v<T, rtcp::SourceDescription>) {
          for (const auto& c : p.Chunks) to_track(c.Source);
        } else if constexpr (std::is_same_v<T, rtcp::Goodbye>) {
          for (uint32_t s : p.Sources) to_track(s);
        } else if constexpr (std::is_same_v<T, rtcp::GenericNack> || std::is_same_v<T, rtcp::PictureLossIndication>) {
          to_sender(p.MediaSSRC);
        } else if constexpr (std::is_same_v<T, rtcp::FullIntraRequest>) {
          for (const auto& e : p.Entries) to_sender(e.SSRC);
        }
        // Transport-wide feedback, REMB and raw packets: this side estimates
        // no bandwidth of its own sending; they are counted only.
      },
      pkt);
}

std::vector<rtcp::Packet> MediaReceiver::Feedback(common::SteadyTime now) {
  std::vector<rtcp::Packet> out;
  for (auto& t : tracks_) {
    if (!t->nack_) continue;
    const auto due = t->nacks_.NextDeadline();
    if (!due || *due > now) continue;
    // Taking the list counts as a request and moves the next deadline on, so what is returned here
    // has to be sent.
    const auto lost = t->nacks_.Due(now);
    if (lost.empty()) continue;
    // Counts the sequence numbers asked for, not the NACK packets.
    stats_.NacksSent += lost.size();
    const auto pairs = rtcp::GenericNack::PairsFor(lost);
    // A long list is split over several NACKs: if the limit were 4, ten pairs would go out as 4, 4
    // and 2.
    for (size_t i = 0; i < pairs.size(); i += MaxNackPairs) {
      const auto end = pairs.begin() + static_cast<ptrdiff_t>(std::min(pairs.size(), i + MaxNackPairs));
      out.emplace_back(rtcp::GenericNack{local_ssrc_, t->info_.SSRC, {pairs.begin() + static_cast<ptrdiff_t>(i), end}});
    }
  }
  if (const auto due = twcc_.NextDeadline(); due && *due <= now) {
    for (auto& fb : twcc_.Build(now)) {
      ++stats_.FeedbackSent;
      out.emplace_back(std::move(fb));
    }
  }
  return out;
}

std::optional<common::SteadyTime> MediaReceiver::NextFeedback() const {
  std::optional<common::SteadyTime> next = twcc_.NextDeadline();
  for (const auto& t : tracks_) {
    // The same tracks are skipped as in Feedback. Otherwise the timer would be armed for a
    // deadline that Feedback never clears.
    if (!t->nack_) continue;
    if (auto d = t->nacks_.NextDeadline(); d && (!next || *d < *next)) next = d;
  }
  return next;
}

std::optional<RemoteTrackStats> MediaReceiver::TrackStats(uint32_t ssrc) const {
  auto it = routes_.find(ssrc);
  if (it == routes_.end()) return std::nullopt;
  // For a retransmission SSRC these are the counters of the track it repairs.
  return it->second.track->stats_;
}

}  // namespace webrtclib::rtp
