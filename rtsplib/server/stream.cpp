#include "rtsplib/server/stream.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/wake_batch.hpp"
#include "rtsplib/base/interleaved_frame.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/liberrors/liberrors.hpp"
#include "rtsplib/server/conn.hpp"
#include "rtsplib/server/multicast_writer.hpp"
#include "rtsplib/server/server.hpp"
#include "rtsplib/server/session.hpp"
#include "rtsplib/server/udp_listener.hpp"
#include "rtsplib/wrapped_srtp_context.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;

}  // namespace

namespace detail {

std::map<uint8_t, uint32_t> GenerateLocalSSRCs(const std::vector<uint32_t>& existing,
                                               const std::vector<std::shared_ptr<format::Format>>& formats) {
  std::map<uint8_t, uint32_t> out;
  std::vector<uint32_t> taken = existing;
  for (const auto& f : formats) {
    uint32_t v = 0;
    do {
      v = common::RandomUint32();
    } while (v == 0 || std::find(taken.begin(), taken.end(), v) != taken.end());
    taken.push_back(v);
    out[f->PayloadType()] = v;
  }
  return out;
}

std::optional<headers::RTPInfoEntry> FormatRTPInfoEntry(const StreamFormat& f, ntp::Time now) {
  const int clock_rate = f.Format->ClockRate();
  if (clock_rate == 0) return std::nullopt;
  std::lock_guard lock(f.Mutex);
  if (!f.FirstSent) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(now - f.LastNTP).count();
  const auto ticks = static_cast<int64_t>(elapsed * clock_rate);
  headers::RTPInfoEntry e;
  e.SequenceNumber = static_cast<uint16_t>(f.LastSequenceNumber + 1);
  e.Timestamp = static_cast<uint32_t>(static_cast<int64_t>(f.LastRTP) + ticks - clock_rate / 10);
  return e;
}

}  // namespace detail

ServerStream::ServerStream() = default;

ServerStream::~ServerStream() { Close(); }

common::Status ServerStream::Initialize() {
  if (Server == nullptr || !Server->Started() || Desc == nullptr) {
    return common::Fail("server not present or not initialized");
  }
  const bool udp = !Server->UDPRTPAddress.empty() || !Server->MulticastIPRange.empty();
  std::vector<std::unique_ptr<detail::StreamMedia>> medias;
  std::vector<uint32_t> existing;
  for (size_t i = 0; i < Desc->Medias.size(); ++i) {
    auto m = std::make_unique<detail::StreamMedia>();
    m->Media = Desc->Medias[i];
    m->TrackID = static_cast<int>(i);
    m->LocalSSRCs = detail::GenerateLocalSSRCs(existing, m->Media->Formats);
    for (const auto& [pt, ssrc] : m->LocalSSRCs) existing.push_back(ssrc);
    if (Server->TLSConfig) {
      auto ctx = std::make_shared<WrappedSRTPContext>();
      ctx->Key.resize(SRTPKeyLength);
      common::RandomBytes(ctx->Key);
      for (const auto& [pt, ssrc] : m->LocalSSRCs) ctx->SSRCs.push_back(ssrc);
      if (auto ok = ctx->Initialize(); !ok) return ok;
      m->SRTPOut = std::move(ctx);
    }
    for (const auto& f : m->Media->Formats) {
      if (const auto* h264 = format::As<format::H264>(*f); h264 != nullptr) {
        if (h264->PacketizationMode == 0 && udp) return common::Fail(liberrors::ErrServerH264PacketizationMode0{});
      }
      const uint8_t pt = f->PayloadType();
      if (m->Formats.count(pt) != 0) continue;
      auto sf = std::make_unique<detail::StreamFormat>();
      sf->Format = f;
      sf->LocalSSRC = m->LocalSSRCs[pt];
      sf->FormatForDesc = f->Clone();
      m->Formats[pt] = std::move(sf);
    }
    medias.push_back(std::move(m));
  }
  medias_ = std::move(medias);
  for (const auto& m : medias_) by_media_[m->Media] = m.get();
  return common::Ok();
}

void ServerStream::Close() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  auto readers = readers_;
  for (const auto& ss : readers) {
    DeactivateLocked(ss);
    RemoveLocked(ss);
    ss->Close();
  }
}

void ServerStream::ReloadDesc() {
  std::unique_lock lock(desc_mutex_);
  for (auto& m : medias_) {
    for (auto& [pt, f] : m->Formats) f->FormatForDesc = f->Format->Clone();
  }
}

const detail::StreamMedia* ServerStream::FindMedia(const std::shared_ptr<description::Media>& media) const {
  auto it = by_media_.find(media);
  return it == by_media_.end() ? nullptr : it->second;
}

common::Result<description::Session> ServerStream::DescForDescribe(bool multicast, bool back_channels) const {
  description::Session out;
  out.Title = Desc->Title;
  out.Multicast = multicast;
  out.FECGroups = Desc->FECGroups;
  const bool tls = Server->TLSConfig != nullptr;
  std::shared_lock lock(desc_mutex_);
  for (const auto& m : medias_) {
    if (m->Media->IsBackChannel && !back_channels) continue;
    auto md = std::make_shared<description::Media>();
    md->Type = m->Media->Type;
    md->ID = m->Media->ID;
    md->IsBackChannel = m->Media->IsBackChannel;
    md->Control = "trackID=" + std::to_string(m->TrackID);
    md->Profile = tls ? headers::TransportProfileSAVP : headers::TransportProfileAVP;
    if (tls && m->SRTPOut) {
      auto mikey = ContextToMikey(*m->SRTPOut);
      if (!mikey) return common::Fail(mikey.error());
      md->KeyMgmtMikey = std::move(*mikey);
    }
    for (const auto& f : m->Media->Formats) {
      auto it = m->Formats.find(f->PayloadType());
      md->Formats.push_back(it->second->FormatForDesc->Clone());
    }
    out.Medias.push_back(std::move(md));
  }
  return out;
}

// ---- Writing ------------------------------------------------------------------

common::Status ServerStream::WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt) {
  return WritePacketRTPWithNTP(media, pkt, Server->TimeNow());
}

common::Status ServerStream::WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                   rtp::Packet& pkt, ntp::Time ntp) {
  return WritePacketsRTPWithNTP(media, std::span<rtp::Packet>(&pkt, 1), ntp);
}

namespace {

constexpr size_t kFrameHeaderSize = 4;

void PutFrameHeader(uint8_t* out, int channel, size_t len) {
  out[0] = base::InterleavedFrameMagicByte;
  out[1] = static_cast<uint8_t>(channel);
  out[2] = static_cast<uint8_t>(len >> 8);
  out[3] = static_cast<uint8_t>(len);
}

// One packet of a write, in every form its readers take: the RTP packet
// (plain and, on RTSPS, encrypted), and its interleaved frames, each made
// once for a channel and shared by the TCP readers on it.
struct OutPacket {
  detail::StreamFormat* Format = nullptr;
  common::SharedBytes Plain;
  common::SharedBytes Encrypted;
  bool PTSEqualsDTS = false;
  struct Frame {
    int Channel = 0;
    bool Encrypted = false;
    common::SharedBytes Bytes;
  };
  std::vector<Frame> Frames;

  // The frame of a channel, made and kept when it is not there yet.
  const common::SharedBytes& FrameFor(int channel, bool encrypted) {
    if (const auto* f = Find(channel, encrypted)) return *f;
    Frames.push_back(Frame{channel, encrypted, Make(channel, encrypted)});
    return Frames.back().Bytes;
  }
  [[nodiscard]] const common::SharedBytes* Find(int channel, bool encrypted) const {
    for (const auto& f : Frames) {
      if (f.Channel == channel && f.Encrypted == encrypted) return &f.Bytes;
    }
    return nullptr;
  }
  [[nodiscard]] common::SharedBytes Make(int channel, bool encrypted) const {
    const auto& body = encrypted ? Encrypted : Plain;
    common::Bytes buf(kFrameHeaderSize + body.size());
    PutFrameHeader(buf.data(), channel, body.size());
    std::copy(body.begin(), body.end(), buf.begin() + kFrameHeaderSize);
    return common::SharedBytes(std::move(buf));
  }
};

}  // namespace

namespace detail {

// The packets written to a stream and not yet handed to its readers: those
// of the writes of one wake batch of the writer (or of the write at hand),
// in the order written, with what each reader's share takes.
struct StreamGather {
  // A format of a media among the packets; the stream's few are made as
  // they first come and kept.
  struct Key {
    StreamMedia* Media = nullptr;
    const std::shared_ptr<description::Media>* MediaID = nullptr;  // Media->Media
    StreamFormat* Format = nullptr;
    uint8_t PayloadType = 0;
    // Of the gathered packets of the key, in order.
    std::vector<SentRTP> Sent;
    // The same summed up for the readers' senders.
    rtpsender::SentRun Run;
    size_t PlainBytes = 0;
    size_t EncryptedBytes = 0;
    uint64_t Multicast = 0;  // packets sent to the multicast group
  };
  struct Packet {
    size_t Key = 0;
    OutPacket Out;
  };
  // The frames of the gathered packets as readers of one layout take them:
  // the layout says, key by key, the channel of the reader's media (-1: the
  // reader takes none of the key's packets) and whether it is encrypted.
  struct Shared {
    std::vector<int> Layout;
    std::shared_ptr<SharedFrames> Frames;
  };

  std::vector<Key> keys;
  std::vector<Packet> packets;
  bool waiting = false;  // the fan-out waits for the end of the batch

  // Empties it for the next writes; the keys stay.
  void Clear() {
    packets.clear();
    for (auto& k : keys) {
      k.Sent.clear();
      k.Run.Clear();
      k.PlainBytes = k.EncryptedBytes = 0;
      k.Multicast = 0;
    }
  }

  size_t KeyOf(StreamMedia& sm, StreamFormat* f, uint8_t pt) {
    for (size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].Media == &sm && keys[k].PayloadType == pt) return k;
    }
    Key k;
    k.Media = &sm;
    k.MediaID = &sm.Media;
    k.Format = f;
    k.PayloadType = pt;
    keys.push_back(std::move(k));
    return keys.size() - 1;
  }
};

// Playing readers of a stream whose share of a hand-over is queued, and
// sent, on the group's strand.
struct StreamReaderGroup {
  explicit StreamReaderGroup(common::Strand strand) : Strand(std::move(strand)) {}
  common::Strand Strand;
  std::vector<std::shared_ptr<ServerSession>> Readers;  // guarded by the stream's mutex
};

}  // namespace detail

namespace {

// Writes gathered before they are handed to the readers at once: the
// packets of a batch are up to a few dozen (a connection's buffered frames).
constexpr size_t kMaxGathered = 64;

// A packet that marshals without fail in `max` bytes: no header extension,
// no CSRCs, fields in range and its padding as its flag says.
bool MarshalsWithin(const rtp::Packet& p, int max) {
  return max > 0 && !p.Extension && p.CSRC.empty() && p.Version <= 3 && p.PayloadType <= 127 &&
         p.Padding == (p.PaddingSize != 0) && p.MarshalSize() <= static_cast<size_t>(max);
}

// The records of each format after a write that nobody takes, as a hand-over
// to no reader leaves them (RecordHandOver): its last packet's numbers.
void RecordUntaken(const detail::StreamMedia& sm, std::span<const rtp::Packet> pkts, ntp::Time ntp) {
  for (size_t i = 0; i < pkts.size(); ++i) {
    const rtp::Packet& pkt = pkts[i];
    if (i + 1 < pkts.size() && pkts[i + 1].PayloadType == pkt.PayloadType) continue;
    detail::StreamFormat* sf = sm.Formats.find(pkt.PayloadType)->second.get();
    std::lock_guard flock(sf->Mutex);
    sf->FirstSent = true;
    sf->LastSequenceNumber = pkt.SequenceNumber;
    sf->LastRTP = pkt.Timestamp;
    sf->LastNTP = ntp;
  }
}

}  // namespace

bool ServerStream::UntakenLocked(const detail::StreamMedia& sm, std::span<const rtp::Packet> pkts) const {
  // No playing reader over TCP or UDP, no multicast group, no encryption
  // whose state follows every packet, and nothing that marshalling would
  // refuse.
  const int max = Server->MaxPacketSize - (sm.SRTPOut ? detail::SRTPOverheadBytes : 0);
  return active_unicast_readers_.empty() && sm.MulticastWriter == nullptr && sm.SRTPOut == nullptr &&
         std::ranges::all_of(
             pkts, [&](const rtp::Packet& p) { return sm.Formats.contains(p.PayloadType) && MarshalsWithin(p, max); });
}

bool ServerStream::WriteIfUntaken(const std::shared_ptr<description::Media>& media, std::span<const rtp::Packet> pkts,
                                  ntp::Time ntp) {
  std::shared_lock lock(mutex_);
  if (closed_) return false;
  auto mit = by_media_.find(media);
  if (mit == by_media_.end() || !UntakenLocked(*mit->second, pkts)) return false;
  // Writes of the batch gathered before this one hand over first, in order
  // (only a batch of a stream owned by a shared_ptr gathers).
  if (common::WakeBatch::Open()) {
    std::lock_guard pending(gather_mutex_);
    if (gather_ != nullptr && !gather_->packets.empty()) return false;
  }
  RecordUntaken(*mit->second, pkts, ntp);
  return true;
}

common::Status ServerStream::WritePacketsRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                    std::span<rtp::Packet> pkts, ntp::Time ntp) {
  // Inside the writer's batch the readers' share waits for its end.
  std::shared_ptr<ServerStream> self;
  if (common::WakeBatch::Open()) self = weak_from_this().lock();
  // Otherwise the readers' writers are woken together once the lock is
  // released.
  common::WakeBatch wakes;
  std::shared_lock lock(mutex_);
  if (closed_) return common::Fail(liberrors::ErrServerStreamClosed{});
  auto mit = by_media_.find(media);
  if (mit == by_media_.end()) return common::Fail("media not found in the stream");
  detail::StreamMedia& sm = *mit->second;
  const int max = Server->MaxPacketSize - (sm.SRTPOut ? detail::SRTPOverheadBytes : 0);

  // Nobody to send to: the packets are not marshalled, only the records are
  // kept, unless writes of this batch are still gathered, which hand over
  // first.
  if (UntakenLocked(sm, pkts)) {
    std::unique_lock<std::mutex> pending;
    if (self != nullptr) pending = std::unique_lock(gather_mutex_);
    if (self == nullptr || gather_ == nullptr || gather_->packets.empty()) {
      RecordUntaken(sm, pkts, ntp);
      for (auto& pkt : pkts) pkt.SSRC = sm.Formats.find(pkt.PayloadType)->second->LocalSSRC;
      return common::Ok();
    }
  }

  // The channel most TCP readers of this media use (the first one's): its
  // frames are marshalled in place, the packet being their tail.
  std::optional<int> channel;
  for (const auto& ss : active_unicast_readers_) {
    if (ss->MediaProtocol() != ProtocolTCP) continue;
    if (const auto* ssm = ss->SetuppedMedia(media); ssm != nullptr && ssm->SRTPOut == nullptr) {
      channel = ssm->TCPChannel;
      break;
    }
  }

  // Writes of different medias may come from tasks of their own (a client
  // source over UDP): the gather of a batch is held under its lock, a write
  // outside a batch has its own.
  detail::StreamGather own;
  std::unique_lock<std::mutex> gather_lock;
  if (self != nullptr) {
    gather_lock = std::unique_lock(gather_mutex_);
    if (gather_ == nullptr) gather_ = std::make_unique<detail::StreamGather>();
  }
  detail::StreamGather& g = self != nullptr ? *gather_ : own;

  // Marshalled (and encrypted) once each; a failure drops the whole write.
  const size_t head = channel ? kFrameHeaderSize : 0;
  const size_t first = g.packets.size();
  auto fail = [&](common::Error e) {
    g.packets.resize(first);
    return common::Fail(std::move(e));
  };
  g.packets.resize(first + pkts.size());
  for (size_t i = 0; i < pkts.size(); ++i) {
    rtp::Packet& pkt = pkts[i];
    auto fit = sm.Formats.find(pkt.PayloadType);
    if (fit == sm.Formats.end()) return fail(common::Error("payload type not found in the media"));
    OutPacket& o = g.packets[first + i].Out;
    o.Format = fit->second.get();
    pkt.SSRC = o.Format->LocalSSRC;
    const size_t size = std::min(pkt.MarshalSize(), static_cast<size_t>(max));
    common::Bytes buf(head + size);
    auto n = pkt.MarshalTo({buf.data() + head, size});
    if (!n) return fail(n.error());
    buf.resize(head + *n);
    if (channel) PutFrameHeader(buf.data(), *channel, *n);
    common::SharedBytes all(std::move(buf));
    o.Plain = all.Slice(head);
    if (channel) o.Frames.push_back(OutPacket::Frame{*channel, false, std::move(all)});
    if (sm.SRTPOut) {
      common::Bytes enc(o.Plain.begin(), o.Plain.end());
      if (auto ok = sm.SRTPOut->EncryptRTP(enc); !ok) return fail(ok.error());
      o.Encrypted = common::SharedBytes(std::move(enc));
    }
    o.PTSEqualsDTS = o.Format->Format->PTSEqualsDTS(pkt.Payload);
  }

  // What the readers' sender reports and the stream's records keep of each.
  const common::SteadyTime now = Server->Clock().Now();
  for (size_t i = 0; i < pkts.size(); ++i) {
    const rtp::Packet& pkt = pkts[i];
    auto& gp = g.packets[first + i];
    gp.Key = g.KeyOf(sm, gp.Out.Format, pkt.PayloadType);
    auto& key = g.keys[gp.Key];
    key.Sent.push_back(detail::SentRTP{pkt.SequenceNumber, pkt.Timestamp, pkt.SSRC,
                                       static_cast<uint32_t>(pkt.Payload.size()), gp.Out.PTSEqualsDTS, ntp, now});
    key.Run.Add(pkt.SequenceNumber, pkt.Timestamp, pkt.SSRC, pkt.Payload.size(), ntp, gp.Out.PTSEqualsDTS, now);
    key.PlainBytes += gp.Out.Plain.size();
    key.EncryptedBytes += gp.Out.Encrypted.size();
  }

  // The multicast group takes the write at once.
  common::Status multicast = common::Ok();
  for (size_t i = 0; i < pkts.size() && multicast; ++i) {
    auto& gp = g.packets[first + i];
    detail::StreamFormat& sf = *gp.Out.Format;
    if (sm.MulticastWriter == nullptr || sf.MulticastWriter == nullptr) continue;
    const auto& bytes = sm.SRTPOut ? gp.Out.Encrypted : gp.Out.Plain;
    multicast = sf.MulticastWriter->WritePacketRTPEncoded(pkts[i], ntp, gp.Out.PTSEqualsDTS, bytes);
    if (!multicast) break;
    ++g.keys[gp.Key].Multicast;
    sm.BytesSent.fetch_add(bytes.size(), std::memory_order_relaxed);
  }

  if (self != nullptr && g.packets.size() < kMaxGathered) {
    if (!g.waiting) {
      g.waiting = true;
      common::WakeBatch::AtEnd([self = std::move(self)] { self->FanOutGathered(); });
    }
  } else {
    FanOutLocked(g);
  }
  return multicast;
}

void ServerStream::FanOutGathered() {
  detail::GroupHandOver first;
  {
    std::shared_lock lock(mutex_);
    std::lock_guard glock(gather_mutex_);
    detail::StreamGather& g = *gather_;
    g.waiting = false;
    if (closed_) {
      g.Clear();
      return;
    }
    FanOutLocked(g, &first);
  }
  if (first.Group == nullptr) return;
  // The writer's thread serves the first group itself, without a hand-over
  // to another thread: its share runs here when the group's strand is idle
  // (the writer runs on the pool). The writer's next write comes only after
  // this returns, so the group gets the writes in order.
  auto group = first.Group;
  asio::dispatch(group->Strand,
                 [self = shared_from_this(), first = std::move(first)] { self->FanOutGroup(*first.Group, *first.Batch); });
}

namespace {

// What the readers of one hand-over took, key by key.
struct FanOutCount {
  explicit FanOutCount(size_t keys) : readers(keys, 0), bytes(keys, 0) {}
  std::vector<uint64_t> readers;
  std::vector<uint64_t> bytes;
};

// The gathered writes to `readers` (the stream's lock held shared). A
// frame the writes did not make is kept in `keep` (the same gather), or,
// without it (other threads read the gather at the same time), made for
// the reader at hand.
void FanOutTo(std::span<const std::shared_ptr<ServerSession>> readers, const detail::StreamGather& g, FanOutCount& took,
              detail::StreamGather* keep) {
  const size_t nkeys = g.keys.size();
  auto frame = [&g, keep](size_t i, int channel, bool enc) {
    if (keep != nullptr) return keep->packets[i].Out.FrameFor(channel, enc);
    const OutPacket& out = g.packets[i].Out;
    const common::SharedBytes* made = out.Find(channel, enc);
    return made != nullptr ? *made : out.Make(channel, enc);
  };
  // Per key, for the reader at hand: its format (null: it takes none of the
  // key's packets) and its media.
  std::vector<detail::ServerSessionFormat*> formats(nkeys);
  std::vector<detail::ServerSessionMedia*> medias(nkeys);
  std::vector<int> layout(nkeys);
  std::vector<detail::StreamGather::Shared> frames_by_layout;
  std::vector<detail::SessionWrite> writes;

  // Reader by reader, so that each one's writer finds the whole gather
  // queued when it wakes and sends it at once. A reader counts the packets
  // of each format under one hold of its sender and queues them under one
  // hold of its writer: over TCP one record for them all.
  for (size_t r = 0; r < readers.size(); ++r) {
    // The readers' states are cold: the next ones' are asked for ahead.
    if (r + 3 < readers.size()) readers[r + 3]->PrefetchForFanOut();
    if (r + 2 < readers.size()) readers[r + 2]->PrefetchMediasForFanOut();
    if (r + 1 < readers.size()) readers[r + 1]->PrefetchFormatsForFanOut();
    const auto& ss = readers[r];
    size_t taken = 0;
    for (size_t k = 0; k < nkeys; ++k) {
      const auto& key = g.keys[k];
      formats[k] = nullptr;
      layout[k] = -1;
      if (key.Sent.empty()) continue;
      medias[k] = ss->SetuppedMedia(*key.MediaID);
      if (medias[k] == nullptr) continue;
      formats[k] = medias[k]->FormatByPayloadType(key.PayloadType);
      if (formats[k] == nullptr) continue;
      const bool enc = medias[k]->SRTPOut != nullptr;
      layout[k] = medias[k]->TCPChannel * 2 + (enc ? 1 : 0);
      formats[k]->CountRTPRun(key.Run, enc ? key.EncryptedBytes : key.PlainBytes);
      took.bytes[k] += enc ? key.EncryptedBytes : key.PlainBytes;
      ++took.readers[k];
      taken += key.Sent.size();
    }
    if (taken == 0) continue;

    writes.clear();
    if (ss->MediaProtocol() != ProtocolTCP) {
      for (const auto& p : g.packets) {
        if (formats[p.Key] == nullptr) continue;
        const bool enc = medias[p.Key]->SRTPOut != nullptr;
        writes.push_back(detail::SessionWrite{enc ? p.Out.Encrypted : p.Out.Plain, medias[p.Key], false});
      }
    } else if (taken == 1) {
      for (size_t i = 0; i < g.packets.size(); ++i) {
        const auto& p = g.packets[i];
        if (formats[p.Key] == nullptr) continue;
        const bool enc = medias[p.Key]->SRTPOut != nullptr;
        writes.push_back(detail::SessionWrite{frame(i, medias[p.Key]->TCPChannel, enc), medias[p.Key], false, true});
      }
    } else {
      // One record of the frames shared by the readers of the same layout.
      auto it = std::find_if(frames_by_layout.begin(), frames_by_layout.end(),
                             [&](const detail::StreamGather::Shared& sh) { return sh.Layout == layout; });
      if (it == frames_by_layout.end()) {
        auto frames = std::make_shared<detail::SharedFrames>();
        frames->Frames.reserve(taken);
        for (size_t i = 0; i < g.packets.size(); ++i) {
          const int l = layout[g.packets[i].Key];
          if (l < 0) continue;
          frames->Frames.push_back(frame(i, l / 2, (l & 1) != 0));
        }
        frames_by_layout.push_back(detail::StreamGather::Shared{layout, std::move(frames)});
        it = frames_by_layout.end() - 1;
      }
      detail::SessionWrite w{{}, nullptr, false, true};
      for (size_t k = 0; k < nkeys && w.Media == nullptr; ++k) w.Media = formats[k] != nullptr ? medias[k] : nullptr;
      w.Run = it->Frames;
      w.Count = static_cast<uint32_t>(taken);
      writes.push_back(std::move(w));
    }
    for (size_t refused = ss->PushRun(writes); refused > 0; --refused) {
      ss->OnStreamWriteError(common::Error(liberrors::ErrClientWriteQueueFull{}));
    }
  }
}

// What the readers took, in the stream's records of each format.
void CountTaken(const detail::StreamGather& g, const FanOutCount& took) {
  for (size_t k = 0; k < g.keys.size(); ++k) {
    const auto& key = g.keys[k];
    if (key.Sent.empty() || took.readers[k] == 0) continue;
    key.Media->BytesSent.fetch_add(took.bytes[k], std::memory_order_relaxed);
    std::lock_guard flock(key.Format->Mutex);
    key.Format->RTPPacketsSent += took.readers[k] * key.Sent.size();
  }
}

// The stream's records of each format after a hand-over, but for what its
// readers took.
void RecordHandOver(const detail::StreamGather& g) {
  for (const auto& key : g.keys) {
    if (key.Sent.empty()) continue;
    detail::StreamFormat& sf = *key.Format;
    std::lock_guard flock(sf.Mutex);
    sf.FirstSent = true;
    sf.RTPPacketsSent += key.Multicast;
    sf.LastSequenceNumber = key.Sent.back().SequenceNumber;
    sf.LastRTP = key.Sent.back().Timestamp;
    sf.LastNTP = key.Sent.back().NTP;
  }
}

// Readers in a group, at most.
constexpr size_t kReaderGroup = 32;

}  // namespace

bool ServerStream::ByGroupsLocked() const {
  return groups_.size() > 1 || group_work_.load(std::memory_order_acquire) > 0;
}

void ServerStream::FanOutLocked(detail::StreamGather& g, detail::GroupHandOver* first_here) {
  if (g.packets.empty()) return;
  std::shared_ptr<ServerStream> self;
  if (ByGroupsLocked()) self = weak_from_this().lock();
  if (self == nullptr) {
    FanOutCount took(g.keys.size());
    FanOutTo(active_unicast_readers_, g, took, &g);
    RecordHandOver(g);
    CountTaken(g, took);
  } else {
    // The groups read the hand-over at the same time; the gather starts
    // anew.
    auto batch = std::make_shared<detail::StreamGather>();
    batch->keys = std::move(g.keys);
    batch->packets = std::move(g.packets);
    g.keys.clear();
    g.packets.clear();
    RecordHandOver(*batch);
    group_work_.fetch_add(groups_.size(), std::memory_order_acq_rel);
    auto group = groups_.begin();
    if (first_here != nullptr && group != groups_.end()) *first_here = detail::GroupHandOver{*group++, batch};
    // The others are deferred, not posted: on a pool thread they join the
    // pool's queue once the work at hand returns, and each thread that takes
    // one wakes the next. A post per group would wake a thread for each, and
    // a wake that follows another before that one ran makes the caller wait
    // for it (glibc's condition variables), for milliseconds on a virtual
    // machine, with the first readers still to serve.
    for (; group != groups_.end(); ++group) {
      asio::defer((*group)->Strand, [self, group = *group, batch] { self->FanOutGroup(*group, *batch); });
    }
    return;
  }
  g.Clear();
}

void ServerStream::FanOutGroup(const detail::StreamReaderGroup& group, const detail::StreamGather& g) {
  {
    // The writers this wakes send here, on this thread, once the lock is
    // released.
    common::WakeBatch wakes(common::WakeBatch::Mode::Here);
    std::shared_lock lock(mutex_);
    if (!closed_) {
      FanOutCount took(g.keys.size());
      FanOutTo(group.Readers, g, took, nullptr);
      CountTaken(g, took);
    }
  }
  group_work_.fetch_sub(1, std::memory_order_acq_rel);
}

common::Status ServerStream::WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                             const rtcp::Packet& pkt) {
  std::shared_lock lock(mutex_);
  if (closed_) return common::Fail(liberrors::ErrServerStreamClosed{});
  auto mit = by_media_.find(media);
  if (mit == by_media_.end()) return common::Fail("media not found in the stream");
  detail::StreamMedia& sm = *mit->second;
  // The RTP packets written before go first.
  {
    std::lock_guard glock(gather_mutex_);
    if (gather_ != nullptr) FanOutLocked(*gather_);
  }

  auto bytes = rtcp::Marshal(pkt);
  if (!bytes) return common::Fail(bytes.error());
  const int max = Server->MaxPacketSize - (sm.SRTPOut ? detail::SRTCPOverheadBytes : 0);
  if (bytes->size() > static_cast<size_t>(max)) return common::Fail("packet is too big");
  const common::SharedBytes plain(std::move(*bytes));
  common::SharedBytes encrypted;
  if (sm.SRTPOut) {
    common::Bytes enc(plain.begin(), plain.end());
    if (auto ok = sm.SRTPOut->EncryptRTCP(enc); !ok) return ok;
    encrypted = common::SharedBytes(std::move(enc));
  }

  auto to_readers = [media, &sm, plain, encrypted](std::span<const std::shared_ptr<ServerSession>> readers) {
    for (const auto& ss : readers) {
      detail::ServerSessionMedia* ssm = ss->SetuppedMedia(media);
      if (ssm == nullptr) continue;
      const auto& b = ssm->SRTPOut ? encrypted : plain;
      if (auto ok = ssm->WritePacketRTCPEncoded(b); !ok) {
        ss->OnStreamWriteError(ok.error());
        continue;
      }
      sm.BytesSent.fetch_add(b.size(), std::memory_order_relaxed);
      sm.RTCPPacketsSent.fetch_add(1, std::memory_order_relaxed);
    }
  };
  std::shared_ptr<ServerStream> self;
  if (ByGroupsLocked()) self = weak_from_this().lock();
  if (self == nullptr) {
    to_readers(active_unicast_readers_);
  } else {
    // After the RTP packets the groups still hand over (deferred, as those).
    group_work_.fetch_add(groups_.size(), std::memory_order_acq_rel);
    for (const auto& group : groups_) {
      asio::defer(group->Strand, [self, group, to_readers] {
        {
          common::WakeBatch wakes(common::WakeBatch::Mode::Here);
          std::shared_lock glock(self->mutex_);
          if (!self->closed_) to_readers(group->Readers);
        }
        self->group_work_.fetch_sub(1, std::memory_order_acq_rel);
      });
    }
  }
  if (sm.MulticastWriter != nullptr) {
    const auto& b = sm.SRTPOut ? encrypted : plain;
    if (auto ok = sm.MulticastWriter->WritePacketRTCPEncoded(b); !ok) return ok;
    sm.BytesSent.fetch_add(b.size(), std::memory_order_relaxed);
    sm.RTCPPacketsSent.fetch_add(1, std::memory_order_relaxed);
  }
  return common::Ok();
}

ServerStreamStats ServerStream::Stats() const {
  std::map<std::shared_ptr<description::Media>, ServerStreamStatsMedia> medias;
  for (const auto& m : medias_) {
    std::map<std::shared_ptr<format::Format>, ServerStreamStatsFormat> formats;
    for (const auto& [pt, f] : m->Formats) {
      std::lock_guard lock(f->Mutex);
      formats[f->Format] = ServerStreamStatsFormatFrom(f->RTPPacketsSent, f->LocalSSRC);
    }
    medias[m->Media] = ServerStreamStatsMediaFrom(m->BytesSent.load(std::memory_order_relaxed),
                                                  m->RTCPPacketsSent.load(std::memory_order_relaxed),
                                                  std::move(formats));
  }
  return ServerStreamStatsFromMedias(std::move(medias));
}

// ---- Readers ------------------------------------------------------------------

common::Status ServerStream::ReaderAdd(const std::shared_ptr<ServerSession>& ss,
                                       std::optional<std::array<int, 2>> client_ports) {
  std::unique_lock lock(mutex_);
  if (closed_) return common::Fail(liberrors::ErrServerStreamClosed{});
  const Protocol protocol = ss->MediaProtocol().value_or(ProtocolTCP);
  if (protocol == ProtocolUDP && client_ports) {
    for (const auto& other : readers_) {
      if (other == ss || other->MediaProtocol() != ProtocolUDP) continue;
      if (!detail::SameIPAndZone(other->Author()->RemoteAddr(), ss->Author()->RemoteAddr())) continue;
      for (int port : other->UDPClientRTPPorts()) {
        if (port == (*client_ports)[0]) return common::Fail(liberrors::ErrServerUDPPortsAlreadyInUse{port});
      }
    }
  } else if (protocol == ProtocolUDPMulticast) {
    if (multicast_reader_count_ == 0) {
      if (auto ok = CreateMulticastWritersLocked(); !ok) return ok;
    }
    ++multicast_reader_count_;
  }
  readers_.push_back(ss);
  return common::Ok();
}

void ServerStream::ReaderSetActive(const std::shared_ptr<ServerSession>& ss) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (ss->MediaProtocol() == ProtocolUDPMulticast) {
    for (auto* ssm : ss->SetuppedMediaList()) {
      auto* sm = by_media_.at(ssm->Media());
      if (sm->MulticastWriter == nullptr) continue;
      auto* rtcpl = sm->MulticastWriter->RTCPListener();
      rtcpl->AddClient(ss->Author()->RemoteAddr().address(), rtcpl->Port(),
                       [ssm](common::Bytes& buf, size_t n) { return ssm->ReadRTCPUDPPlay(buf, n); });
    }
    return;
  }
  if (std::find(active_unicast_readers_.begin(), active_unicast_readers_.end(), ss) == active_unicast_readers_.end()) {
    active_unicast_readers_.push_back(ss);
    auto group =
        std::find_if(groups_.begin(), groups_.end(), [](const auto& g) { return g->Readers.size() < kReaderGroup; });
    if (group == groups_.end()) {
      groups_.push_back(std::make_shared<detail::StreamReaderGroup>(Server->Runtime->MakeStrand()));
      group = groups_.end() - 1;
    }
    (*group)->Readers.push_back(ss);
  }
}

void ServerStream::ReaderSetInactive(const std::shared_ptr<ServerSession>& ss) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  DeactivateLocked(ss);
}

void ServerStream::DeactivateLocked(const std::shared_ptr<ServerSession>& ss) {
  if (ss->MediaProtocol() == ProtocolUDPMulticast) {
    for (auto* ssm : ss->SetuppedMediaList()) {
      auto* sm = by_media_.at(ssm->Media());
      if (sm->MulticastWriter == nullptr) continue;
      auto* rtcpl = sm->MulticastWriter->RTCPListener();
      rtcpl->RemoveClient(ss->Author()->RemoteAddr().address(), rtcpl->Port());
    }
    return;
  }
  if (std::erase(active_unicast_readers_, ss) == 0) return;
  // A hand-over its group has not begun does not reach it.
  for (auto it = groups_.begin(); it != groups_.end(); ++it) {
    if (std::erase((*it)->Readers, ss) == 0) continue;
    if ((*it)->Readers.empty()) groups_.erase(it);
    break;
  }
}

void ServerStream::ReaderRemove(const std::shared_ptr<ServerSession>& ss) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  RemoveLocked(ss);
}

void ServerStream::RemoveLocked(const std::shared_ptr<ServerSession>& ss) {
  const size_t before = readers_.size();
  std::erase(readers_, ss);
  if (readers_.size() == before) return;
  if (ss->MediaProtocol() == ProtocolUDPMulticast) {
    if (--multicast_reader_count_ == 0) CloseMulticastWritersLocked();
  }
}

std::optional<StreamMediaMulticastParams> ServerStream::MulticastGroup(
    const std::shared_ptr<description::Media>& media) const {
  std::shared_lock lock(mutex_);
  auto it = by_media_.find(media);
  if (it == by_media_.end() || it->second->MulticastWriter == nullptr) return std::nullopt;
  const auto& w = *it->second->MulticastWriter;
  return StreamMediaMulticastParams{w.IP(), w.RTPPort(), w.RTCPPort()};
}

common::Status ServerStream::CreateMulticastWritersLocked() {
  for (auto& m : medias_) {
    StreamMediaMulticastParams p;
    if (auto it = MulticastParams.find(m->Media); it != MulticastParams.end()) {
      p = it->second;
    } else {
      auto ip = Server->TakeMulticastIP();
      if (!ip) {
        CloseMulticastWritersLocked();
        return common::Fail(ip.error());
      }
      p = StreamMediaMulticastParams{*ip, Server->MulticastRTPPort, Server->MulticastRTCPPort};
    }
    auto w = std::make_unique<detail::ServerMulticastWriterMedia>(Server, m->Media, p.IP, p.RTPPort, p.RTCPPort,
                                                                  m->SRTPOut);
    if (auto ok = w->Initialize(); !ok) {
      CloseMulticastWritersLocked();
      return ok;
    }
    for (auto& [pt, f] : m->Formats) {
      auto wf = w->Format(f->Format);
      if (!wf) {
        m->MulticastWriter = std::move(w);
        CloseMulticastWritersLocked();
        return common::Fail(wf.error());
      }
      f->MulticastWriter = *wf;
    }
    m->MulticastWriter = std::move(w);
  }
  return common::Ok();
}

void ServerStream::CloseMulticastWritersLocked() {
  for (auto& m : medias_) {
    for (auto& [pt, f] : m->Formats) f->MulticastWriter = nullptr;
    if (m->MulticastWriter == nullptr) continue;
    // The sockets and reports end on a task of their own, counted by the
    // server so that its Close waits for them.
    std::shared_ptr<detail::ServerMulticastWriterMedia> w(std::move(m->MulticastWriter));
    auto wg = Server->Tasks();
    wg->Add();
    asio::co_spawn(
        w->GetStrand(),
        [w, wg]() -> common::Task<void> {
          co_await w->AsyncClose();
          wg->Done();
        },
        asio::detached);
  }
}

}  // namespace rivelka
